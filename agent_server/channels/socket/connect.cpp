// The WebSocket client of the stream transports (RFC 6455): TCP (and TLS for wss,
// certificates checked against the system roots) on an I/O thread of the connection's own,
// the handshake checked strictly, the whole attempt bounded by one deadline. The error texts
// are the caller's and carry no detail of the failure underneath.
#include <atomic>
#include <deque>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent_server/channels/socket/socket.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/url/url.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::channels::socket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = net::ssl;
namespace async = tovira::platform::async;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using tovira::platform::Result;

namespace {

enum class Stage { Open, Unreachable, Handshake, Unanswered };

constexpr std::size_t kBuffer = 131'072;
constexpr std::size_t kEventRoom = 64;
// Control frames waiting to be pulled; beyond this they are dropped, so a flood of pings
// never crowds out the message or the end that follow.
constexpr int kControlRoom = 32;
// The closing handshake's limit; reading and writing have none of the layer's own.
constexpr std::chrono::seconds kCloseLimit{8};

constexpr const char* kClosed = "WebSocket connection closed";

struct Write {
  enum class Kind { Text, Binary, Pong } kind = Kind::Text;
  std::string payload;
  std::shared_ptr<async::OneshotSender<bool>> done;
};

}  // namespace

struct Socket::Impl {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  ssl::context tls{ssl::context::tls_client};
  std::optional<ws::stream<beast::tcp_stream>> plain;
  std::optional<ws::stream<ssl::stream<beast::tcp_stream>>> secure;
  std::optional<tcp::resolver> resolver;
  beast::flat_buffer buffer;
  std::size_t message_max = 0;
  std::function<std::unique_ptr<Sieve>()> make_sieve;
  std::string message;     // the message being read, or its head
  bool too_large = false;  // it is over message_max
  std::unique_ptr<Sieve> sieve;
  std::optional<async::Sender<Event>> events;
  std::optional<async::Receiver<Event>> receiver;
  std::atomic<int> controls{0};  // control events sent and not yet pulled
  // Every message and control frame read, on the I/O thread: past the bounds the
  // connection is closed and ends.
  tovira::platform::intake::Intake intake;
  bool reading = false;          // touched only by the caller's task
  bool ended = false;            // the rest: only on the I/O thread
  std::deque<Write> writes;      // waiting, in the order handed over
  std::optional<Write> current;  // the one under way
  std::thread thread;

  Impl() {
    auto [tx, rx] = async::channel<Event>(kEventRoom);
    events.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }

  template <typename F>
  void with(F f) {
    if (plain)
      f(*plain);
    else if (secure)
      f(*secure);
  }

  void finish() {
    if (ended) return;
    ended = true;
    // A reader or writer gone already has nothing to learn of the end.
    tovira::platform::discard(events->try_send(Event{Event::Kind::Closed, {}}));
    events.reset();
    for (auto& w : writes) tovira::platform::discard(w.done->send(false));
    writes.clear();
  }

  // Closes the connection for good, from the I/O thread.
  void cut_off() {
    finish();
    with([](auto& s) { beast::get_lowest_layer(s).close(); });
  }

  // One message, read a part at a time: held while it is within `message_max`, read through
  // past that (only its head kept), so that one message too large to hold is stepped past
  // and the connection goes on.
  void read_one() {
    message.clear();
    too_large = false;
    with([this](auto& s) { read_part(s); });
  }

  template <typename S>
  void read_part(S& s) {
    s.async_read_some(buffer, kBuffer, [this, &s](beast::error_code ec, std::size_t n) {
      if (ec) return finish();
      if (intake.take(n) != tovira::platform::intake::Verdict::more) return cut_off();
      std::string part = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (!too_large && message.size() + part.size() > message_max) {
        too_large = true;
        if (make_sieve) {
          sieve = make_sieve();
          sieve->feed(message);
        }
        message.resize(std::min(message.size(), kTooLargeHead));
      }
      if (!too_large) {
        message += part;
      } else {
        if (sieve) sieve->feed(part);
        if (message.size() < kTooLargeHead) message.append(part, 0, kTooLargeHead - message.size());
      }
      if (!s.is_message_done()) return read_part(s);
      if (sieve) message = sieve->result();
      sieve.reset();
      Event e{s.got_text() ? Event::Kind::Text : Event::Kind::Binary, std::move(message), too_large};
      message = std::string();
      // One message is read per call of next(), so the room is never full; a reader gone
      // takes nothing more.
      if (events) tovira::platform::discard(events->try_send(std::move(e)));
    });
  }

  template <typename S>
  void watch_control(S& s) {
    s.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      // The layer answers pings inside the read, which returns only with a message: a flood
      // of them is counted here.
      if (intake.take(payload.size()) != tovira::platform::intake::Verdict::more) return cut_off();
      if (!events || kind == ws::frame_type::close) return;
      if (controls.load() >= kControlRoom) return;
      auto k = kind == ws::frame_type::ping ? Event::Kind::Ping : Event::Kind::Pong;
      if (events->try_send(Event{k, std::string(payload)})) ++controls;
    });
  }

  // Starts the first waiting write unless one is under way.
  void write_next() {
    if (current || writes.empty()) return;
    if (ended) return finish();
    current.emplace(std::move(writes.front()));
    writes.pop_front();
    with([this](auto& s) {
      Write& w = *current;
      auto done = [this](beast::error_code ec, std::size_t = 0) {
        tovira::platform::discard(current->done->send(!ec));  // a writer that stopped waiting learns nothing
        current.reset();
        write_next();
      };
      if (w.kind == Write::Kind::Pong) {
        ws::ping_data data;
        data.assign(w.payload.data(), std::min(w.payload.size(), data.max_size()));
        s.async_pong(data, [done](beast::error_code ec) mutable { done(ec); });
        return;
      }
      s.binary(w.kind == Write::Kind::Binary);
      s.async_write(net::buffer(w.payload), done);
    });
  }

  void stop() {
    if (!thread.joinable()) return;
    net::post(ioc, [this] {
      if (resolver) resolver->cancel();
      with([](auto& s) { beast::get_lowest_layer(s).close(); });
      work.reset();
    });
    thread.join();
  }
};

Socket::Socket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::~Socket() { close(); }

void Socket::close() {
  if (impl_) impl_->stop();
}

namespace {

struct Target {
  std::string host;  // the URL's bare host: server name and certificate check
  std::string dial;  // what is resolved
  std::string port;
  std::string host_header;  // host[:port] as the URL gives it
  std::string request_target;
  bool domain = false;
  Clock::time_point tcp_deadline;
  Clock::time_point deadline;
  std::size_t skip_max = 0;
};

// The handshake over a connected stream: Beast's own checks, then ours on the answer.
template <typename S>
async::Task<Stage> handshake(S& s, const Target& t) {
  std::string key;
  s.set_option(ws::stream_base::decorator(
      [&key](ws::request_type& req) { key = std::string(req[beast::http::field::sec_websocket_key]); }));
  s.read_message_max(t.skip_max);
  s.auto_fragment(false);
  s.write_buffer_bytes(kBuffer);
  ws::response_type answer;
  auto [ec] = co_await s.async_handshake(answer, t.host_header, t.request_target, net::as_tuple(net::use_awaitable));
  if (ec) {
    // An answer that is no valid upgrade fails the handshake; no answer at all is no
    // connection.
    bool answered = ec.category() == ws::make_error_code(ws::error::upgrade_declined).category() ||
                    (ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category() &&
                     ec != beast::http::error::end_of_stream);
    co_return answered ? Stage::Handshake : Stage::Unanswered;
  }
  tovira::platform::http::Headers headers;
  for (const auto& field : answer)
    headers.items.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (answer.result_int() != 101 || !valid_headers(headers, accept_value(key))) co_return Stage::Handshake;
  co_return Stage::Open;
}

template <typename S>
async::Task<Stage> open(Socket::Impl& impl, S& s, Target t) {
  auto [rec, found] = co_await impl.resolver->async_resolve(t.dial, t.port, net::as_tuple(net::use_awaitable));
  if (rec) co_return Stage::Unreachable;
  auto& layer = beast::get_lowest_layer(s);
  layer.expires_at(std::min(t.tcp_deadline, t.deadline));
  auto [cec, _] = co_await layer.async_connect(found, net::as_tuple(net::use_awaitable));
  if (cec) co_return Stage::Unreachable;
  layer.expires_at(t.deadline);
  if constexpr (!std::is_same_v<S, ws::stream<beast::tcp_stream>>) {
    if (t.domain) SSL_set_tlsext_host_name(s.next_layer().native_handle(), t.host.c_str());
    s.next_layer().set_verify_callback(ssl::host_name_verification(t.host));
    auto [tec] = co_await s.next_layer().async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
    if (tec) co_return Stage::Unreachable;
  }
  auto shaking = handshake(s, t);
  Stage stage = co_await std::move(shaking);
  layer.expires_never();
  if (stage != Stage::Open) co_return stage;
  s.set_option(ws::stream_base::timeout{kCloseLimit, ws::stream_base::none(), false});
  impl.watch_control(s);
  co_return Stage::Open;
}

}  // namespace

async::Task<Result<Socket>> connect(std::string url, Options options) {
  const Failures& f = options.failures;
  auto parsed = tovira::platform::url::parse(url);
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss")) co_return std::unexpected(f.bad_scheme);
  Target t;
  t.host = parsed->bare_host();
  t.dial = options.dial.empty() ? t.host : options.dial;
  t.port = std::to_string(parsed->port_or_default());
  t.host_header = parsed->host_port();
  t.request_target = parsed->request_target();
  t.domain = parsed->host_type() == tovira::platform::url::HostType::Domain;
  t.skip_max = std::max(options.skip_max, options.message_max);

  auto impl = std::make_shared<Socket::Impl>();
  impl->message_max = options.message_max;
  impl->make_sieve = options.sieve;
  impl->resolver.emplace(impl->ioc);
  impl->intake = tovira::platform::intake::Intake(options.reading);
  if (parsed->scheme() == "wss") {
    boost::system::error_code ignored;
    impl->tls.set_default_verify_paths(ignored);
    if (options.extra_ca_file) impl->tls.load_verify_file(options.extra_ca_file->string(), ignored);
    impl->tls.set_verify_mode(ssl::verify_peer);
    impl->secure.emplace(impl->ioc, impl->tls);
  } else {
    impl->plain.emplace(impl->ioc);
  }
  // The limits are the peer's: they start once the trusted roots are loaded, which parses the
  // whole system bundle (tens of milliseconds; seconds under a sanitizer's slow unwinder).
  auto now = Clock::now();
  t.tcp_deadline = now + options.tcp_limit;
  t.deadline = now + options.connect_limit;
  auto [done_tx, done_rx] = async::oneshot<Stage>();
  auto done = std::make_shared<async::OneshotSender<Stage>>(std::move(done_tx));
  Socket::Impl* raw = impl.get();
  raw->with([&](auto& s) {
    net::co_spawn(raw->ioc, open(*raw, s, t), [done](std::exception_ptr error, Stage stage) {
      tovira::platform::discard(done->send(error ? Stage::Unreachable : stage));  // a connect that stopped waiting
    });
  });
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  Socket socket(impl);
  auto waiting = done_rx.recv();
  auto opened = co_await async::select(async::CancellationToken(), std::move(waiting), t.deadline);
  // An attempt cut off by the deadline ends with the abort of what it was waiting for.
  if (!opened.is_done()) co_return std::unexpected(f.timed_out);
  auto& stage = opened.value();
  if (stage && *stage == Stage::Open) co_return std::move(socket);
  if (Clock::now() >= t.deadline) co_return std::unexpected(f.timed_out);
  if (!stage || *stage == Stage::Unreachable) co_return std::unexpected(f.unreachable);
  co_return std::unexpected(*stage == Stage::Handshake ? f.handshake : f.unanswered);
}

async::Task<Result<Socket>> connect(std::string url, workers::ClientSettings client) {
  Options options;
  options.tcp_limit = client.connect_timeout;
  options.extra_ca_file = client.options.extra_ca_file;
  auto connecting = connect(std::move(url), std::move(options));
  co_return co_await std::move(connecting);
}

async::Task<std::optional<std::string>> flush_pong_or_end(Socket& socket, std::string payload,
                                                          std::chrono::milliseconds limit,
                                                          async::CancellationToken cancel, std::string_view stopped,
                                                          std::string_view failed) {
  auto flushing = socket.flush_pong(std::move(payload), limit, std::move(cancel));
  auto flushed = co_await std::move(flushing);
  if (flushed == Socket::Written::Sent) co_return std::nullopt;
  co_return std::string(flushed == Socket::Written::Cancelled ? stopped : failed);
}

async::Task<tovira::platform::Result<Socket>> connect_until(std::string url, Options options,
                                                            async::CancellationToken cancel, std::string_view stopped) {
  auto connecting = connect(std::move(url), std::move(options));
  auto connected = co_await async::select(cancel, std::move(connecting));
  if (!connected.is_done()) co_return std::unexpected(std::string(stopped));
  co_return std::move(connected.value());
}

async::Task<Event> Socket::next() {
  if (!impl_->reading) {
    impl_->reading = true;
    Impl* raw = impl_.get();
    net::post(raw->ioc, [raw] {
      if (!raw->ended) raw->read_one();
    });
  }
  auto receiving = impl_->receiver->recv();
  auto got = co_await std::move(receiving);
  if (!got) co_return Event{Event::Kind::Closed, {}};
  if (got->kind == Event::Kind::Text || got->kind == Event::Kind::Binary) impl_->reading = false;
  if (got->kind == Event::Kind::Ping || got->kind == Event::Kind::Pong) --impl_->controls;
  co_return std::move(*got);
}

namespace {

async::Task<Socket::Written> hand_over(Socket::Impl* raw, Write w, std::chrono::milliseconds limit,
                                       async::CancellationToken cancel) {
  auto [tx, rx] = async::oneshot<bool>();
  w.done = std::make_shared<async::OneshotSender<bool>>(std::move(tx));
  auto queued = std::make_shared<Write>(std::move(w));
  net::post(raw->ioc, [raw, queued] {
    if (raw->ended) return tovira::platform::discard(queued->done->send(false));
    raw->writes.push_back(std::move(*queued));
    raw->write_next();
  });
  auto waiting = rx.recv();
  auto written = co_await async::select(cancel, std::move(waiting), async::deadline_after(limit));
  if (written.is_cancelled()) co_return Socket::Written::Cancelled;
  if (!written.is_done() || !written.value() || !*written.value()) co_return Socket::Written::Failed;
  co_return Socket::Written::Sent;
}

}  // namespace

async::Task<Socket::Written> Socket::send(std::string payload, Frame frame, std::chrono::milliseconds limit,
                                          async::CancellationToken cancel) {
  Write w{frame == Frame::Binary ? Write::Kind::Binary : Write::Kind::Text, std::move(payload), nullptr};
  auto handing = hand_over(impl_.get(), std::move(w), limit, std::move(cancel));
  co_return co_await std::move(handing);
}

async::Task<Socket::Written> Socket::flush_pong(std::string payload, std::chrono::milliseconds limit,
                                                async::CancellationToken cancel) {
  Write w{Write::Kind::Pong, std::move(payload), nullptr};
  auto handing = hand_over(impl_.get(), std::move(w), limit, std::move(cancel));
  co_return co_await std::move(handing);
}

async::Task<Result<std::string>> Socket::read() {
  for (;;) {
    auto reading = next();
    Event e = co_await std::move(reading);
    if (e.kind == Event::Kind::Closed) co_return std::unexpected(std::string(kClosed));
    if (e.kind == Event::Kind::Text || e.kind == Event::Kind::Binary) co_return std::move(e.payload);
  }
}

async::Task<Result<void>> Socket::write(std::string text) {
  auto sending = send(std::move(text), Frame::Text, std::chrono::milliseconds(kConnectLimit), {});
  Written w = co_await std::move(sending);
  if (w != Written::Sent) co_return std::unexpected(std::string(kClosed));
  co_return Result<void>();
}

}  // namespace tovira_app_server::channels::socket
