#include "tests/support/fake_wecom.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tovira::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

struct Peer : std::enable_shared_from_this<Peer> {
  explicit Peer(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  std::atomic<bool> open{true};
  std::function<void(Peer&, std::string)> on_text;
  std::function<void(std::string)> on_pong;
  // The request ids of the callbacks this connection carried (the state's lock guards it).
  std::set<std::string> callbacks;

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->open = false;
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      if (self->on_text) self->on_text(*self, std::move(text));
      self->read();
    });
  }
  // One ping at a time: the tests wait for its pong before the next.
  void ping(const std::string& payload) {
    if (!open) return;
    ws.async_ping(websocket::ping_data(payload.data(), std::min<std::size_t>(payload.size(), 125)),
                  [self = shared_from_this()](beast::error_code) {});
  }
  void write(std::string text) {
    if (!open) return;
    outbox.push_back(std::move(text));
    if (outbox.size() == 1) flush();
  }
  void flush() {
    ws.text(true);
    ws.async_write(net::buffer(outbox.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->outbox.pop_front();
      if (ec) {
        self->open = false;
        return;
      }
      if (!self->outbox.empty()) self->flush();
    });
  }
};

// The service's answer to a reply under a request id it does not know on the connection.
constexpr int kInvalidReqId = 846605;

json ack(const std::string& req_id, int code) {
  return json{{"headers", {{"req_id", req_id}}}, {"errcode", code}, {"errmsg", code == 0 ? "ok" : "refused"}};
}

}  // namespace

struct FakeWecom::State {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<json> frames;
  std::vector<std::shared_ptr<Peer>> peers;
  std::shared_ptr<Peer> subscribed;
  std::size_t subscriptions = 0;
  int subscribe_errcode = 0;
  int reply_errcode = 0;
  bool answer_pings = true;
  std::string ping_before_subscribed;
  std::vector<std::string> pongs;

  void on_frame(Peer& peer, std::string text) {
    json frame = json::parse(text, nullptr, false);
    std::string cmd = frame.is_object() ? frame.value("cmd", "") : "";
    std::string req_id;
    if (frame.is_object() && frame.contains("headers") && frame["headers"].is_object())
      req_id = frame["headers"].value("req_id", "");
    std::optional<json> answer;
    {
      std::lock_guard lock(mutex);
      frames.push_back(frame);
      if (cmd == "aibot_subscribe") {
        ++subscriptions;
        answer = ack(req_id, subscribe_errcode);
        if (subscribe_errcode == 0) subscribed = peer.shared_from_this();
      } else if (cmd == "ping") {
        if (answer_pings) answer = ack(req_id, 0);
      } else if (cmd == "aibot_respond_msg") {
        // A stream answers a callback of this very connection; any other request id is
        // refused as the service refuses one it does not know.
        answer = ack(req_id, peer.callbacks.contains(req_id) ? reply_errcode : kInvalidReqId);
      } else if (cmd == "aibot_send_msg") {
        answer = ack(req_id, reply_errcode);
      }
    }
    changed.notify_all();
    std::string early;
    if (cmd == "aibot_subscribe") {
      std::lock_guard lock(mutex);
      early = ping_before_subscribed;
    }
    if (!early.empty()) peer.ping(early);
    if (answer) peer.write(answer->dump());
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto peer = std::make_shared<Peer>(std::move(socket));
      peer->on_text = [this](Peer& p, std::string text) { on_frame(p, std::move(text)); };
      peer->on_pong = [this](std::string payload) {
        {
          std::lock_guard lock(mutex);
          pongs.push_back(std::move(payload));
        }
        changed.notify_all();
      };
      peer->ws.control_callback([raw = peer.get()](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong && raw->on_pong) raw->on_pong(std::string(payload));
      });
      peer->ws.async_accept([this, peer](beast::error_code ec2) {
        if (ec2) return;
        {
          std::lock_guard lock(mutex);
          peers.push_back(peer);
        }
        changed.notify_all();
        peer->read();
      });
      accept();
    });
  }

  bool wait(std::chrono::milliseconds limit, const std::function<bool()>& done) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

FakeWecom::FakeWecom() : state_(std::make_shared<State>()) {
  tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(at.protocol());
  state_->acceptor.set_option(net::socket_base::reuse_address(true));
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  state_->accept();
  state_->thread = std::thread([s = state_.get()] { s->ioc.run(); });
}

FakeWecom::~FakeWecom() {
  net::post(state_->ioc, [s = state_.get()] {
    s->acceptor.close();
    for (auto& p : s->peers) beast::get_lowest_layer(p->ws).close();
    s->ioc.stop();
  });
  state_->thread.join();
}

std::string FakeWecom::endpoint() const {
  return "ws://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

void FakeWecom::set_subscribe_errcode(int code) {
  std::lock_guard lock(state_->mutex);
  state_->subscribe_errcode = code;
}
void FakeWecom::set_reply_errcode(int code) {
  std::lock_guard lock(state_->mutex);
  state_->reply_errcode = code;
}
void FakeWecom::set_answer_pings(bool answer) {
  std::lock_guard lock(state_->mutex);
  state_->answer_pings = answer;
}

std::vector<json> FakeWecom::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::vector<json> FakeWecom::replies() const {
  std::vector<json> out;
  for (auto& f : frames())
    if (f.is_object() && f.value("cmd", "") == "aibot_respond_msg") out.push_back(f);
  return out;
}

std::size_t FakeWecom::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->peers.size();
}

std::size_t FakeWecom::subscriptions() const {
  std::lock_guard lock(state_->mutex);
  return state_->subscriptions;
}

bool FakeWecom::wait_subscriptions(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->subscriptions >= n; });
}

bool FakeWecom::wait_replies(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] {
    std::size_t count = 0;
    for (auto& f : state_->frames)
      if (f.is_object() && f.value("cmd", "") == "aibot_respond_msg") ++count;
    return count >= n;
  });
}

bool FakeWecom::wait_finished(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] {
    std::size_t count = 0;
    for (auto& f : state_->frames)
      if (f.is_object() && f.value("cmd", "") == "aibot_respond_msg" && f["body"]["stream"].value("finish", false))
        ++count;
    return count >= n;
  });
}

void FakeWecom::send(std::string text) {
  net::post(state_->ioc, [s = state_.get(), text = std::move(text)]() mutable {
    if (!s->subscribed) return;
    json frame = json::parse(text, nullptr, false);
    if (frame.is_object() && frame.value("cmd", "") == "aibot_msg_callback" && frame["headers"].is_object()) {
      std::lock_guard lock(s->mutex);
      s->subscribed->callbacks.insert(frame["headers"].value("req_id", ""));
    }
    s->subscribed->write(std::move(text));
  });
}

std::vector<json> FakeWecom::pushes() const {
  std::vector<json> out;
  for (auto& f : frames())
    if (f.is_object() && f.value("cmd", "") == "aibot_send_msg") out.push_back(f);
  return out;
}

bool FakeWecom::subscribed() const {
  std::lock_guard lock(state_->mutex);
  return state_->subscribed != nullptr && state_->subscribed->open;
}

void FakeWecom::set_ping_before_subscribed(std::string payload) {
  std::lock_guard lock(state_->mutex);
  state_->ping_before_subscribed = std::move(payload);
}

void FakeWecom::ping(std::string payload) {
  net::post(state_->ioc, [s = state_.get(), payload = std::move(payload)] {
    if (s->subscribed) s->subscribed->ping(payload);
  });
}

std::vector<std::string> FakeWecom::pongs() const {
  std::lock_guard lock(state_->mutex);
  return state_->pongs;
}

bool FakeWecom::wait_pongs(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->pongs.size() >= n; });
}

void FakeWecom::drop() {
  net::post(state_->ioc, [s = state_.get()] {
    if (!s->subscribed) return;
    beast::get_lowest_layer(s->subscribed->ws).close();
    s->subscribed->open = false;
    s->subscribed.reset();
  });
}

std::string FakeWecom::text_callback(const std::string& req_id, const std::string& msgid, const std::string& user,
                                     const std::string& text, const std::string& chat) {
  json body = {{"msgid", msgid},
               {"aibotid", "bot-1"},
               {"chattype", chat.empty() ? "single" : "group"},
               {"from", {{"userid", user}}},
               {"msgtype", "text"},
               {"text", {{"content", text}}}};
  if (!chat.empty()) body["chatid"] = chat;
  return json{{"cmd", "aibot_msg_callback"}, {"headers", {{"req_id", req_id}}}, {"body", body}}.dump();
}

}  // namespace tovira::testing
