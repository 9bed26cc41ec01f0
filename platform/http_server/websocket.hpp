// The server side of WebSocket connections on loopback (the browser-extension bridge): a
// listener bound to 127.0.0.1, the opening handshake with a caller's check of the upgrade
// request (a refusal is an HTTP status without a body), and text messages both ways, each
// wait bounded. Boost.Beast stays in the .cpp.
//
// A WebSocket is a shared handle: copies talk over the same connection, so one coroutine
// can read while another writes. Every copy must be used from coroutines of one strand
// (the strand the handshake ran on).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/task.hpp"
#include "platform/http_server/http_server.hpp"
#include "platform/intake/intake.hpp"

namespace tovira::platform::http_server {

struct BindFailure {
  bool address_in_use = false;
  std::string message;
};

// What the handshake shows the check of the upgrade request.
struct UpgradeRequest {
  std::string target;  // as on the request line
  Fields headers;      // in arrival order, names as sent
};

// What one connection may send within a window, its pings and pongs included, each frame
// counting at least kLeastFrame bytes: past it the connection is dropped.
inline constexpr std::uint64_t kWindowBytes = 128ull << 20;
inline constexpr std::chrono::seconds kWindow{10};
inline constexpr std::size_t kLeastFrame = 1024;

struct WebSocketOptions {
  // Largest message and largest frame; a bigger one fails the read.
  std::size_t max_message_bytes = 32u * 1024u * 1024u;
  // What the connection may send, through the intake every read goes through.
  intake::Bounds reading{.per_window = kWindowBytes, .window = kWindow, .least_piece = kLeastFrame};
  // The whole opening handshake, from the first byte of the request to the 101 answer.
  std::chrono::milliseconds handshake_limit{10000};
  // nullopt accepts the upgrade; a status refuses it with that status and no body.
  std::function<std::optional<int>(const UpgradeRequest&)> check;
};

// An accepted TCP connection before its opening handshake.
class PendingSocket {
 public:
  PendingSocket(PendingSocket&&) noexcept;
  PendingSocket& operator=(PendingSocket&&) noexcept;
  ~PendingSocket();

 private:
  friend class WebSocketListener;
  friend class WebSocket;
  struct Impl;
  explicit PendingSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class WebSocketListener {
 public:
  // Binds 127.0.0.1:port (0: any free port) with address reuse.
  static std::expected<WebSocketListener, BindFailure> bind(async::Executor executor, std::uint16_t port,
                                                            int backlog = 128);
  WebSocketListener(WebSocketListener&&) noexcept;
  WebSocketListener& operator=(WebSocketListener&&) noexcept;
  ~WebSocketListener();

  std::uint16_t port() const;
  // The next connection; an error once the listener is closed or accepting failed.
  async::Task<Expected<PendingSocket>> accept();
  void close();

 private:
  struct Impl;
  explicit WebSocketListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class WebSocket {
 public:
  enum class Kind { text, other, ended };
  struct Message {
    Kind kind = Kind::ended;
    std::string text;
  };

  // The opening handshake on the caller's strand: nullopt when it failed, was refused or
  // passed its limit (the socket is then closed).
  static async::Task<std::optional<WebSocket>> accept(PendingSocket socket, WebSocketOptions options);

  // One text message; false on a write failure or when `limit` passed (the connection is
  // then dropped, since a half-written frame leaves it unusable).
  async::Task<bool> send_text(std::string text, std::chrono::milliseconds limit) const;
  // The next data message; pings and pongs are answered and skipped on the way. `other`
  // is a binary message; `ended` a close, a read failure, the end of the stream, or a peer
  // past WebSocketOptions::reading. A task cancelled while it reads drops the connection (a
  // read cut off halfway leaves nothing that could be read on).
  async::Task<Message> read() const;
  // A close frame with the code and reason, waiting at most `limit`; failures are ignored.
  // The socket is closed afterwards either way.
  async::Task<void> close(std::uint16_t code, std::string reason, std::chrono::milliseconds limit) const;
  // Closes the socket at once; pending reads and writes end.
  void drop() const;
  // The local user whose program opened this connection (socket_owner.hpp); none when it
  // cannot be told.
  std::optional<uid_t> peer_user() const;

 private:
  struct State;
  explicit WebSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tovira::platform::http_server
