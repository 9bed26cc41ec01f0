// HTTP client: requests with any method, headers and body; the response's status and
// headers as soon as they are complete and its body in chunks as they arrive (or
// collected under a size cap); total, connect and idle timeouts; redirects only when
// asked; TLS with the system roots plus an extra CA for tests; cancellation that drops the
// connection at once. Built on libcurl's multi interface, driven by one thread per Client
// that runs many transfers at once; curl stays out of this header.
//
// Connections are kept per host and reused by the client's next transfers. Plain http is
// HTTP/1.1, where a transfer owns its connection while it runs: aborting it closes that
// connection and the server sees it at once. Over https HTTP/2 is offered, and transfers
// to one host share one connection when the server takes it; aborting one then resets
// only its own stream. shared_client() gives the whole process one client per
// configuration, so every request of every turn draws on the same connections.
//
// Callers on the blocking pool use send()/fetch(); coroutines use send_async()/
// fetch_async() from platform/http/awaitable.hpp, which resume on the caller's executor.
//
// Secrets: a header marked secret is never logged, and no error text carries a header
// value, the URL's query or its user info; error texts name only the host and port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/cancel.hpp"

namespace tovira::platform::http {

inline constexpr std::uint64_t kDefaultMaxResponseBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};

enum class ErrorKind { connect, timeout, tls, too_large, cancelled, other };

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;  // English, for display; never holds a secret
  const std::string& text() const { return message; }
};

template <typename T>
using Expected = std::expected<T, Error>;

// "connect", "timeout", ... for logs and tests.
std::string_view kind_name(ErrorKind kind);

struct Header {
  std::string name;
  std::string value;
  // Never logged; left out of describe(); dropped when a redirect leaves the origin.
  bool secret = false;
};

// Response headers in arrival order, names as the server sent them.
struct Headers {
  std::vector<std::pair<std::string, std::string>> items;
  // The first value of the named header (ASCII case-insensitive), if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the named header, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;  // http or https
  std::vector<Header> headers;
  std::string body;  // sent when not empty, or always for POST/PUT/PATCH

  // Zero means no limit, for the total timeout and the idle timeout.
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // This long without a byte sent or received ends the transfer (ErrorKind::timeout);
  // counted from the start of the transfer, so it also bounds connecting.
  std::chrono::milliseconds idle_timeout{0};

  // 0: a redirect is returned as the response. Otherwise up to this many are followed
  // (303, and 301/302 after a POST, turn into a GET without body) and one more is an
  // error (ErrorKind::other). Secret headers are dropped when a redirect leaves the origin.
  int max_redirects = 0;
  // Bytes of body; more aborts the transfer with ErrorKind::too_large.
  std::uint64_t max_response_bytes = kDefaultMaxResponseBytes;

  async::CancellationToken cancel;
};

struct ResponseHead {
  int status = 0;
  Headers headers;
  std::string url;  // where the response came from, after any redirects
};

struct Response {
  int status = 0;
  Headers headers;
  std::string url;
  std::string body;  // empty when the body went to StreamHandlers::on_chunk
};

// Called on the client's transfer thread, in order: on_head once, then on_chunk for each
// piece of body. They must be quick and must not call back into the Client. Returning
// false from on_chunk stops the transfer (ErrorKind::cancelled). None runs after the
// request's completion has been delivered.
struct StreamHandlers {
  std::function<void(const ResponseHead&)> on_head;
  std::function<bool(std::string_view)> on_chunk;
  // Asked before each piece of body goes to on_chunk, when set: true holds the transfer, which
  // reads nothing more (the server is held back by TCP or HTTP/2 flow control) until
  // Transfer::resume(), and the piece goes to on_chunk then. A receiver that drains what it
  // got on another thread so keeps only so much unread, however fast the server sends. Quick,
  // like the others. A held transfer is not idle; its total timeout still runs.
  std::function<bool()> full;
};

struct PinnedHost {
  std::string host;  // lower case, as the URL parser gives it
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // numeric IPv4 or IPv6 (without brackets), in the order to try
};

struct ClientOptions {
  // A PEM file of CA certificates trusted in addition to the system roots; for tests.
  std::optional<std::filesystem::path> extra_ca_file;
  // An explicit proxy URL; empty means direct connections (proxy environment variables
  // are never consulted).
  std::string proxy;
  std::string user_agent;  // sent when not empty
  // Host names this client connects to only at the given addresses, never resolving them
  // itself: the request URL, the Host header and the TLS server name keep the name.
  std::vector<PinnedHost> pinned;
};

namespace detail {
struct TransferState;
struct Engine;
}  // namespace detail

// A running transfer. Copyable; harmless once the transfer has finished.
class Transfer {
 public:
  Transfer() = default;
  explicit Transfer(std::shared_ptr<detail::TransferState> s) : state_(std::move(s)) {}
  // Ends the transfer at once, closing its connection; its completion reports
  // ErrorKind::cancelled. Thread-safe.
  void abort() const;
  // Lets the transfer run on for at most `grace` (its receiver has what it needs, and the
  // rest of a response that ends in time leaves its connection fit for reuse), then
  // aborts it as abort() does. Thread-safe.
  void abort_after(std::chrono::milliseconds grace) const;
  // A transfer held by its receiver's `full` asks it again and reads on once it answers
  // false; harmless otherwise. Thread-safe.
  void resume() const;

 private:
  std::shared_ptr<detail::TransferState> state_;
};

class Client {
 public:
  // Fails when the extra CA file cannot be read or holds no certificate.
  static Expected<Client> create(ClientOptions options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  // Cancels every transfer still running (each completes with ErrorKind::cancelled) and
  // stops the transfer thread.
  ~Client();

  // Blocking: runs the request and returns once it has completed. Streams the body to
  // handlers.on_chunk when set, else collects it. Not for io threads or callbacks.
  Expected<Response> send(Request request, StreamHandlers handlers = {});
  // Blocking, body collected under request.max_response_bytes.
  Expected<Response> fetch(Request request) { return send(std::move(request)); }

  // Starts the request; `done` runs once, on the transfer thread (or on this thread when
  // the request is refused before it starts), after every handler call. Like the
  // handlers, it must be quick, must not throw and must not wait for this client.
  Transfer start(Request request, StreamHandlers handlers, std::move_only_function<void(Expected<Response>)> done);

  // Transfers started and not yet completed.
  std::size_t active() const;

 private:
  explicit Client(std::shared_ptr<detail::Engine> engine);
  std::shared_ptr<detail::Engine> engine_;
};

// The process's client for `options`: one transfer thread and one connection cache for
// every caller that asks with the same options, kept until the process ends. Fails as
// Client::create does (and is tried again on the next call).
Expected<std::shared_ptr<Client>> shared_client(const ClientOptions& options = {});

// The request as text for logs: method, URL without query or user info, headers with
// secret values replaced by "[secret]", and the body size.
std::string describe(const Request& request);

}  // namespace tovira::platform::http
