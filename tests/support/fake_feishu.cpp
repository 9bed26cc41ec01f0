/*
 * Plays the Feishu open platform with two servers: `http` answers the token, bot info, endpoint
 * and reply calls, while Ws accepts WebSocket connections on a port and thread of its own. Socket
 * messages are FeishuFrame values, turned to and from protobuf wire bytes by the small helpers at
 * the top. Accepting, reading and the posted writes run on the Ws thread, and the lists a test
 * reads from it are guarded by the Ws mutex. Events go to the newest open connection; replies() is
 * worked out afterwards from the recorded HTTP requests.
 */
#include "tests/support/fake_feishu.hpp"

#include <set>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace tovira::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
// The loop tests at its end so that 0 still writes one byte.
void varint(std::string& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(char(v ? b | 0x80 : b));
  } while (v);
}
// A length-delimited field: the tag is the number shifted by three plus wire type 2, so field 5
// starts with 42.
void field(std::string& out, int number, const std::string& bytes) {
  varint(out, uint64_t(number) << 3 | 2);
  varint(out, bytes.size());
  out += bytes;
}

// A reading position over a string it refers to but does not own, so the string must outlive it.
// `i` never passes s.size(), which bytes() relies on.
struct In {
  const std::string& s;
  std::size_t i = 0;
  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    // Ten bytes at most, enough for 64 bits. A value that is cut short or runs longer gives
    // nullopt.
    for (int shift = 0; shift < 70 && i < s.size(); shift += 7) {
      auto b = uint8_t(s[i++]);
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }
  std::optional<std::string> bytes() {
    auto n = varint();
    // Compared with what is left, since i + *n could wrap around for a huge length.
    if (!n || *n > s.size() - i) return std::nullopt;
    std::string out = s.substr(i, *n);
    i += *n;
    return out;
  }
};

}  // namespace

// Fields 1 to 4 are written even when zero. A missing payload is left out while an empty one is
// written with length 0, so decode() can tell the two apart.
std::string FeishuFrame::encode() const {
  std::string out;
  varint(out, 1 << 3);
  varint(out, seq_id);
  varint(out, 2 << 3);
  varint(out, log_id);
  varint(out, 3 << 3);
  varint(out, uint64_t(service));
  varint(out, 4 << 3);
  varint(out, uint64_t(method));
  for (const auto& [k, v] : headers) {
    std::string h;
    field(h, 1, k);
    field(h, 2, v);
    field(out, 5, h);
  }
  if (payload) field(out, 8, *payload);
  return out;
}

// Fields may come in any order and unknown numbers are skipped, but a cut-off field or a wire type
// other than 0 and 2 rejects the whole frame. Empty input gives a frame with its default members.
std::optional<FeishuFrame> FeishuFrame::decode(const std::string& bytes) {
  FeishuFrame f;
  In in{bytes};
  while (in.i < bytes.size()) {
    auto tag = in.varint();
    if (!tag) return std::nullopt;
    int number = int(*tag >> 3), type = int(*tag & 7);
    if (type == 0) {
      auto v = in.varint();
      if (!v) return std::nullopt;
      if (number == 1) f.seq_id = *v;
      if (number == 2) f.log_id = *v;
      if (number == 3) f.service = int64_t(*v);
      if (number == 4) f.method = int64_t(*v);
    } else if (type == 2) {
      auto b = in.bytes();
      if (!b) return std::nullopt;
      if (number == 5) {
        In h{*b};
        std::string key, value;
        while (h.i < b->size()) {
          // The wire type is not looked at here: a header's fields are read as bytes, number 1 as
          // the key and any other number as the value.
          auto t = h.varint();
          auto part = h.bytes();
          if (!t || !part) return std::nullopt;
          ((*t >> 3) == 1 ? key : value) = *part;
        }
        f.headers.emplace_back(key, value);
      } else if (number == 8) {
        f.payload = *b;
      }
    } else {
      return std::nullopt;
    }
  }
  return f;
}

std::optional<std::string> FeishuFrame::header(const std::string& key) const {
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

struct FakeFeishu::Ws {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  mutable std::mutex mutex;
  // Live connections in order of arrival, the newest last. Dead ones move to the front and stay,
  // so the size is the number of connections ever opened.
  std::vector<std::shared_ptr<websocket::stream<beast::tcp_stream>>> sockets;
  std::size_t open = 0;  // sockets still being read
  // An empty entry stands for a message that did not decode.
  std::vector<std::optional<FeishuFrame>> frames;
  std::vector<std::string> pongs;
  std::atomic<uint64_t> seq{0};

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(s));
      ws->async_accept([this, ws](beast::error_code ec2) {
        if (ec2) return;
        // Frames are raw bytes, and a text message would have to be valid UTF-8.
        ws->binary(true);
        // Captures `this` and not `ws`: a stream holding a shared pointer to itself would never be
        // freed.
        ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
          if (kind != websocket::frame_type::pong) return;
          std::lock_guard lock(mutex);
          pongs.emplace_back(payload);
        });
        {
          std::lock_guard lock(mutex);
          sockets.push_back(ws);
          ++open;
        }
        read(ws, std::make_shared<beast::flat_buffer>());
      });
      // Asks for the next client without waiting for this one's handshake. An accept error ends
      // the chain.
      accept();
    });
  }
  // The handler keeps the stream and buffer alive and starts the next read itself, so a socket has
  // one read pending at a time.
  void read(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws, std::shared_ptr<beast::flat_buffer> buffer) {
    ws->async_read(*buffer, [this, ws, buffer](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(mutex);
        --open;
        // The newest connection is the one events go to: a dead one gives way to the one before.
        std::erase(sockets, ws);
        // With A and B open, the loss of B leaves the order B, A: newest() returns A and
        // connections() still says 2.
        sockets.insert(sockets.begin(), ws);
        return;
      }
      std::string bytes = beast::buffers_to_string(buffer->data());
      buffer->consume(buffer->size());
      {
        std::lock_guard lock(mutex);
        frames.push_back(FeishuFrame::decode(bytes));
      }
      read(ws, buffer);
    });
  }
  std::shared_ptr<websocket::stream<beast::tcp_stream>> newest() {
    std::lock_guard lock(mutex);
    return sockets.empty() ? nullptr : sockets.back();
  }
};

FakeFeishu::FakeFeishu() : ws_(std::make_shared<Ws>()) {
  http.route("POST", "/open-apis/auth/v3/tenant_access_token/internal", [this](const RecordedRequest&) {
    if (token_status != 200) return Reply::json(token_status, "{}");
    return Reply::json(200, R"({"code":0,"msg":"ok","tenant_access_token":"t-token","expire":7200})");
  });
  http.route("GET", "/open-apis/bot/v3/info", [](const RecordedRequest& r) {
    // A refusal comes as HTTP 200 with a non-zero code, so a client has to look at `code` and not
    // at the status alone.
    if (r.header("authorization") != "Bearer t-token") return Reply::json(200, R"({"code":99991663})");
    return Reply::json(200, R"({"code":0,"msg":"ok","bot":{"open_id":"ou_bot","app_name":"bot"}})");
  });
  // The URL in this answer is fixed and does not lead to the local socket, whose address
  // socket_url() gives.
  http.route("POST", "/callback/ws/endpoint", [](const RecordedRequest&) {
    return Reply::json(
        200,
        R"({"code":0,"msg":"ok","data":{"URL":"wss://msg-frontier.feishu.cn/ws/v2?device_id=1&service_id=7","ClientConfig":{"PingInterval":120,"ReconnectCount":-1}}})");
  });
  http.route_if([](const RecordedRequest& r) { return r.method == "POST" && r.path.ends_with("/reply"); },
                [this](const RecordedRequest& r) {
                  if (r.header("authorization") != "Bearer t-token") return Reply::json(200, R"({"code":99991663})");
                  return Reply::json(200, R"({"code":)" + std::to_string(reply_code.load()) + R"(,"data":{}})");
                });
  // Called before the thread starts, since run() returns at once when it has no work.
  ws_->accept();
  ws_->thread = std::thread([ws = ws_] { ws->ioc.run(); });
}

FakeFeishu::~FakeFeishu() {
  // Posted because the server's thread uses the acceptor and the sockets. That thread alone
  // changes `sockets`, so the loop takes no lock. stop() then lets run() return and the join
  // finish.
  net::post(ws_->ioc, [ws = ws_] {
    ws->acceptor.close();
    for (auto& s : ws->sockets) beast::get_lowest_layer(*s).close();
    ws->ioc.stop();
  });
  ws_->thread.join();
}

std::string FakeFeishu::socket_url() const {
  return "ws://127.0.0.1:" + std::to_string(ws_->acceptor.local_endpoint().port()) + "/ws/v2";
}

bool FakeFeishu::connected() const {
  std::lock_guard lock(ws_->mutex);
  return ws_->open > 0;
}

std::size_t FakeFeishu::connections() const {
  std::lock_guard lock(ws_->mutex);
  return ws_->sockets.size();
}

bool FakeFeishu::wait_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (connections() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look, for a connection that came during the last sleep or a timeout of zero.
  return connections() >= n;
}

std::vector<std::optional<FeishuFrame>> FakeFeishu::received() const {
  std::lock_guard lock(ws_->mutex);
  return ws_->frames;
}

void FakeFeishu::send(std::string bytes) {
  // The connection is picked now, not when the write runs. With none the bytes are dropped, and a
  // failed write is not reported.
  auto ws = ws_->newest();
  if (!ws) return;
  auto message = std::make_shared<std::string>(std::move(bytes));
  // Written whole on the server's thread, one after the other: a WebSocket takes one write
  // at a time.
  net::post(ws_->ioc, [ws, message] {
    beast::error_code ec;
    ws->write(net::buffer(*message), ec);
  });
}

void FakeFeishu::send_event(const std::string& payload, const std::string& message_id) {
  FeishuFrame f;
  f.seq_id = ++ws_->seq;
  // The same number as service_id in the URL of the endpoint answer.
  f.service = 7;
  f.method = 1;
  f.headers = {{"type", "event"}, {"message_id", message_id}, {"sum", "1"}, {"seq", "0"}, {"trace_id", "tr"}};
  f.payload = payload;
  send(f.encode());
}

void FakeFeishu::ping(std::string payload) {
  auto ws = ws_->newest();
  if (!ws) return;
  // On the server's thread, in line with the writes of send().
  net::post(ws_->ioc, [ws, payload = std::move(payload)] {
    beast::error_code ec;
    // A WebSocket control frame carries at most 125 bytes; the rest of a longer payload is cut
    // off.
    ws->ping(websocket::ping_data(payload.data(), std::min<std::size_t>(payload.size(), 125)), ec);
  });
}

std::vector<std::string> FakeFeishu::pongs() const {
  std::lock_guard lock(ws_->mutex);
  return ws_->pongs;
}

void FakeFeishu::drop() {
  auto ws = ws_->newest();
  if (!ws) return;
  // Closes without a close message. The pending read then fails and lowers `open`, so connected()
  // may lag behind this call.
  net::post(ws_->ioc, [ws] { beast::get_lowest_layer(*ws).close(); });
}

// The event id follows from the message id: "m1" sent twice has "ev-m1" both times. `content` is
// JSON inside a string, and ordered_json keeps the keys as written here.
std::string FakeFeishu::text_event(const std::string& message_id, const std::string& chat_id, const std::string& text,
                                   const std::string& chat_type) {
  nlohmann::json content = {{"text", text}};
  nlohmann::ordered_json event = {
      {"schema", "2.0"},
      {"header", {{"event_id", "ev-" + message_id}, {"event_type", "im.message.receive_v1"}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}, {"sender_type", "user"}}},
        {"message",
         {{"message_id", message_id},
          {"chat_id", chat_id},
          {"chat_type", chat_type},
          {"message_type", "text"},
          {"content", content.dump()}}}}}};
  return event.dump();
}

std::string FakeFeishu::group_event(const std::string& message_id, const std::string& chat_id,
                                    const std::string& sender, const std::string& text) {
  // The mention stands in the text as a key: "hi" becomes "@_user_1 hi", and `mentions` ties that
  // key to ou_bot, the open_id the bot info route gives.
  nlohmann::json content = {{"text", "@_user_1 " + text}};
  nlohmann::ordered_json event = {
      {"schema", "2.0"},
      {"header", {{"event_id", "ev-" + message_id}, {"event_type", "im.message.receive_v1"}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", sender}}}, {"sender_type", "user"}}},
        {"message",
         {{"message_id", message_id},
          {"chat_id", chat_id},
          {"chat_type", "group"},
          {"message_type", "text"},
          {"content", content.dump()},
          {"mentions", nlohmann::json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}}})}}}}}};
  return event.dump();
}

// Built from the requests and not from the answers, so a reply that was answered with an error
// code is listed too.
std::vector<std::pair<std::string, std::string>> FakeFeishu::replies() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> uuids;
  for (const auto& r : http.requests()) {
    if (!r.path.ends_with("/reply")) continue;
    // 6 is the length of "/reply": a path ending in "/om_1/reply" loses it, and the part after the
    // last slash, om_1, is the message id.
    std::string id = r.path.substr(0, r.path.size() - 6);
    id = id.substr(id.rfind('/') + 1);
    // Parsed without exceptions, so a body that is not JSON is listed with an empty text. It is
    // not const because [] adds a null for a missing key.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    // The open platform keeps one reply per uuid: a repeated request shows nothing more.
    if (body.is_object() && body["uuid"].is_string() && !uuids.insert(body["uuid"].get<std::string>()).second) continue;
    std::string text;
    if (body.is_object() && body["content"].is_string()) {
      auto content = nlohmann::json::parse(body["content"].get<std::string>(), nullptr, false);
      if (content.is_object()) text = content.value("text", "");
    }
    out.emplace_back(id, text);
  }
  return out;
}

// Counts repeats with the same uuid too, unlike replies().
std::size_t FakeFeishu::reply_requests() const {
  std::size_t n = 0;
  for (const auto& r : http.requests()) n += r.path.ends_with("/reply") ? 1 : 0;
  return n;
}

std::size_t FakeFeishu::token_requests() const {
  std::size_t n = 0;
  for (const auto& r : http.requests())
    if (r.path == "/open-apis/auth/v3/tenant_access_token/internal") ++n;
  return n;
}

}  // namespace tovira::testing
