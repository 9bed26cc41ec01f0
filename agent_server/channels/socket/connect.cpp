// Opening a WebSocket client connection (RFC 6455) for the stream transports: TCP (and TLS
// for wss, certificates checked against the system roots) under the client's connection
// limit, the handshake checked strictly, the whole attempt bounded by 15 s. The error texts
// carry no detail of the failure underneath.
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include "agent_server/channels/socket/socket.hpp"
#include "platform/async/select.hpp"
#include "platform/url/url.hpp"

namespace tovira_app_server::channels::socket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = net::ssl;
namespace async = tovira::platform::async;
using tcp = net::ip::tcp;

using Plain = ws::stream<beast::tcp_stream>;
using Tls = ws::stream<ssl::stream<beast::tcp_stream>>;

struct Socket::Impl {
  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Tls>> stream;
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::~Socket() = default;

namespace {

constexpr std::size_t kMessageMax = 1'048'576;
constexpr std::size_t kBuffer = 131'072;

using Attempt = std::expected<Socket, std::string>;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

template <typename S>
void settings(S& s) {
  s.read_message_max(kMessageMax);
  s.auto_fragment(false);
  s.write_buffer_bytes(kBuffer);
}

// The handshake over a connected stream: Beast's own checks, then ours on the answer.
template <typename S>
async::Task<std::expected<void, std::string>> handshake(S& s, const std::string& host, const std::string& target) {
  std::string key;
  s.set_option(ws::stream_base::decorator(
      [&key](ws::request_type& req) { key = std::string(req[beast::http::field::sec_websocket_key]); }));
  settings(s);
  ws::response_type answer;
  auto [ec] = co_await s.async_handshake(answer, host, target, net::as_tuple(net::use_awaitable));
  if (ec) {
    // An answer that is no valid upgrade fails the handshake; no answer at all is no
    // connection.
    bool answered = ec.category() == ws::make_error_code(ws::error::upgrade_declined).category() ||
                    (ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category() &&
                     ec != beast::http::error::end_of_stream);
    co_return fail(answered ? kHandshakeInvalid : kUnreachable);
  }
  tovira::platform::http::Headers headers;
  for (const auto& field : answer)
    headers.items.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (answer.result_int() != 101 || !valid_headers(headers, accept_value(key))) co_return fail(kHandshakeInvalid);
  co_return std::expected<void, std::string>();
}

async::Task<Attempt> attempt(tovira::platform::url::Url url, workers::ClientSettings client) {
  auto executor = co_await net::this_coro::executor;
  bool secure = url.scheme() == "wss";
  std::string host = url.bare_host();
  std::string port = std::to_string(url.port_or_default());
  tcp::resolver resolver(executor);
  auto [rec, found] = co_await resolver.async_resolve(host, port, net::as_tuple(net::use_awaitable));
  if (rec) co_return fail(kUnreachable);
  beast::tcp_stream tcp_stream(executor);
  tcp_stream.expires_after(client.connect_timeout);
  auto [cec, _] = co_await tcp_stream.async_connect(found, net::as_tuple(net::use_awaitable));
  if (cec) co_return fail(kUnreachable);
  std::string host_header = url.host_port();
  std::string target = url.request_target();

  auto impl = std::make_unique<Socket::Impl>();
  if (!secure) {
    tcp_stream.expires_never();
    auto s = std::make_unique<Plain>(std::move(tcp_stream));
    auto done = co_await handshake(*s, host_header, target);
    if (!done) co_return std::unexpected(done.error());
    impl->stream = std::move(s);
    co_return Socket(std::move(impl));
  }
  impl->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ignored;
  impl->tls->set_default_verify_paths(ignored);
  if (client.options.extra_ca_file) impl->tls->load_verify_file(client.options.extra_ca_file->string(), ignored);
  impl->tls->set_verify_mode(ssl::verify_peer);
  auto s = std::make_unique<Tls>(std::move(tcp_stream), *impl->tls);
  auto& layer = beast::get_lowest_layer(*s);
  if (url.host_type() == tovira::platform::url::HostType::Domain)
    SSL_set_tlsext_host_name(s->next_layer().native_handle(), host.c_str());
  s->next_layer().set_verify_callback(ssl::host_name_verification(host));
  auto [tec] = co_await s->next_layer().async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
  if (tec) co_return fail(kUnreachable);
  layer.expires_never();
  auto done = co_await handshake(*s, host_header, target);
  if (!done) co_return std::unexpected(done.error());
  impl->stream = std::move(s);
  co_return Socket(std::move(impl));
}

}  // namespace

async::Task<std::expected<Socket, std::string>> connect(std::string url, workers::ClientSettings client) {
  auto parsed = tovira::platform::url::parse(url);
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss")) co_return fail(kBadScheme);
  auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  auto run = attempt(std::move(*parsed), std::move(client));
  auto outcome = co_await async::select(async::CancellationToken(), std::move(run), deadline);
  // An attempt cut off by the deadline ends with the abort of what it was waiting for.
  if (!outcome.is_done()) co_return fail(kTimedOut);
  Attempt result = std::move(outcome).value();
  if (!result && std::chrono::steady_clock::now() >= deadline) co_return fail(kTimedOut);
  co_return result;
}

async::Task<std::expected<std::string, std::string>> Socket::read() {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  if (auto* plain = std::get_if<std::unique_ptr<Plain>>(&impl_->stream)) {
    auto [e, n] = co_await (*plain)->async_read(buffer, net::as_tuple(net::use_awaitable));
    ec = e;
  } else {
    auto& tls = std::get<std::unique_ptr<Tls>>(impl_->stream);
    auto [e, n] = co_await tls->async_read(buffer, net::as_tuple(net::use_awaitable));
    ec = e;
  }
  if (ec) co_return std::unexpected(ec.message());
  co_return beast::buffers_to_string(buffer.data());
}

async::Task<std::expected<void, std::string>> Socket::write(std::string text) {
  boost::system::error_code ec;
  if (auto* plain = std::get_if<std::unique_ptr<Plain>>(&impl_->stream)) {
    (*plain)->text(true);
    auto [e, n] = co_await (*plain)->async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
    ec = e;
  } else {
    auto& tls = std::get<std::unique_ptr<Tls>>(impl_->stream);
    tls->text(true);
    auto [e, n] = co_await tls->async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
    ec = e;
  }
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>();
}

}  // namespace tovira_app_server::channels::socket
