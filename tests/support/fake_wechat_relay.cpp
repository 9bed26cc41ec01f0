#include "tests/support/fake_wechat_relay.hpp"

#include <set>
#include <thread>

namespace tovira::testing {

namespace {

Reply refused() { return Reply::json(200, R"({"ret":-14,"errcode":-14,"errmsg":"session timeout"})"); }

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace

FakeWeChatRelay::FakeWeChatRelay() {
  server_.fallback([this](const RecordedRequest& request) { return handle(request); });
}

void FakeWeChatRelay::set_bot_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void FakeWeChatRelay::set_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

void FakeWeChatRelay::set_batch_size(std::size_t n) {
  std::lock_guard lock(mutex_);
  batch_size_ = n;
}

void FakeWeChatRelay::set_qrcode(std::string qrcode, std::string image_content) {
  std::lock_guard lock(mutex_);
  qrcode_ = std::move(qrcode);
  image_content_ = std::move(image_content);
}

void FakeWeChatRelay::push_status(Json reply) {
  std::lock_guard lock(mutex_);
  statuses_.push_back(std::move(reply));
}

void FakeWeChatRelay::push_message(Json message) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(message));
}

FakeWeChatRelay::Json FakeWeChatRelay::text_message(const std::string& from, const std::string& text,
                                                    const std::string& id) {
  return Json{{"message_id", id},
              {"from_user_id", from},
              {"to_user_id", "bot@im.bot"},
              {"message_type", 1},
              {"context_token", "ctx-" + id},
              {"item_list", Json::array({Json{{"type", 1}, {"text_item", {{"text", text}}}}})}};
}

void FakeWeChatRelay::script(const std::string& method, Reply reply) {
  std::lock_guard lock(mutex_);
  scripted_[method].push_back(std::move(reply));
}

std::vector<FakeWeChatRelay::Json> FakeWeChatRelay::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<FakeWeChatRelay::Json> FakeWeChatRelay::shown() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  std::set<std::string> ids;
  for (const auto& m : sent_) {
    std::string id = m.value("client_id", "");
    if (!id.empty() && !ids.insert(id).second) continue;
    out.push_back(m);
  }
  return out;
}

std::vector<FakeWeChatRelay::Json> FakeWeChatRelay::typing() const {
  std::lock_guard lock(mutex_);
  return typing_;
}

std::optional<std::chrono::steady_clock::time_point> FakeWeChatRelay::handed_over() const {
  std::lock_guard lock(mutex_);
  return handed_at_;
}

std::vector<std::string> FakeWeChatRelay::cursors() const {
  std::lock_guard lock(mutex_);
  return cursors_;
}

bool FakeWeChatRelay::wait_for_sent(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return sent().size() >= count; }, timeout);
}

bool FakeWeChatRelay::wait_for_polls(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return cursors().size() >= count; }, timeout);
}

Reply FakeWeChatRelay::updates(const Json& body) {
  std::string cursor = body.value("get_updates_buf", "");
  cursors_.push_back(cursor);
  std::size_t position = 0;
  if (cursor.starts_with("cur-")) position = std::stoul(cursor.substr(4));
  // The messages after the cursor's position (the caller holds the lock).
  auto batch = [this, position]() {
    Json msgs = Json::array();
    std::size_t next = position;
    while (next < log_.size() && msgs.size() < batch_size_) msgs.push_back(log_[next++]);
    if (next > handed_) {
      handed_ = next;
      handed_at_ = std::chrono::steady_clock::now();
    }
    Json reply{{"ret", 0}, {"msgs", msgs}, {"get_updates_buf", "cur-" + std::to_string(next)}};
    return std::pair{msgs.empty(), Reply::json(200, reply.dump())};
  };
  auto [empty, out] = batch();
  if (empty) {
    // A long poll answers as soon as a message comes, or empty once the hold is over.
    out.head_delay = hold_;
    out.wake = [this, batch]() -> std::optional<Reply> {
      std::lock_guard lock(mutex_);
      auto [still, reply] = batch();
      if (still) return std::nullopt;
      return reply;
    };
  }
  return out;
}

Reply FakeWeChatRelay::handle(const RecordedRequest& request) {
  constexpr std::string_view prefix = "/ilink/bot/";
  if (!request.path.starts_with(prefix)) return Reply::text(404, "no route");
  std::string method = request.path.substr(prefix.size());
  std::lock_guard lock(mutex_);
  if (auto it = scripted_.find(method); it != scripted_.end() && !it->second.empty()) {
    Reply reply = std::move(it->second.front());
    it->second.pop_front();
    if (method == "getupdates") cursors_.push_back("(scripted)");
    return reply;
  }
  if (request.method == "GET" && method == "get_bot_qrcode") {
    if (request.query != "bot_type=3") return Reply::text(400, "bot_type");
    return Reply::json(200, Json{{"qrcode", qrcode_}, {"qrcode_img_content", image_content_}}.dump());
  }
  if (request.method == "GET" && method == "get_qrcode_status") {
    if (request.query != "qrcode=" + qrcode_) return Reply::json(200, R"({"status":"expired"})");
    if (statuses_.empty()) return Reply::json(200, R"({"status":"wait"})");
    Json status = statuses_.front();
    if (statuses_.size() > 1) statuses_.pop_front();
    return Reply::json(200, status.dump());
  }
  if (request.method != "POST") return Reply::text(405, "method");
  if (request.header("authorizationtype") != "ilink_bot_token" ||
      request.header("authorization") != "Bearer " + token_) {
    return refused();
  }
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("base_info")) return Reply::text(400, "body");
  if (method == "getupdates") return updates(body);
  if (method == "getconfig") return Reply::json(200, Json{{"ret", 0}, {"typing_ticket", "ticket-1"}}.dump());
  if (method == "sendtyping") {
    typing_.push_back(body);
    return Reply::json(200, R"({"ret":0})");
  }
  if (method == "sendmessage") {
    sent_.push_back(body.value("msg", Json::object()));
    return Reply::json(200, R"({"ret":0})");
  }
  return Reply::text(404, "no method");
}

}  // namespace tovira::testing
