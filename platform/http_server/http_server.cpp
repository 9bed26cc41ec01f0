/*
 * Serves HTTP/1.1 over loopback TCP, with or without TLS, as coroutines that return failures as
 * Expected values. Listener binds and accepts, and the Connection it yields does the TLS handshake
 * on its first read or write, not in accept(). read_request() parses from a buffer that outlives
 * the call, so bytes past one request serve the next or read_some(). It also records keep-alive,
 * by which write(), or start_body() and BodyWriter::finish(), decide whether to close. After
 * start_body(), the body and then finish() must complete before another response.
 */
#include "platform/http_server/http_server.hpp"

#include "platform/http_server/cloexec.hpp"
#include "platform/intake/intake.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tovira::platform::http_server {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto as_values = net::as_tuple(net::use_awaitable);

// Room each socket read asks for, so a long body arrives in few reads; the header cap does
// not depend on it.
constexpr std::size_t kReadRoom = 64 * 1024;

// Folds only ASCII letters, without the locale, so "Content-Type" matches "content-type" and bytes
// above 127 must be equal.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::unexpected<Error> failure(ErrorKind kind, std::string what, const ErrorCode& ec = {}) {
  if (ec) what += ": " + ec.message();
  return std::unexpected(Error{kind, std::move(what)});
}

bool is_peer_gone(const ErrorCode& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::connection_aborted || ec == net::ssl::error::stream_truncated ||
         ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
}

std::unexpected<Error> read_failure(const ErrorCode& ec) {
  if (is_peer_gone(ec)) return failure(ErrorKind::closed, "the client closed the connection");
  if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return failure(ErrorKind::too_large, "request too large", ec);
  }
  // The limit and end-of-stream codes tested above belong to this same category, so this test has
  // to come after them; what is left of it is a malformed request.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
    return failure(ErrorKind::bad_request, "bad request", ec);
  }
  if (ec.category() == net::error::get_ssl_category()) return failure(ErrorKind::tls, "TLS failure", ec);
  return failure(ErrorKind::io, "read failed", ec);
}

std::unexpected<Error> write_failure(const ErrorCode& ec) {
  if (is_peer_gone(ec)) return failure(ErrorKind::closed, "the client closed the connection");
  if (ec.category() == net::error::get_ssl_category()) return failure(ErrorKind::tls, "TLS failure", ec);
  return failure(ErrorKind::io, "write failed", ec);
}

bool valid_status(int status) { return status >= 100 && status <= 999; }

}  // namespace

// The first field wins when a name is repeated. The view points into this Request's headers, so it
// must not outlive them or a change to them.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view reason(int status) {
  if (!valid_status(status)) return {};
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return r == "<unknown-status>" ? std::string_view() : std::string_view(r.data(), r.size());
}

// --- Listener ---------------------------------------------------------------------------

struct Listener::Impl {
  explicit Impl(async::Executor ex) : acceptor(std::move(ex)) {}
  tcp::acceptor acceptor;
  std::shared_ptr<net::ssl::context> tls;
  std::uint16_t port = 0;
};

// Exactly one of plain and tls is set, by Listener::accept(); socket() and on_stream() dereference
// plain without a check whenever tls is null.
struct Connection::Impl {
  std::optional<tcp::socket> plain;
  std::unique_ptr<net::ssl::stream<tcp::socket>> tls;
  std::shared_ptr<net::ssl::context> tls_context;
  boost::beast::flat_buffer buffer;
  bool handshaken = false;
  bool open = true;
  bool keep_alive = true;  // of the last request read

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  const tcp::socket& socket() const { return tls ? tls->next_layer() : *plain; }

  // Runs f on whichever stream this connection has; both branches yield the same type.
  template <typename F>
  auto on_stream(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }

  // Called at the start of each read or write, and does nothing for plain sockets or after the
  // first success. Leaving it until then keeps a slow TLS client from holding up accept(). A
  // failure marks the connection as closed, so it is not tried again.
  async::Task<Expected<void>> handshake() {
    if (!tls || handshaken) co_return Expected<void>();
    auto [ec] = co_await tls->async_handshake(net::ssl::stream_base::server, as_values);
    if (ec) {
      open = false;
      co_return failure(ErrorKind::tls, "TLS handshake failed", ec);
    }
    handshaken = true;
    co_return Expected<void>();
  }

  async::Task<Expected<void>> send(std::string_view bytes) {
    auto [ec, n] = co_await on_stream(
        [&](auto& s) { return net::async_write(s, net::buffer(bytes.data(), bytes.size()), as_values); });
    if (ec) co_return write_failure(ec);
    co_return Expected<void>();
  }

  // Acts on the TCP socket below any TLS stream and awaits nothing, so the destructor can call it.
  // A second call returns at once.
  void shut() {
    if (!open) return;
    open = false;
    ErrorCode ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

Expected<Listener> Listener::bind(async::Executor executor, ListenOptions options) {
  auto impl = std::make_unique<Impl>(std::move(executor));
  if (options.tls) {
    // The context's constructor and set_options() throw, while the certificate calls report
    // through ec; both end up as ErrorKind::tls. All of it comes before the port is opened, so a
    // bad certificate leaves nothing listening.
    try {
      auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
      ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
      ErrorCode ec;
      const auto& cert = options.tls->certificate_chain_pem;
      const auto& key = options.tls->private_key_pem;
      ctx->use_certificate_chain(net::buffer(cert.data(), cert.size()), ec);
      if (ec) return failure(ErrorKind::tls, "bad certificate chain", ec);
      ctx->use_private_key(net::buffer(key.data(), key.size()), net::ssl::context::pem, ec);
      if (ec) return failure(ErrorKind::tls, "bad private key", ec);
      impl->tls = std::move(ctx);
    } catch (const std::exception& e) {
      return failure(ErrorKind::tls, std::string("TLS setup failed: ") + e.what());
    }
  }
  ErrorCode ec;
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), options.port);
  ec = detail::listen_cloexec(impl->acceptor, endpoint, net::socket_base::max_listen_connections);
  if (ec) return failure(ErrorKind::io, "cannot listen on 127.0.0.1:" + std::to_string(options.port), ec);
  // With options.port 0 the system picks a free port, so the real number has to be read back.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return failure(ErrorKind::io, "cannot read the listening port", ec);
  return Listener(std::move(impl));
}

std::uint16_t Listener::port() const { return impl_->port; }
bool Listener::tls() const { return impl_->tls != nullptr; }

void Listener::close() {
  ErrorCode ignored;
  impl_->acceptor.close(ignored);
}

async::Task<Expected<Connection>> Listener::accept() {
  auto [ec, socket] = co_await detail::accept_cloexec(impl_->acceptor);
  if (ec) co_return failure(ErrorKind::io, "accept failed", ec);
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto c = std::make_unique<Connection::Impl>();
  if (impl_->tls) {
    c->tls_context = impl_->tls;
    c->tls = std::make_unique<net::ssl::stream<tcp::socket>>(std::move(socket), *impl_->tls);
  } else {
    c->plain.emplace(std::move(socket));
  }
  co_return Connection(std::move(c));
}

// --- Connection -------------------------------------------------------------------------

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() {
  if (impl_) impl_->shut();
}

async::Task<Expected<Request>> Connection::read_request(std::size_t max_bytes) {
  Impl& c = *impl_;
  if (!c.open) co_return failure(ErrorKind::closed, "the connection is closed");
  if (auto hs = co_await c.handshake(); !hs) co_return std::unexpected(hs.error());
  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeaderBytes));
  parser.body_limit(max_bytes);
  // The parser takes complete header fields as they arrive and applies its header limit only
  // to what it has not taken yet, so with large reads a header well over the cap would pass.
  // It is shown no more than what is left of the cap instead: a header that has not ended
  // within the cap's bytes is refused whatever the reads' sizes. A chunk's size line and the
  // trailer fields, which the parser waits for whole and sets no limit of its own, are held
  // to the same cap: it is shown at most the cap's bytes at a time, and a line still open
  // after all of them is refused, so no line grows the buffer past a bound.
  std::size_t header_taken = 0;
  // Everything read for one request, chunk framing included: a body of one-byte chunks costs
  // several bytes a byte of it, never more than this.
  intake::Intake counted(intake::Bounds{.total = kMaxRequestHeaderBytes + 8 * std::uint64_t(max_bytes) + kReadRoom});
  for (;;) {
    // Bytes already buffered are parsed first; the socket is read once the parser has seen
    // all of them and needs more.
    bool done = false;
    bool need_read = c.buffer.size() == 0;
    while (!need_read) {
      auto data = c.buffer.data();
      bool in_header = !parser.is_header_done();
      // With 300 header bytes taken, the parser is shown at most the cap less 300; once the header
      // is done, each put() may see a full cap's worth.
      std::size_t allowed = in_header ? kMaxRequestHeaderBytes - header_taken : kMaxRequestHeaderBytes;
      std::size_t offered = std::min(data.size(), allowed);
      ErrorCode ec;
      std::size_t used = parser.put(net::const_buffer(data.data(), offered), ec);
      c.buffer.consume(used);
      if (in_header && !parser.is_header_done()) {
        header_taken += used;
        // need_more alone just means the fields so far are incomplete. It is the limit only when
        // all that was left of the cap has been shown.
        if (ec == bhttp::error::need_more && offered == allowed) ec = bhttp::error::header_limit;
      } else if (ec == bhttp::error::need_more && offered - used >= kMaxRequestHeaderBytes) {
        ec = bhttp::error::header_limit;
      }
      if (ec && ec != bhttp::error::need_more) co_return read_failure(ec);
      done = parser.is_done();
      // Bytes past what it was shown are parsed before the socket is read again.
      need_read = !done && (offered == data.size() || used == 0);
      if (done) break;
    }
    if (done) break;
    auto room = c.buffer.prepare(kReadRoom);
    auto [ec, n] = co_await c.on_stream([&](auto& s) { return s.async_read_some(room, as_values); });
    c.buffer.commit(n);
    // Counts raw bytes from the socket, not body bytes. A body sent in one-byte chunks costs six
    // for each, "1\r\nx\r\n", which fits the factor of eight in the budget; longer size lines,
    // with extensions or leading zeros, can use it up and end as too_large.
    auto verdict = co_await counted.pass(n);
    if (verdict != intake::Verdict::more) co_return read_failure(bhttp::error::body_limit);
    // A close with nothing parsed is the normal end of a kept-alive connection. Otherwise
    // put_eof() says whether the message is complete without more bytes; if not, the client left
    // in the middle of it. Both failures become ErrorKind::closed.
    if (ec == net::error::eof && n == 0) {
      ErrorCode end = bhttp::error::end_of_stream;
      if (parser.got_some()) parser.put_eof(end);
      if (!end && parser.is_done()) break;
      co_return read_failure(end ? end : bhttp::error::partial_message);
    }
    if (ec) co_return read_failure(ec);
  }
  auto message = parser.release();
  Request r;
  r.method = std::string(message.method_string());
  r.target = std::string(message.target());
  // "/a?b=1?c" splits at the first question mark into path "/a" and query "b=1?c"; without one, q
  // is npos and path takes the whole target.
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : message.base()) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(message.body());
  r.keep_alive = message.keep_alive();
  c.keep_alive = r.keep_alive;
  co_return r;
}

async::Task<Expected<void>> Connection::write(Response response) {
  Impl& c = *impl_;
  if (!valid_status(response.status)) co_return failure(ErrorKind::io, "invalid status code");
  if (!c.open) co_return failure(ErrorKind::closed, "the connection is closed");
  if (auto hs = co_await c.handshake(); !hs) co_return std::unexpected(hs.error());
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(response.status));
  // insert() keeps repeated names, so several Set-Cookie fields all go out; set() would leave only
  // the last.
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.body() = std::move(response.body);
  // Either side can end the connection: a request with "Connection: close" closes it even when
  // response.close is false.
  bool close_after = response.close || !c.keep_alive;
  res.keep_alive(!close_after);
  res.prepare_payload();
  auto [ec, n] = co_await c.on_stream([&](auto& s) { return bhttp::async_write(s, res, as_values); });
  if (ec) {
    c.open = false;
    co_return write_failure(ec);
  }
  if (close_after) c.shut();
  co_return Expected<void>();
}

// Sends the header alone and leaves the body to the returned BodyWriter, which keeps a pointer to
// this Connection: the Connection must stay alive and in place until finish() is done.
async::Task<Expected<BodyWriter>> Connection::start_body(int status, Fields headers,
                                                         std::optional<std::uint64_t> content_length) {
  Impl& c = *impl_;
  if (!valid_status(status)) co_return failure(ErrorKind::io, "invalid status code");
  if (!c.open) co_return failure(ErrorKind::closed, "the connection is closed");
  if (auto hs = co_await c.handshake(); !hs) co_return std::unexpected(hs.error());
  bhttp::response<bhttp::empty_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  for (const auto& [name, value] : headers) res.insert(name, value);
  // With a length the body goes out as it is, and nothing here counts it, so the caller has to
  // write exactly that many bytes. Without one, chunks mark where the body ends.
  if (content_length) {
    res.content_length(*content_length);
  } else {
    res.chunked(true);
  }
  bool close_after = !c.keep_alive;
  res.keep_alive(!close_after);
  // Refers to res, so res must stay until the write ends. Only the header is written, since
  // sending the whole message would also send the chunk that ends the body.
  bhttp::response_serializer<bhttp::empty_body> serializer(res);
  auto [ec, n] = co_await c.on_stream([&](auto& s) { return bhttp::async_write_header(s, serializer, as_values); });
  if (ec) {
    c.open = false;
    co_return write_failure(ec);
  }
  co_return BodyWriter(this, !content_length.has_value(), close_after);
}

// Returns at most max_bytes, often fewer. With 10 bytes buffered and max_bytes 4 it returns 4 and
// keeps 6, without reading the socket. The client's close arrives as ErrorKind::closed, not as an
// empty string.
async::Task<Expected<std::string>> Connection::read_some(std::size_t max_bytes) {
  Impl& c = *impl_;
  if (!c.open) co_return failure(ErrorKind::closed, "the connection is closed");
  if (auto hs = co_await c.handshake(); !hs) co_return std::unexpected(hs.error());
  std::string out;
  // Bytes a request parser already took from the socket come first.
  if (c.buffer.size() > 0) {
    auto data = c.buffer.data();
    std::size_t n = std::min(max_bytes, data.size());
    out.assign(static_cast<const char*>(data.data()), n);
    c.buffer.consume(n);
    co_return out;
  }
  out.resize(max_bytes);
  auto [ec, n] =
      co_await c.on_stream([&](auto& s) { return s.async_read_some(net::buffer(out.data(), out.size()), as_values); });
  if (ec) co_return read_failure(ec);
  out.resize(n);
  co_return out;
}

async::Task<Expected<void>> Connection::write_raw(std::string_view bytes) {
  Impl& c = *impl_;
  if (!c.open) co_return failure(ErrorKind::closed, "the connection is closed");
  if (auto hs = co_await c.handshake(); !hs) co_return std::unexpected(hs.error());
  co_return co_await c.send(bytes);
}

bool Connection::peer_closed() const {
  const Impl& c = *impl_;
  if (!c.open) return true;
  // Asks the kernel with a zero timeout and reads nothing, so unread data stays for the next read.
  // POLLRDHUP is also raised when the client shuts down only its sending side, so such a client
  // counts as closed.
  pollfd p{};
  p.fd = const_cast<Impl&>(c).socket().native_handle();
  p.events = POLLRDHUP;
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Checks before it looks at the clock, so a zero timeout still gets one check. With a timeout of
// 250 ms and an interval of 100 ms it waits 100, 100 and 50 ms, checking after each; the last wait
// is cut so as not to overrun.
async::Task<bool> Connection::wait_peer_closed(std::chrono::milliseconds timeout, std::chrono::milliseconds interval) {
  auto until = std::chrono::steady_clock::now() + timeout;
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    if (peer_closed()) co_return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return false;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(interval, until - now));
    auto [ec] = co_await timer.async_wait(as_values);
    if (ec) co_return peer_closed();
  }
}

void Connection::close() { impl_->shut(); }
bool Connection::is_open() const { return impl_ && impl_->open; }

// --- BodyWriter -------------------------------------------------------------------------

async::Task<Expected<void>> BodyWriter::write(std::string_view bytes) {
  Connection::Impl& c = *conn_->impl_;
  if (!c.open) co_return failure(ErrorKind::closed, "the connection is closed");
  // A chunk of size zero would end the chunked body, so an empty write sends nothing.
  if (bytes.empty()) co_return Expected<void>();
  if (!chunked_) co_return co_await c.send(bytes);
  // Has room for the largest size: 16 hex digits, CRLF and the terminating null make 19 bytes.
  // "hello" goes out as "5\r\nhello\r\n"; a 16-byte chunk has the size line "10".
  char size_line[24];
  int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
  std::array<net::const_buffer, 3> frame{net::buffer(size_line, static_cast<std::size_t>(len)),
                                         net::buffer(bytes.data(), bytes.size()), net::buffer("\r\n", 2)};
  auto [ec, n] = co_await c.on_stream([&](auto& s) { return net::async_write(s, frame, as_values); });
  if (ec) {
    c.open = false;
    co_return write_failure(ec);
  }
  co_return Expected<void>();
}

async::Task<Expected<void>> BodyWriter::finish() {
  Connection::Impl& c = *conn_->impl_;
  if (!c.open) co_return failure(ErrorKind::closed, "the connection is closed");
  // The zero chunk and the empty line after it end the body. A body with a length ends by its
  // count and needs nothing more.
  if (chunked_) {
    if (auto r = co_await c.send("0\r\n\r\n"); !r) {
      c.open = false;
      co_return r;
    }
  }
  if (close_after_) c.shut();
  co_return Expected<void>();
}

}  // namespace tovira::platform::http_server
