/*
 * Serves plain HTTP and WebSocket upgrades from one loopback port, with Boost.Asio coroutines on a
 * single background thread. accept() starts a session() per socket; a session answers gateway and
 * webhook posts, and once an upgrade's ticket is admitted it turns into stream(), which records
 * what the client sends until the connection ends. Test threads share State with that thread:
 * recorded calls and settings sit under its mutex, and a condition variable wakes the wait_
 * methods. The WebSocket itself belongs to the I/O thread, so send(), control() and drop() post
 * their work there.
 */
#include "tests/support/fake_dingtalk.hpp"

#include <atomic>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tovira::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

// Destroyed only after the I/O thread is joined, which is why the thread and posted handlers get
// by with a raw pointer to it. `ioc` comes first so that the acceptor, which refers to it, is
// destroyed before it.
struct FakeDingtalk::State {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string endpoint = "ws://wss-open.dingtalk.test:{port}/connect?a=1&ticket=old&b=2";
  int gateway_status = 0;
  std::string gateway_body;
  int webhook_status = 200;
  std::string webhook_body = R"({"errcode":0,"errmsg":"ok"})";
  std::vector<Request> gateway_calls, webhook_calls;
  std::vector<std::string> tickets;  // issued, not yet used
  std::vector<std::string> connections, acks;
  std::uint64_t issued = 0;
  std::shared_ptr<Ws> current;    // touched on the I/O thread only
  std::atomic<bool> live{false};  // whether `current` holds a connection
  bool hold_upgrades = false;
  bool flood_pings = false;
  std::vector<std::string> pongs;

  // Changes shared state under the lock, then wakes the waiters with the lock already released.
  // `f` must not call note() or lock `mutex` itself, as the mutex is not recursive.
  template <typename F>
  void note(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  // `p` runs with `mutex` held, so it may read the recorded vectors directly. It is checked before
  // the first sleep and again at the limit: a condition that already holds returns true at once.
  template <typename P>
  bool wait(std::chrono::milliseconds limit, P p) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, p);
  }

  // The call is recorded before the answer is chosen, so one that gets a set error status still
  // counts, but only the normal branch issues a ticket.
  http::response<http::string_body> gateway(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    std::lock_guard lock(mutex);
    std::string accept(req[http::field::accept]);
    gateway_calls.push_back({std::string(req.target()), req.body(), accept});
    if (gateway_status != 0) {
      res.result(static_cast<unsigned>(gateway_status));
      res.body() = gateway_body;
    } else {
      std::string ticket = "ticket-" + std::to_string(++issued);
      tickets.push_back(ticket);
      std::string where = endpoint;
      // 6 is the length of "{port}". Only the first occurrence is replaced, and an endpoint
      // without it is handed out as it stands.
      if (auto at = where.find("{port}"); at != std::string::npos) where.replace(at, 6, std::to_string(port));
      if (accept.find("application/json") == std::string::npos) {
        // As DingTalk's SDK warns: a request that does not ask for JSON is answered in XML.
        res.set(http::field::content_type, "application/xml");
        res.body() = "<OpenConnectionResponse><endpoint>" + where + "</endpoint><ticket>" + ticket +
                     "</ticket></OpenConnectionResponse>";
      } else {
        res.body() = nlohmann::json{{"endpoint", where}, {"ticket", ticket}}.dump();
      }
    }
    changed.notify_all();
    return res;
  }

  // The call is recorded before the answer is written, so wait_webhook_calls() can return before
  // the client has its reply.
  http::response<http::string_body> reply(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    std::lock_guard lock(mutex);
    webhook_calls.push_back({std::string(req.target()), req.body(), std::string(req[http::field::accept])});
    res.result(static_cast<unsigned>(webhook_status));
    res.body() = webhook_body;
    changed.notify_all();
    return res;
  }

  // The ticket of an upgrade's query, admitted once.
  std::optional<std::string> admit(std::string_view target) {
    auto q = target.find('?');
    std::string query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    std::lock_guard lock(mutex);
    // The ticket has to end the query: "a=1&b=2&ticket=ticket-1" is admitted, while
    // "ticket=ticket-1&b=2" is refused. Erasing it makes a second upgrade with the same ticket
    // fail.
    for (auto it = tickets.begin(); it != tickets.end(); ++it) {
      if (query.ends_with("ticket=" + *it)) {
        tickets.erase(it);
        return query;
      }
    }
    return std::nullopt;
  }

  net::awaitable<void> stream(std::shared_ptr<Ws> ws, std::string query) {
    // Counted only once frames can go down it.
    current = ws;
    // Set before the connection is recorded, so that a test released by wait_connections() does
    // not find the flag still waiting to be raised.
    live = true;
    bool flood = false;
    // The flood setting is read once, as the connection is recorded, and stays fixed for that
    // connection.
    note([&] {
      connections.push_back(std::move(query));
      flood = flood_pings;
    });
    if (flood) {
      // A small receive buffer, so the client's unread pongs fill the connection soon.
      beast::error_code ignored;
      beast::get_lowest_layer(*ws).socket().set_option(net::socket_base::receive_buffer_size(4096), ignored);
      // Nothing reads in this branch, so neither acks nor pongs are recorded. Once the client's
      // side takes no more data, async_ping stays pending and suspends only this coroutine; the
      // loop ends when a write fails.
      for (;;) {
        beast::error_code ec;
        co_await ws->async_ping(websocket::ping_data("heartbeat"), net::redirect_error(net::use_awaitable, ec));
        if (ec) break;
      }
      if (current == ws) {
        current.reset();
        live = false;
      }
      co_return;
    }
    // Beast calls this from within a read, so pongs surface only while the loop below is reading.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) note([&] { pongs.emplace_back(payload); });
    });
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      co_await ws->async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer; without this the next message would arrive with the old
      // one in front.
      buffer.consume(buffer.size());
      note([&] { acks.push_back(std::move(text)); });
    }
    // A newer connection may have taken over. If A is followed by B, the end of A finds B in
    // `current` and changes nothing, so connected() stays true.
    if (current == ws) {
      current.reset();
      live = false;
    }
  }

  // Serves one socket for as long as the client keeps it alive. `buffer` lives outside the loop
  // because a read can take in bytes of the following request, which the next round needs.
  net::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      co_await http::async_read(stream, buffer, req, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      if (websocket::is_upgrade(req)) {
        // The ticket is spent here, before the handshake, so a held or failed upgrade uses it up
        // as well.
        auto query = admit(req.target());
        if (!query) {
          http::response<http::string_body> res{http::status::forbidden, req.version()};
          res.prepare_payload();
          co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
          co_return;
        }
        bool hold = false;
        note([&] { hold = hold_upgrades; });
        if (hold) {
          char byte = 0;
          // Completes when the client closes or sends another byte; returning then destroys the
          // socket, which closes it.
          co_await stream.socket().async_read_some(net::buffer(&byte, 1), net::redirect_error(net::use_awaitable, ec));
          co_return;
        }
        auto ws = std::make_shared<Ws>(std::move(stream));
        co_await ws->async_accept(req, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
        // `this->` is needed, as the local `stream` hides the method of that name.
        co_await this->stream(ws, std::move(*query));
        co_return;
      }
      http::response<http::string_body> res;
      if (req.method() == http::verb::post && req.target() == "/v1.0/gateway/connections/open") {
        res = gateway(req);
      } else if (req.method() == http::verb::post && req.target().starts_with("/robot/sendBySession")) {
        res = reply(req);
      } else {
        res = http::response<http::string_body>{http::status::not_found, req.version()};
      }
      res.keep_alive(req.keep_alive());
      // Sets the Content-Length, by which the client can tell where the answer ends on a
      // connection that stays open.
      res.prepare_payload();
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  net::awaitable<void> accept() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      net::co_spawn(ioc, session(std::move(socket)), net::detached);
    }
  }
};

FakeDingtalk::FakeDingtalk() : state_(std::make_shared<State>()) {
  // Port 0 lets the system pick a free port; the real number is known only after bind().
  tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(at.protocol());
  state_->acceptor.set_option(net::socket_base::reuse_address(true));
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Queued before the thread starts: run() returns as soon as it has no work, and nothing would be
  // served.
  net::co_spawn(state_->ioc, state_->accept(), net::detached);
  State* raw = state_.get();
  state_->thread = std::thread([raw] { raw->ioc.run(); });
}

FakeDingtalk::~FakeDingtalk() {
  // Makes run() return without finishing open sessions. The join has to follow before state_ goes,
  // because the thread uses it and because destroying a joinable std::thread terminates the
  // program.
  state_->ioc.stop();
  state_->thread.join();
}

std::uint16_t FakeDingtalk::port() const { return state_->port; }
std::string FakeDingtalk::api_base() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string FakeDingtalk::webhook(const std::string& session) const {
  return api_base() + "/robot/sendBySession?session=" + session;
}

void FakeDingtalk::set_endpoint(std::string endpoint) {
  state_->note([&] { state_->endpoint = std::move(endpoint); });
}
void FakeDingtalk::set_gateway_reply(int status, std::string body) {
  state_->note([&] {
    state_->gateway_status = status;
    state_->gateway_body = std::move(body);
  });
}
void FakeDingtalk::set_webhook_reply(int status, std::string body) {
  state_->note([&] {
    state_->webhook_status = status;
    state_->webhook_body = std::move(body);
  });
}

bool FakeDingtalk::connected() const { return state_->live.load(); }

// The copy is made before the lock is released, so later calls do not change the caller's vector.
std::vector<FakeDingtalk::Request> FakeDingtalk::gateway_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->gateway_calls;
}
std::vector<FakeDingtalk::Request> FakeDingtalk::webhook_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->webhook_calls;
}
std::vector<std::string> FakeDingtalk::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}
std::vector<std::string> FakeDingtalk::acks() const {
  std::lock_guard lock(state_->mutex);
  return state_->acks;
}

// Counts since construction, closed connections included: after one earlier connection, waiting
// for the next takes n = 2.
bool FakeDingtalk::wait_connections(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->connections.size() >= n; });
}
bool FakeDingtalk::wait_acks(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->acks.size() >= n; });
}
bool FakeDingtalk::wait_webhook_calls(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->webhook_calls.size() >= n; });
}

void FakeDingtalk::send(std::string frame) {
  State* raw = state_.get();
  // Shared, because async_write does not copy the text; the completion handler keeps it alive
  // until the write ends.
  auto text = std::make_shared<std::string>(std::move(frame));
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  net::post(raw->ioc, [raw, text, &done, &done_mutex, &done_cv] {
    auto finish = [&] {
      std::lock_guard lock(done_mutex);
      done = true;
      done_cv.notify_all();
    };
    // With no connection the frame is dropped and the caller released at once.
    if (!raw->current) return finish();
    raw->current->text(true);
    // The fake writes while its read waits; Beast allows one of each at a time.
    raw->current->async_write(net::buffer(*text), [text, finish](beast::error_code, std::size_t) { finish(); });
  });
  std::unique_lock lock(done_mutex);
  done_cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; });
}

void FakeDingtalk::set_hold_upgrades(bool hold) {
  state_->note([&] { state_->hold_upgrades = hold; });
}
void FakeDingtalk::set_flood_pings(bool flood) {
  state_->note([&] { state_->flood_pings = flood; });
}

void FakeDingtalk::control(bool pong, std::string payload) {
  State* raw = state_.get();
  // Shared with the handlers, so a completion that comes after the wait below has given up still
  // finds a live promise.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  net::post(raw->ioc, [raw, pong, done, payload = std::move(payload)] {
    if (!raw->current) return done->set_value();
    // A WebSocket control frame carries at most 125 bytes, so a payload of 200 is cut to its first
    // 125.
    websocket::ping_data data(payload.data(), std::min<std::size_t>(payload.size(), 125));
    auto ws = raw->current;
    // Holding `ws` keeps the stream alive until the write completes, even if stream() clears
    // `current` meanwhile. A failed write counts as done too.
    auto then = [ws, done](beast::error_code) { done->set_value(); };
    if (pong)
      ws->async_pong(data, then);
    else
      ws->async_ping(data, then);
  });
  finished.wait_for(std::chrono::seconds(5));
}

std::vector<std::string> FakeDingtalk::pongs() const {
  std::lock_guard lock(state_->mutex);
  return state_->pongs;
}
bool FakeDingtalk::wait_pongs(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->pongs.size() >= n; });
}

void FakeDingtalk::drop() {
  State* raw = state_.get();
  // Not waited for: the pending operation of stream() fails after the close and clears `live`, so
  // connected() can stay true for a moment after drop() returns.
  net::post(raw->ioc, [raw] {
    if (raw->current) beast::get_lowest_layer(*raw->current).socket().close();
  });
}

// `data` travels as a string that holds JSON, so a client parses twice: {"a":1} goes out as
// "{\"a\":1}".
std::string FakeDingtalk::callback_frame(const std::string& message_id, const nlohmann::json& data) {
  nlohmann::json frame = {{"specVersion", "1.0"},
                          {"type", "CALLBACK"},
                          {"headers",
                           {{"appId", "app"},
                            {"connectionId", "conn"},
                            {"contentType", "application/json"},
                            {"messageId", message_id},
                            {"time", "1700000000000"},
                            {"topic", "/v1.0/im/bot/messages/get"}}},
                          {"data", data.dump()}};
  return frame.dump();
}

// Starts from the one-to-one message and overwrites what differs: conversationType goes from "1"
// to "2", and `sender` serves as both id and nickname.
nlohmann::json FakeDingtalk::group_callback(const std::string& msg_id, const std::string& chat,
                                            const std::string& sender, const std::string& text,
                                            const std::string& webhook) {
  nlohmann::json data = text_callback(msg_id, chat, text, webhook);
  data["conversationType"] = "2";
  data["conversationTitle"] = "Team";
  data["senderId"] = sender;
  data["senderNick"] = sender;
  data["isInAtList"] = true;
  return data;
}

nlohmann::json FakeDingtalk::text_callback(const std::string& msg_id, const std::string& chat, const std::string& text,
                                           const std::string& webhook) {
  // nlohmann::json turns a list of pairs that start with a string into an object. The double
  // braces in "text" matter: {"content", text} alone would become an array of two strings.
  return {{"msgId", msg_id},
          {"msgtype", "text"},
          {"conversationId", chat},
          {"conversationType", "1"},
          {"senderId", "sender-1"},
          {"senderNick", "Alice"},
          {"isInAtList", false},
          {"sessionWebhook", webhook},
          {"sessionWebhookExpiredTime", 0},
          {"text", {{"content", text}}}};
}

}  // namespace tovira::testing
