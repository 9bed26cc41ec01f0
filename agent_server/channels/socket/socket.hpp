// The WebSocket side of the stream transports (WeCom, Feishu, DingTalk): their HTTP client
// settings, the strict check of a server's answer to the WebSocket handshake, and the one
// WebSocket client all three talk through.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/channels/texts.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/http/http.hpp"
#include "platform/intake/intake.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::socket {

// The client settings of the WebSocket transports: those of the polling transports
// (no redirects, no retries, 8 s to connect) over HTTP/1.1 only.
workers::ClientSettings client();

inline constexpr const char* kBadScheme = texts::kSocketScheme;
inline constexpr const char* kTimedOut = texts::kSocketTimeout;
inline constexpr const char* kUnreachable = texts::kSocketUnreachable;
inline constexpr const char* kHandshakeInvalid = texts::kSocketHandshake;
inline constexpr const char* kUpgradeFailed = texts::kSocketUpgrade;

// The whole of one connection attempt: resolving, connecting, TLS and the handshake.
inline constexpr std::chrono::seconds kConnectLimit{15};

// What a connect that does not open reports, one text per way it can fail; each transport
// names these in its own words.
struct Failures {
  std::string bad_scheme = kBadScheme;        // not a ws or wss URL
  std::string unreachable = kUnreachable;     // resolving, TCP or TLS failed
  std::string handshake = kHandshakeInvalid;  // the server answered, but no valid upgrade
  std::string unanswered = kUnreachable;      // the connection ended before any answer
  std::string timed_out = kTimedOut;          // the attempt's limit passed

  // One text for a bad scheme, one for every other failure.
  static Failures two(std::string bad_scheme, const std::string& otherwise) {
    return {std::move(bad_scheme), otherwise, otherwise, otherwise, otherwise};
  }
};

// Picks what a transport wants out of a message too large to hold (the members it is known
// by), as the message's bytes go by: none of it is held but what the sieve keeps.
class Sieve {
 public:
  virtual ~Sieve() = default;
  virtual void feed(std::string_view bytes) = 0;
  // What it picked out, carried by the message's event in place of the message's head.
  virtual std::string result() = 0;
};

struct Options {
  // The whole attempt, from resolving to the end of the handshake.
  std::chrono::milliseconds connect_limit = kConnectLimit;
  // The TCP connect alone, within the whole attempt.
  std::chrono::milliseconds tcp_limit = kConnectLimit;
  // The address to connect to in place of the URL's host (the Host header, the TLS server
  // name and the certificate check still use the URL's host); empty: the URL's host.
  std::string dial;
  // Messages over this size are read through but not held: the event carries their first
  // bytes and says they were too large. A message over `skip_max` makes the read fail.
  std::size_t message_max = 1'048'576;
  std::size_t skip_max = 64 * 1'048'576;
  // Makes the sieve a message too large to hold goes through; none: its head is kept.
  std::function<std::unique_ptr<Sieve>()> sieve;
  // What the server may send within a window, pings and pongs included, each frame counting
  // at least 1 KiB: past it the connection ends, as a broken one does.
  tovira::platform::intake::Bounds reading{
      .per_window = 64ull << 20, .window = std::chrono::seconds(10), .least_piece = 1024};
  // A certificate file trusted besides the system roots.
  std::optional<std::filesystem::path> extra_ca_file;
  Failures failures;
};

// The first bytes of a message too large to hold that its event carries.
inline constexpr std::size_t kTooLargeHead = 65'536;

// One message or control frame as read.
struct Event {
  enum class Kind { Text, Binary, Ping, Pong, Closed };
  Kind kind = Kind::Closed;
  std::string payload;
  // A message over Options::message_max: `payload` holds what the sieve picked out of it,
  // or without one its first kTooLargeHead bytes.
  bool too_large = false;
};

// One WebSocket client connection. It runs on an I/O thread of its own, so reading, writing
// and the replies to the server's pings (sent by the WebSocket layer itself) never wait on
// the caller's strand; the caller pulls one message at a time and hands writes over, each
// with its own time limit. Outgoing frames are masked; writes go out one after the other in
// the order they were handed over.
class Socket {
 public:
  struct Impl;
  explicit Socket(std::shared_ptr<Impl> impl);
  Socket(Socket&&) noexcept;
  Socket& operator=(Socket&&) noexcept;
  ~Socket();

  // The next message or control frame; Closed once the connection has ended. One caller
  // at a time.
  tovira::platform::async::Task<Event> next();

  enum class Written { Sent, Failed, Cancelled };
  enum class Frame { Text, Binary };
  // Writes one message within `limit`, unless `cancel` fires first.
  tovira::platform::async::Task<Written> send(std::string payload, Frame frame, std::chrono::milliseconds limit,
                                              tovira::platform::async::CancellationToken cancel);
  // After a ping: the connection flushed within `limit`, so the pong the WebSocket layer
  // queued for it has gone out. A peer that stops reading cannot hold the connection open
  // behind a pong that never leaves. The flush is a pong of our own with the same payload,
  // written after the layer's one (a pong needs no answer).
  tovira::platform::async::Task<Written> flush_pong(std::string payload, std::chrono::milliseconds limit,
                                                    tovira::platform::async::CancellationToken cancel);
  // Drops the connection without a closing handshake and stops its thread.
  void close();

  // The next text or binary payload, or the end of the connection.
  tovira::platform::async::Task<tovira::platform::Result<std::string>> read();
  // Sends one text message.
  tovira::platform::async::Task<tovira::platform::Result<void>> write(std::string text);

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a connection to a ws or wss URL (certificate and host name checked against the
// system roots). A caller races it against its worker's token; an abandoned attempt leaves
// nothing open.
tovira::platform::async::Task<tovira::platform::Result<Socket>> connect(std::string url, Options options);

// The same with the kind's client settings: their TCP connect limit and extra roots.
tovira::platform::async::Task<tovira::platform::Result<Socket>> connect(std::string url,
                                                                        workers::ClientSettings client);

// A session's answer to a ping: `socket.flush_pong`, then none once the pong has left, or
// the reason the session ends (`stopped` when `cancel` fired first, else `failed`).
tovira::platform::async::Task<std::optional<std::string>> flush_pong_or_end(
    Socket& socket, std::string payload, std::chrono::milliseconds limit,
    tovira::platform::async::CancellationToken cancel, std::string_view stopped, std::string_view failed);

// `connect` raced against a worker's token, the token winning when both are ready: the
// socket, or why there is none (`stopped` once the token fired).
tovira::platform::async::Task<tovira::platform::Result<Socket>> connect_until(
    std::string url, Options options, tovira::platform::async::CancellationToken cancel, std::string_view stopped);

// The key every handshake answer is checked against: SHA-1 of the key and the fixed
// WebSocket GUID, in standard Base64.
std::string accept_value(std::string_view key);

// Whether a 101 answer completes the handshake: exactly one "sec-websocket-accept" equal to
// `expected`, an "upgrade" token among the "connection" values, "upgrade" exactly
// "websocket" (letter case aside), and neither an extension nor a subprotocol chosen.
bool valid_headers(const tovira::platform::http::Headers& headers, std::string_view expected);

}  // namespace tovira_app_server::channels::socket
