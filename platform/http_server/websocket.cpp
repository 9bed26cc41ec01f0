#include "platform/http_server/websocket.hpp"

#include "platform/http_server/cloexec.hpp"
#include "platform/http_server/socket_owner.hpp"
#include "platform/result/discard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tovira::platform::http_server {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto as_values = net::as_tuple(net::use_awaitable);
// The upgrade request is headers only; anything larger is no browser's.
constexpr std::uint32_t kUpgradeHeaderLimit = 16 * 1024;

// Closes `socket` when `limit` passes before the returned guard is released. A write or a
// handshake half done cannot be resumed, so ending the connection is the only sound time-out.
struct Watchdog {
  std::shared_ptr<net::steady_timer> timer;
  std::shared_ptr<bool> fired = std::make_shared<bool>(false);
  ~Watchdog() {
    if (timer) timer->cancel();
  }
};

template <typename Drop>
Watchdog arm(const net::any_io_executor& ex, std::chrono::milliseconds limit, Drop drop) {
  Watchdog w;
  w.timer = std::make_shared<net::steady_timer>(ex, limit);
  w.timer->async_wait([fired = w.fired, drop = std::move(drop)](ErrorCode ec) {
    if (ec) return;
    *fired = true;
    drop();
  });
  return w;
}

}  // namespace

struct PendingSocket::Impl {
  explicit Impl(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

PendingSocket::PendingSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PendingSocket::PendingSocket(PendingSocket&&) noexcept = default;
PendingSocket& PendingSocket::operator=(PendingSocket&&) noexcept = default;
PendingSocket::~PendingSocket() = default;

struct WebSocketListener::Impl {
  explicit Impl(async::Executor ex) : acceptor(std::move(ex)) {}
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

WebSocketListener::WebSocketListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketListener::WebSocketListener(WebSocketListener&&) noexcept = default;
WebSocketListener& WebSocketListener::operator=(WebSocketListener&&) noexcept = default;
WebSocketListener::~WebSocketListener() = default;

std::expected<WebSocketListener, BindFailure> WebSocketListener::bind(async::Executor executor, std::uint16_t port,
                                                                      int backlog) {
  auto impl = std::make_unique<Impl>(std::move(executor));
  ErrorCode ec;
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  ec = detail::listen_cloexec(impl->acceptor, endpoint, backlog);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) {
    return std::unexpected(BindFailure{ec == net::error::address_in_use,
                                       "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message()});
  }
  return WebSocketListener(std::move(impl));
}

std::uint16_t WebSocketListener::port() const { return impl_->port; }

void WebSocketListener::close() {
  ErrorCode ignored;
  impl_->acceptor.close(ignored);
}

async::Task<Expected<PendingSocket>> WebSocketListener::accept() {
  for (;;) {
    auto [ec, socket] = co_await detail::accept_cloexec(impl_->acceptor);
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec) co_return std::unexpected(Error{ErrorKind::io, "accept failed: " + ec.message()});
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return PendingSocket(std::make_unique<PendingSocket::Impl>(std::move(socket)));
  }
}

struct WebSocket::State {
  explicit State(tcp::socket s) : stream(std::move(s)) {}
  ws::stream<tcp::socket> stream;
  boost::beast::flat_buffer buffer;
  // Every message and control frame the peer sends; a peer past its bounds is dropped.
  intake::Intake intake;
  bool dropped = false;
  void drop() {
    if (dropped) return;
    dropped = true;
    ErrorCode ignored;
    auto& s = stream.next_layer();
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }
};

async::Task<std::optional<WebSocket>> WebSocket::accept(PendingSocket pending, WebSocketOptions options) {
  auto ex = co_await net::this_coro::executor;
  auto state = std::make_shared<State>(std::move(pending.impl_->socket));
  auto guard = arm(ex, options.handshake_limit, [state] { state->drop(); });

  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(kUpgradeHeaderLimit);
  parser.body_limit(0);
  boost::beast::flat_buffer buffer;
  auto [read_ec, read_n] = co_await bhttp::async_read(state->stream.next_layer(), buffer, parser, as_values);
  // The parser's limits bound the request; what it read starts the connection's count.
  state->intake = intake::Intake(options.reading);
  bool within = state->intake.take(read_n) == intake::Verdict::more;
  if (read_ec || *guard.fired || !within) {
    state->drop();
    co_return std::nullopt;
  }
  const auto& request = parser.get();
  UpgradeRequest seen;
  seen.target = std::string(request.target());
  for (const auto& field : request) seen.headers.emplace_back(field.name_string(), field.value());
  std::optional<int> refusal;
  if (options.check) refusal = options.check(seen);
  if (!refusal && !ws::is_upgrade(request)) refusal = 400;
  if (refusal) {
    bhttp::response<bhttp::empty_body> response{static_cast<bhttp::status>(*refusal), request.version()};
    response.keep_alive(false);
    response.prepare_payload();
    auto [write_ec, write_n] = co_await bhttp::async_write(state->stream.next_layer(), response, as_values);
    // The refused connection is dropped whether or not the refusal reached it.
    discard(write_ec);
    (void)write_n;
    state->drop();
    co_return std::nullopt;
  }
  state->stream.read_message_max(options.max_message_bytes);
  state->stream.auto_fragment(false);
  // Pings are answered inside the read, which returns only with a message: a flood of them
  // is counted here, and ends the connection once past its bounds.
  std::weak_ptr<State> weak = state;
  state->stream.control_callback([weak](ws::frame_type, boost::beast::string_view payload) {
    if (auto s = weak.lock(); s && s->intake.take(payload.size()) != intake::Verdict::more) s->drop();
  });
  auto [accept_ec] = co_await state->stream.async_accept(request, as_values);
  if (accept_ec || *guard.fired) {
    state->drop();
    co_return std::nullopt;
  }
  co_return WebSocket(std::move(state));
}

async::Task<bool> WebSocket::send_text(std::string text, std::chrono::milliseconds limit) const {
  auto state = state_;
  if (state->dropped) co_return false;
  auto ex = co_await net::this_coro::executor;
  auto guard = arm(ex, limit, [state] { state->drop(); });
  state->stream.text(true);
  auto [ec, n] = co_await state->stream.async_write(net::buffer(text.data(), text.size()), as_values);
  (void)n;
  if (ec) state->drop();
  co_return !ec && !*guard.fired;
}

async::Task<WebSocket::Message> WebSocket::read() const {
  auto state = state_;
  if (state->dropped) co_return Message{};
  state->buffer.clear();
  // A read stays inside the WebSocket layer for as long as pings keep coming, answering each:
  // the task's cancellation ends it by closing the connection, which no ping can hold open.
  auto cancellation = co_await net::this_coro::cancellation_state;
  if (cancellation.slot().is_connected())
    cancellation.slot().assign([weak = std::weak_ptr<State>(state)](net::cancellation_type type) {
      if (type == net::cancellation_type::none) return;
      if (auto s = weak.lock()) s->drop();
    });
  net::cancellation_signal own;
  auto [ec, n] = co_await state->stream.async_read(state->buffer, net::bind_cancellation_slot(own.slot(), as_values));
  if (cancellation.slot().is_connected()) cancellation.slot().clear();
  bool within = !ec && state->intake.take(n) == intake::Verdict::more;
  if (!within) {
    // A frame over the cap, a protocol fault or the peer gone: nothing more can be read.
    state->drop();
    co_return Message{};
  }
  if (!state->stream.got_text()) co_return Message{Kind::other, {}};
  auto data = state->buffer.data();
  Message m{Kind::text, std::string(static_cast<const char*>(data.data()), data.size())};
  state->buffer.consume(state->buffer.size());
  co_return m;
}

async::Task<void> WebSocket::close(std::uint16_t code, std::string reason, std::chrono::milliseconds limit) const {
  auto state = state_;
  if (state->dropped) co_return;
  auto ex = co_await net::this_coro::executor;
  auto guard = arm(ex, limit, [state] { state->drop(); });
  ws::close_reason why(static_cast<ws::close_code>(code), boost::beast::string_view(reason.data(), reason.size()));
  auto [ec] = co_await state->stream.async_close(why, as_values);
  discard(ec);  // the socket is dropped next either way; a peer that missed the close loses nothing
  state->drop();
}

void WebSocket::drop() const { state_->drop(); }

std::optional<uid_t> WebSocket::peer_user() const {
  ErrorCode local_ec, remote_ec;
  const auto& socket = state_->stream.next_layer();
  auto local = socket.local_endpoint(local_ec);
  auto remote = socket.remote_endpoint(remote_ec);
  if (local_ec || remote_ec) return std::nullopt;
  return socket_owner({local.address().to_string(), local.port()}, {remote.address().to_string(), remote.port()});
}

}  // namespace tovira::platform::http_server
