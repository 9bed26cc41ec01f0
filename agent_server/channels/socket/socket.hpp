// The WebSocket side of the stream transports (WeCom, Feishu, DingTalk): their HTTP client
// settings and the strict check of a server's answer to the WebSocket handshake.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agent_server/channels/workers/workers.hpp"
#include "platform/http/http.hpp"

namespace tovira_app_server::channels::socket {

// The client settings of the WebSocket transports: those of the polling transports
// (no redirects, no retries, 8 s to connect) over HTTP/1.1 only.
workers::ClientSettings client();

inline constexpr const char* kBadScheme = "消息服务地址协议无效";
inline constexpr const char* kTimedOut = "消息服务连接超时";
inline constexpr const char* kUnreachable = "无法连接消息服务";
inline constexpr const char* kHandshakeInvalid = "消息服务 WebSocket 握手无效";
inline constexpr const char* kUpgradeFailed = "无法完成消息服务 WebSocket 握手";

// The whole of one connection attempt: resolving, connecting, TLS and the handshake.
inline constexpr std::chrono::seconds kConnectLimit{15};

// One WebSocket client connection: outgoing frames masked, messages and frames over 1 MiB
// make the read fail.
class Socket {
 public:
  struct Impl;
  explicit Socket(std::unique_ptr<Impl> impl);
  Socket(Socket&&) noexcept;
  Socket& operator=(Socket&&) noexcept;
  ~Socket();
  // The next message's payload, or the failure that ended the connection.
  tovira::platform::async::Task<std::expected<std::string, std::string>> read();
  // Sends one text message.
  tovira::platform::async::Task<std::expected<void, std::string>> write(std::string text);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a connection to a ws or wss URL with the kind's client settings. A caller races it
// against its worker's token; an abandoned attempt leaves nothing open.
tovira::platform::async::Task<std::expected<Socket, std::string>> connect(std::string url,
                                                                          workers::ClientSettings client);

// The key every handshake answer is checked against: SHA-1 of the key and the fixed
// WebSocket GUID, in standard Base64.
std::string accept_value(std::string_view key);

// Whether a 101 answer completes the handshake: exactly one "sec-websocket-accept" equal to
// `expected`, an "upgrade" token among the "connection" values, "upgrade" exactly
// "websocket" (letter case aside), and neither an extension nor a subprotocol chosen.
bool valid_headers(const tovira::platform::http::Headers& headers, std::string_view expected);

}  // namespace tovira_app_server::channels::socket
