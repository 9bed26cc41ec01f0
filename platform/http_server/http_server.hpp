// Small HTTP/1.1 server pieces for loopback listeners (sign-in callbacks, the extension
// bridge, the test servers): a listener bound to 127.0.0.1, connections that read one
// request at a time under a size cap, whole responses, and streamed responses written
// chunk by chunk, which the caller may pause or cut off at any point. Optional TLS for
// test servers. Boost.Beast stays in the .cpp.
//
// A Listener and its Connections belong to the executor given to bind(); use them from
// coroutines running there (one strand or a single-threaded io_context).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/task.hpp"

namespace tovira::platform::http_server {

inline constexpr std::size_t kDefaultMaxRequestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;

enum class ErrorKind {
  closed,       // the peer closed the connection (before a request started, or while writing)
  too_large,    // the request passed its size cap
  bad_request,  // not a valid HTTP/1.x request
  tls,          // the TLS handshake or a TLS record failed
  io,           // any other socket failure (bind, accept, read, write)
};

struct Error {
  ErrorKind kind = ErrorKind::io;
  std::string message;
  const std::string& text() const { return message; }
};

template <typename T>
using Expected = std::expected<T, Error>;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as on the request line: path plus "?query"
  std::string path;
  std::string query;  // without the "?"; empty when absent
  Fields headers;     // in arrival order, names as sent
  std::string body;
  bool keep_alive = true;
  // The first value of the named header (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Fields headers;  // Content-Length is added from the body
  std::string body;
  bool close = false;  // send "Connection: close" and end the connection after it
};

struct TlsConfig {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

struct ListenOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::optional<TlsConfig> tls;
};

class Connection;

class Listener {
 public:
  // Binds 127.0.0.1 (never another address) and listens.
  static Expected<Listener> bind(async::Executor executor, ListenOptions options = {});

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;
  bool tls() const;
  // The next connection. With TLS the handshake happens on the connection's first read.
  async::Task<Expected<Connection>> accept();
  // Stops listening; a pending accept() ends with an error.
  void close();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class BodyWriter;

class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Reads the next request; ErrorKind::closed when the peer closed before one began.
  async::Task<Expected<Request>> read_request(std::size_t max_bytes = kDefaultMaxRequestBytes);
  async::Task<Expected<void>> write(Response response);
  // Starts a streamed response: chunked transfer encoding, or exactly `content_length`
  // body bytes when given. The writer must not outlive this connection.
  async::Task<Expected<BodyWriter>> start_body(int status, Fields headers,
                                               std::optional<std::uint64_t> content_length = std::nullopt);
  // Up to `max_bytes` bytes as they arrive, without any HTTP parsing (for callers that
  // read a request under limits of their own); ErrorKind::closed at the end of input.
  async::Task<Expected<std::string>> read_some(std::size_t max_bytes);
  // Bytes exactly as given, for responses no well-behaved server would send.
  async::Task<Expected<void>> write_raw(std::string_view bytes);

  // True once the peer has closed its side or the connection failed; does not block or
  // consume input.
  bool peer_closed() const;
  // Waits until peer_closed(), polling every `interval`; false if `timeout` passed first.
  async::Task<bool> wait_peer_closed(std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds interval = std::chrono::milliseconds(5));
  // Closes the socket now, without finishing a response (no TLS close_notify either).
  void close();
  bool is_open() const;

 private:
  friend class Listener;
  friend class BodyWriter;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class BodyWriter {
 public:
  // Sends bytes of the body (one chunk in chunked mode; nothing is sent for an empty one).
  async::Task<Expected<void>> write(std::string_view bytes);
  // Ends the body (the last chunk in chunked mode); the connection can take the next request.
  async::Task<Expected<void>> finish();
  bool chunked() const { return chunked_; }

 private:
  friend class Connection;
  BodyWriter(Connection* c, bool chunked, bool close_after) : conn_(c), chunked_(chunked), close_after_(close_after) {}
  Connection* conn_;
  bool chunked_;
  bool close_after_;
};

// Standard reason phrase for a status code ("" when unknown).
std::string_view reason(int status);

}  // namespace tovira::platform::http_server
