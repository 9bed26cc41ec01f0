#include "tests/support/fake_telegram.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

namespace tovira::testing {

using Json = nlohmann::ordered_json;

namespace {

Reply refusal(int status, const std::string& description) {
  Json body = {{"ok", false}, {"error_code", status}, {"description", description}};
  return Reply::json(status, body.dump());
}

Reply success(const Json& result) { return Reply::json(200, Json{{"ok", true}, {"result", result}}.dump()); }

std::size_t utf16_units(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

// The "mention" entities Telegram marks in a text: every "@" followed by a user name of
// letters, digits and "_", with offsets and lengths in UTF-16 code units.
Json mention_entities(const std::string& text) {
  Json entities = Json::array();
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    if (c == '@') {
      std::size_t j = i + 1;
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
      if (j - i > 1) {
        entities.push_back({{"offset", units}, {"length", j - i}, {"type", "mention"}});
        units += j - i;
        i = j;
        continue;
      }
    }
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return entities;
}

template <typename Pred>
bool poll_until(std::chrono::milliseconds timeout, Pred pred) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

FakeTelegram::FakeTelegram(std::string token, std::int64_t bot_id, std::string bot_username)
    : token_(std::move(token)), bot_id_(bot_id), bot_username_(std::move(bot_username)) {
  server_.fallback([this](const RecordedRequest& r) { return answer(r); });
}

std::int64_t FakeTelegram::push(const std::string& update_json) {
  std::lock_guard lock(mutex_);
  std::int64_t id = next_id_++;
  Json update = Json::parse(update_json);
  Json element = Json::object();
  element["update_id"] = id;
  for (auto& [k, v] : update.items()) element[k] = v;
  updates_.push_back(Waiting{id, element.dump()});
  return id;
}

void FakeTelegram::push_raw(std::int64_t update_id, std::string element_json) {
  std::lock_guard lock(mutex_);
  updates_.push_back(Waiting{update_id, std::move(element_json)});
  if (update_id < std::numeric_limits<std::int64_t>::max()) next_id_ = std::max(next_id_, update_id + 1);
}

std::int64_t FakeTelegram::push_text(std::int64_t chat_id, const std::string& type, const std::string& text,
                                     std::optional<std::int64_t> thread_id) {
  std::int64_t message_id;
  {
    std::lock_guard lock(mutex_);
    message_id = next_message_id_++;
  }
  Json chat = {{"id", chat_id}, {"type", type}};
  if (type != "private") chat["title"] = "group " + std::to_string(chat_id);
  Json message = {{"message_id", message_id},
                  {"from", {{"id", 1001}, {"is_bot", false}, {"first_name", "Alice"}, {"username", "alice"}}},
                  {"chat", chat},
                  {"date", 1767000000},
                  {"text", text}};
  if (auto entities = mention_entities(text); !entities.empty()) message["entities"] = entities;
  if (thread_id) {
    message["message_thread_id"] = *thread_id;
    message["is_topic_message"] = true;
  }
  return push(Json{{"message", message}}.dump());
}

void FakeTelegram::set_next_update_id(std::int64_t id) {
  std::lock_guard lock(mutex_);
  next_id_ = id;
}

void FakeTelegram::override_method(std::string method, Override answer) {
  std::lock_guard lock(mutex_);
  overrides_.emplace_back(std::move(method), std::move(answer));
}

void FakeTelegram::hold_empty_polls(std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

std::vector<FakeTelegram::Sent> FakeTelegram::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool FakeTelegram::wait_sent(std::size_t count, std::chrono::milliseconds timeout) const {
  return poll_until(timeout, [&] { return sent().size() >= count; });
}

std::vector<FakeTelegram::Call> FakeTelegram::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeTelegram::Call> FakeTelegram::calls(const std::string& method) const {
  std::vector<Call> out;
  for (auto& c : calls()) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

bool FakeTelegram::wait_calls(const std::string& method, std::size_t count, std::chrono::milliseconds timeout) const {
  return poll_until(timeout, [&] { return calls(method).size() >= count; });
}

std::optional<std::chrono::steady_clock::time_point> FakeTelegram::handed_over() const {
  std::lock_guard lock(mutex_);
  return handed_at_;
}

std::size_t FakeTelegram::unconfirmed() const {
  std::lock_guard lock(mutex_);
  return updates_.size();
}

Reply FakeTelegram::answer(const RecordedRequest& request) {
  const std::string prefix = "/bot";
  if (request.path.rfind(prefix, 0) != 0) return refusal(404, "Not Found");
  auto slash = request.path.find('/', prefix.size());
  if (slash == std::string::npos) return refusal(404, "Not Found");
  std::string token = request.path.substr(prefix.size(), slash - prefix.size());
  std::string method = request.path.substr(slash + 1);
  Override override_answer;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{method, request.body});
    for (auto& [m, o] : overrides_) {
      if (m == method) override_answer = o;
    }
  }
  if (override_answer) {
    if (auto r = override_answer(request.body)) return *r;
  }
  if (token != token_) return refusal(401, "Unauthorized");
  Json params = Json::object();
  if (!request.body.empty()) {
    params = Json::parse(request.body, nullptr, false);
    if (params.is_discarded() || !params.is_object()) return refusal(400, "Bad Request: invalid JSON");
  }

  if (method == "getMe") {
    return success({{"id", bot_id_}, {"is_bot", true}, {"first_name", "Tovira"}, {"username", bot_username_}});
  }
  if (method == "getUpdates") {
    std::int64_t offset = params.value("offset", std::int64_t{0});
    std::int64_t limit = std::clamp<std::int64_t>(params.value("limit", std::int64_t{100}), 1, 100);
    // The updates from the offset on; the ones below it are confirmed and forgotten. A
    // negative offset keeps only that many of the newest and forgets the rest.
    auto waiting = [this, offset, limit] {
      std::lock_guard lock(mutex_);
      std::stable_sort(updates_.begin(), updates_.end(),
                       [](const Waiting& a, const Waiting& b) { return a.id < b.id; });
      if (offset > 0) {
        std::erase_if(updates_, [&](const Waiting& u) { return u.id < offset; });
      } else if (offset < 0 && static_cast<std::uint64_t>(-(offset + 1)) + 1 < updates_.size()) {
        updates_.erase(updates_.begin(), updates_.end() - static_cast<std::ptrdiff_t>(-(offset + 1) + 1));
      }
      std::vector<const Waiting*> ordered;
      for (auto& u : updates_) ordered.push_back(&u);
      std::string result = "[";
      std::int64_t n = 0;
      for (auto* u : ordered) {
        if (n == limit) break;
        if (n++) result += ",";
        result += u->json;
        if (u->id > handed_id_) {
          handed_id_ = u->id;
          handed_at_ = std::chrono::steady_clock::now();
        }
      }
      return result + "]";
    };
    std::string result = waiting();
    Reply r = Reply::json(200, "{\"ok\":true,\"result\":" + result + "}");
    if (result == "[]") {
      // A long poll answers as soon as an update comes, or empty once the hold is over.
      std::lock_guard lock(mutex_);
      r.head_delay = hold_;
      r.wake = [waiting]() -> std::optional<Reply> {
        std::string now = waiting();
        if (now == "[]") return std::nullopt;
        return Reply::json(200, "{\"ok\":true,\"result\":" + now + "}");
      };
    }
    return r;
  }
  if (method == "sendMessage") {
    const Json* chat = params.contains("chat_id") ? &params["chat_id"] : nullptr;
    if (chat == nullptr || !chat->is_number_integer()) return refusal(400, "Bad Request: chat not found");
    if (!params.contains("text") || !params["text"].is_string()) {
      return refusal(400, "Bad Request: message text is empty");
    }
    std::string text = params["text"].get<std::string>();
    if (text.empty()) return refusal(400, "Bad Request: message text is empty");
    if (utf16_units(text) > 4096) return refusal(400, "Bad Request: message is too long");
    Sent s{chat->get<std::int64_t>(), text, std::nullopt};
    if (params.contains("message_thread_id")) s.thread_id = params["message_thread_id"].get<std::int64_t>();
    std::int64_t message_id;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(s);
      message_id = next_message_id_++;
    }
    Json message = {{"message_id", message_id},
                    {"from", {{"id", bot_id_}, {"is_bot", true}, {"username", bot_username_}}},
                    {"chat", {{"id", s.chat_id}, {"type", s.chat_id < 0 ? "supergroup" : "private"}}},
                    {"date", 1767000000},
                    {"text", text}};
    if (s.thread_id) message["message_thread_id"] = *s.thread_id;
    return success(message);
  }
  return refusal(404, "Not Found");
}

}  // namespace tovira::testing
