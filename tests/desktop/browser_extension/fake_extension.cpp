#include "tests/desktop/browser_extension/fake_extension.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/crypto/crypto.hpp"

namespace tovira::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;

struct FakeExtension::Impl {
  net::io_context ioc;
  ws::stream<tcp::socket> stream{ioc};
  beast::flat_buffer buffer;
  std::optional<Closed> closed;
};

FakeExtension::FakeExtension(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeExtension::FakeExtension(FakeExtension&&) noexcept = default;
FakeExtension& FakeExtension::operator=(FakeExtension&&) noexcept = default;
FakeExtension::~FakeExtension() {
  if (impl_) drop();
}

std::expected<FakeExtension, int> FakeExtension::connect(std::uint16_t port, const UpgradeOptions& options) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  beast::get_lowest_layer(impl->stream).connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
  if (ec) return std::unexpected(0);
  impl->stream.set_option(ws::stream_base::decorator([origins = options.origins](ws::request_type& req) {
    for (const auto& o : origins) req.insert(beast::http::field::origin, o);
  }));
  impl->stream.read_message_max(64u * 1024u * 1024u);
  ws::response_type response;
  impl->stream.handshake(response, "127.0.0.1:" + std::to_string(port), options.target, ec);
  if (ec) return std::unexpected(static_cast<int>(response.result_int()));
  return FakeExtension(std::move(impl));
}

std::expected<FakeExtension, int> FakeExtension::connect(std::uint16_t port, const std::string& extension_id) {
  UpgradeOptions o;
  o.origins.push_back("chrome-extension://" + extension_id);
  return connect(port, o);
}

void FakeExtension::send_text(const std::string& text) {
  if (impl_->closed) return;
  beast::error_code ec;
  impl_->stream.text(true);
  impl_->stream.write(net::buffer(text), ec);
}

void FakeExtension::send(const FrameJson& frame) { send_text(frame.dump()); }

void FakeExtension::send_binary(const std::string& bytes) {
  if (impl_->closed) return;
  beast::error_code ec;
  impl_->stream.binary(true);
  impl_->stream.write(net::buffer(bytes), ec);
}

std::optional<FrameJson> FakeExtension::next(std::chrono::milliseconds limit) {
  if (impl_->closed) return std::nullopt;
  impl_->buffer.clear();
  bool done = false;
  beast::error_code ec;
  impl_->stream.async_read(impl_->buffer, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  impl_->ioc.restart();
  impl_->ioc.run_for(limit);
  if (!done) {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->stream).cancel(ignored);
    impl_->ioc.restart();
    impl_->ioc.run();
    impl_->closed = Closed{0, "no frame in time"};
    return std::nullopt;
  }
  if (ec) {
    if (ec == ws::error::closed)
      impl_->closed = Closed{impl_->stream.reason().code, std::string(impl_->stream.reason().reason.c_str())};
    else
      impl_->closed = Closed{0, ec.message()};
    return std::nullopt;
  }
  auto text = beast::buffers_to_string(impl_->buffer.data());
  auto parsed = FrameJson::parse(text, nullptr, false);
  if (parsed.is_discarded()) return FrameJson{{"unparsed", text}};
  return parsed;
}

std::optional<FrameJson> FakeExtension::next_not_ping(bool answer_pings, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) left = std::chrono::milliseconds(1);
    auto frame = next(left);
    if (!frame) return frame;
    if (frame->value("type", "") != "ping") return frame;
    if (answer_pings) send(FrameJson{{"type", "pong"}});
  }
}

Closed FakeExtension::wait_closed(std::chrono::milliseconds limit, bool answer_pings) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!impl_->closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) left = std::chrono::milliseconds(1);
    auto frame = next(left);
    if (frame && answer_pings && frame->value("type", "") == "ping") send(FrameJson{{"type", "pong"}});
  }
  return *impl_->closed;
}

std::optional<Closed> FakeExtension::closed() const { return impl_->closed; }

void FakeExtension::drop() {
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(impl_->stream);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (!impl_->closed) impl_->closed = Closed{0, "dropped"};
}

bool FakeExtension::authenticate(const std::string& token, const std::string& user_agent, const std::string& version) {
  auto challenge = next();
  if (!challenge || challenge->value("type", "") != "challenge") return false;
  std::string nonce = (*challenge)["nonce"];
  std::string mine = platform::crypto::hex(platform::crypto::random_bytes(16));
  send(FrameJson{{"type", "hello"},
                 {"nonce", mine},
                 {"proof", hmac_hex(token, "ext:", nonce)},
                 {"userAgent", user_agent},
                 {"extension", version}});
  auto welcome = next_not_ping();
  return welcome && welcome->value("type", "") == "welcome" &&
         welcome->value("proof", "") == hmac_hex(token, "app:", mine);
}

std::string hmac_hex(const std::string& token, const std::string& role, const std::string& nonce) {
  return platform::crypto::hex(platform::crypto::hmac_sha256(token, role + nonce));
}

}  // namespace tovira::testing
