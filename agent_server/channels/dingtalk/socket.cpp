/*
 * Runs one WebSocket on an I/O thread of its own and offers it to coroutines. connect queues the
 * opening steps, starts the thread and waits for their outcome; after that next and send post
 * their work to the thread, which answers through a channel of events or a oneshot. Once the
 * thread runs, the stream is touched only there, so new code must reach it through net::post as
 * well. close drops the connection and joins the thread.
 */
#include "agent_server/channels/dingtalk/socket.hpp"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent_server/channels/dingtalk/texts.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/url/url.hpp"

namespace tovira_app_server::channels::dingtalk {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kCannotOpen = "无法连接钉钉 Stream 服务";

}  // namespace

// Members are destroyed in reverse order, so ioc, declared first, outlives the streams and the
// work guard that use it. The thread holds a bare pointer to this object and must be joined before
// it goes.
struct Socket::Impl {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  net::ssl::context tls{net::ssl::context::tls_client};
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  beast::flat_buffer buffer;
  std::optional<async::Sender<SocketEvent>> events;
  std::optional<async::Receiver<SocketEvent>> receiver;
  bool reading = false;  // touched only by the session's task
  bool ended = false;    // touched only on the I/O thread
  std::thread thread;

  Impl() {
    auto [tx, rx] = async::channel<SocketEvent>(64);
    events.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }

  // Calls f with whichever stream connect created, so f must compile for both types; before either
  // exists it does nothing.
  template <typename F>
  void with(F f) {
    if (plain)
      f(*plain);
    else if (secure)
      f(*secure);
  }

  // Dropping the sender ends the channel, so next reports Closed even after the Closed event
  // itself has been taken. `ended` makes a second call harmless.
  void finish() {
    if (ended) return;
    ended = true;
    (void)events->try_send(SocketEvent{SocketEvent::Kind::Closed, {}});
    events.reset();
  }

  // Reads a single message and does not start another, so the peer is read no faster than the
  // session calls next.
  void read_one() {
    with([this](auto& ws) {
      ws.async_read(buffer, [this, &ws](beast::error_code ec, std::size_t) {
        if (ec) return finish();
        SocketEvent e{ws.got_text() ? SocketEvent::Kind::Text : SocketEvent::Kind::Binary,
                      beast::buffers_to_string(buffer.data())};
        // Without this the next message would be appended to the one just delivered.
        buffer.consume(buffer.size());
        if (events) (void)events->try_send(std::move(e));
      });
    });
  }

  template <typename WS>
  void watch_control(WS& ws) {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      // A close frame is not passed on as an event: it makes the pending read fail, and finish
      // reports the end.
      if (!events || kind == websocket::frame_type::close) return;
      auto k = kind == websocket::frame_type::ping ? SocketEvent::Kind::Ping : SocketEvent::Kind::Pong;
      (void)events->try_send(SocketEvent{k, std::string(payload)});
    });
  }

  // Closes the TCP connection without a WebSocket closing handshake. That fails the pending
  // operations, and with the work guard gone run() returns and the join can finish. It must not be
  // called on the I/O thread, which would wait for itself; a second call finds nothing to join.
  void stop() {
    if (!thread.joinable()) return;
    net::post(ioc, [this] {
      with([](auto& ws) { beast::get_lowest_layer(ws).close(); });
      work.reset();
    });
    thread.join();
  }
};

Socket::~Socket() { close(); }

void Socket::close() {
  if (impl_) impl_->stop();
}

async::Task<Msg<Socket>> Socket::connect(std::string address, std::chrono::milliseconds connect_timeout,
                                         std::string dial) {
  auto parsed = tovira::platform::url::parse(address);
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss"))
    co_return std::unexpected(std::string(texts::kInvalidAddress));
  auto impl = std::make_shared<Impl>();
  bool tls = parsed->scheme() == "wss";
  std::string host = parsed->bare_host();
  std::string port = std::to_string(parsed->port_or_default());
  std::string target = parsed->request_target();
  std::string host_header = parsed->host_port();
  auto [done_tx, done_rx] = async::oneshot<bool>();
  if (tls) {
    // Set before the stream is made, because an SSL object takes its verify mode from the context
    // at creation.
    impl->tls.set_default_verify_paths();
    impl->tls.set_verify_mode(net::ssl::verify_peer);
    impl->secure.emplace(impl->ioc, impl->tls);
  } else {
    impl->plain.emplace(impl->ioc);
  }
  auto resolver = std::make_shared<tcp::resolver>(impl->ioc);
  // The callbacks are copied along the chain, so they share one sender: the first step to fail
  // sends false, and only a finished upgrade sends true.
  auto done = std::make_shared<async::OneshotSender<bool>>(std::move(done_tx));
  Impl* raw = impl.get();
  raw->with([&](auto& ws) {
    // Set once for the whole chain, so the TCP connect, the TLS handshake and the upgrade share
    // one limit instead of getting one each.
    beast::get_lowest_layer(ws).expires_after(connect_timeout);
    // `dial` changes only where the connection goes; the Host header, the TLS server name and the
    // certificate check keep the host of the address.
    resolver->async_resolve(
        dial.empty() ? host : dial, port, [=, &ws](beast::error_code ec, tcp::resolver::results_type found) {
          if (ec) return (void)done->send(false);
          beast::get_lowest_layer(ws).async_connect(found, [=, &ws](beast::error_code ec2, tcp::endpoint) {
            if (ec2) return (void)done->send(false);
            auto upgrade = [=, &ws] {
              ws.async_handshake(host_header, target, [=, &ws](beast::error_code ec3) {
                // The connect limit would otherwise still be running and cut off the open session.
                beast::get_lowest_layer(ws).expires_never();
                if (ec3) return (void)done->send(false);
                // No idle limit and no keep-alive pings: a silent peer does not end a read here,
                // so the caller of next has to bound its wait.
                ws.set_option(
                    websocket::stream_base::timeout{std::chrono::seconds(8), websocket::stream_base::none(), false});
                raw->watch_control(ws);
                ws.read_message_max(4 * 1024 * 1024);
                (void)done->send(true);
              });
            };
            // Only the TLS stream has this handshake, so the plain stream goes straight to the
            // upgrade.
            if constexpr (requires { ws.next_layer().async_handshake(net::ssl::stream_base::client, upgrade); }) {
              SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
              // verify_peer checks the certificate chain alone; this also ties the certificate to
              // the host.
              ws.next_layer().set_verify_callback(net::ssl::host_name_verification(host));
              ws.next_layer().async_handshake(net::ssl::stream_base::client, [=](beast::error_code ec4) {
                if (ec4) return (void)done->send(false);
                upgrade();
              });
            } else {
              upgrade();
            }
          });
        });
  });
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  // Owns the thread from here on, so a failed opening stops and joins it when this local is
  // destroyed.
  Socket socket(impl);
  auto waiting = done_rx.recv();
  auto opened = co_await std::move(waiting);
  if (!opened || !*opened) co_return std::unexpected(std::string(kCannotOpen));
  co_return std::move(socket);
}

// Beast allows one read at a time, so `reading` stays set until a message arrives. A ping or pong
// comes in during that same read, and the next call must wait on it rather than start another.
async::Task<SocketEvent> Socket::next() {
  if (!impl_->reading) {
    impl_->reading = true;
    Impl* raw = impl_.get();
    net::post(raw->ioc, [raw] {
      if (!raw->ended) raw->read_one();
    });
  }
  auto receiving = impl_->receiver->recv();
  auto got = co_await std::move(receiving);
  if (!got) co_return SocketEvent{SocketEvent::Kind::Closed, {}};
  if (got->kind == SocketEvent::Kind::Text || got->kind == SocketEvent::Kind::Binary) impl_->reading = false;
  co_return std::move(*got);
}

// Beast also allows one write at a time, so each send must be awaited before the next. Failed or
// Cancelled can come while the write is still under way, so nothing more should be sent on this
// socket after either; the handler's share of `message` keeps the bytes alive until the write
// ends.
async::Task<Socket::Written> Socket::send(std::string text, std::chrono::milliseconds limit,
                                          async::CancellationToken cancel) {
  auto [tx, rx] = async::oneshot<bool>();
  auto done = std::make_shared<async::OneshotSender<bool>>(std::move(tx));
  auto message = std::make_shared<std::string>(std::move(text));
  Impl* raw = impl_.get();
  net::post(raw->ioc, [raw, done, message] {
    if (raw->ended) return (void)done->send(false);
    raw->with([&](auto& ws) {
      ws.text(true);
      ws.async_write(net::buffer(*message),
                     [done, message](beast::error_code ec, std::size_t) { (void)done->send(!ec); });
    });
  });
  auto waiting = rx.recv();
  auto written = co_await async::select(cancel, std::move(waiting), async::deadline_after(limit));
  if (written.is_cancelled()) co_return Written::Cancelled;
  if (!written.is_done() || !written.value() || !*written.value()) co_return Written::Failed;
  co_return Written::Sent;
}

}  // namespace tovira_app_server::channels::dingtalk
