#include "agent_server/channels/telegram/api.hpp"

#include <atomic>
#include <limits>
#include <utility>

#include "agent_server/channels/poll/reader.hpp"
#include "agent_server/channels/telegram/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/awaitable.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/url/url.hpp"

namespace tovira_app_server::channels::telegram {

namespace json = tovira::platform::json;
namespace http = tovira::platform::http;
namespace async = tovira::platform::async;
using json::Json;
using tovira::platform::Result;

bool valid_token(std::string_view token) {
  if (token.size() > 256) return false;
  auto colon = token.find(':');
  if (colon == std::string_view::npos) return false;
  auto id = token.substr(0, colon);
  auto secret = token.substr(colon + 1);
  if (id.empty() || secret.empty()) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  for (char c : secret) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string bot_key(std::string_view token) { return tovira::platform::crypto::sha256_hex(token); }

namespace {

// The three kinds of presence a record key has: required (present, not null), optional
// (absent or null means absent) and defaulted (absent takes the default, null is refused).
// Each reader gives false when the record is unreadable.
const Json* member(const Json& object, std::string_view key) { return json::get(object, key); }

bool read_i64(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return false;
  auto n = json::as_i64(*v);
  if (!n) return false;
  out = *n;
  return true;
}

bool read_u64(const Json& object, std::string_view key, std::uint64_t& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return false;
  auto n = json::as_u64(*v);
  if (!n) return false;
  out = *n;
  return true;
}

bool read_text(const Json& object, std::string_view key, std::string& out) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool optional_i64(const Json& object, std::string_view key, std::optional<std::int64_t>& out) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return true;
  auto n = json::as_i64(*v);
  if (!n) return false;
  out = *n;
  return true;
}

bool optional_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool default_text(const Json& object, std::string_view key, std::string& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool default_bool(const Json& object, std::string_view key, bool& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

std::optional<User> user_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  User u;
  if (!read_i64(v, "id", u.id) || !default_bool(v, "is_bot", u.is_bot) || !default_text(v, "username", u.username)) {
    return std::nullopt;
  }
  return u;
}

// An optional record member: absent or null is fine, anything else must read.
template <typename T, typename F>
bool optional_record(const Json& object, std::string_view key, std::optional<T>& out, F read) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return true;
  auto r = read(*v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

std::optional<Chat> chat_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Chat c;
  if (!read_i64(v, "id", c.id) || !read_text(v, "type", c.type) || !default_text(v, "title", c.title)) {
    return std::nullopt;
  }
  return c;
}

std::optional<Entity> entity_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Entity e;
  if (!read_text(v, "type", e.type) || !read_u64(v, "offset", e.offset) || !read_u64(v, "length", e.length)) {
    return std::nullopt;
  }
  return e;
}

std::optional<Reply> reply_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Reply r;
  if (!optional_record(v, "from", r.from, user_of)) return std::nullopt;
  return r;
}

std::optional<Message> message_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Message m;
  if (!read_i64(v, "message_id", m.message_id) || !optional_i64(v, "message_thread_id", m.message_thread_id) ||
      !optional_text(v, "text", m.text) || !optional_record(v, "from", m.from, user_of) ||
      !optional_record(v, "reply_to_message", m.reply_to_message, reply_of)) {
    return std::nullopt;
  }
  const Json* chat = member(v, "chat");
  if (chat == nullptr) return std::nullopt;
  auto c = chat_of(*chat);
  if (!c) return std::nullopt;
  m.chat = std::move(*c);
  if (const Json* list = member(v, "entities")) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& item : *list) {
      auto e = entity_of(item);
      if (!e) return std::nullopt;
      m.entities.push_back(std::move(*e));
    }
  }
  return m;
}

std::optional<Update> update_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Update u;
  if (!read_i64(v, "update_id", u.update_id) || !optional_record(v, "message", u.message, message_of)) {
    return std::nullopt;
  }
  return u;
}

std::optional<std::vector<DecodedUpdate>> updates_of(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<DecodedUpdate> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    std::int64_t id = 0;
    if (!item.is_object() || !read_i64(item, "update_id", id)) continue;
    out.push_back(DecodedUpdate{id, update_of(item)});
  }
  return out;
}

template <typename T, typename F>
std::optional<T> read_text_as(std::string_view text, F read) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  return read(*parsed);
}

}  // namespace

std::optional<User> read_user(std::string_view json_text) { return read_text_as<User>(json_text, user_of); }
std::optional<Update> read_update(std::string_view json_text) { return read_text_as<Update>(json_text, update_of); }
std::optional<std::vector<DecodedUpdate>> read_updates(std::string_view json_text) {
  return read_text_as<std::vector<DecodedUpdate>>(json_text, updates_of);
}

Api::Api(std::string base_url, std::string token, std::shared_ptr<http::Client> client, async::CancellationToken cancel)
    : base_url_(std::move(base_url)), token_(std::move(token)), client_(std::move(client)), cancel_(std::move(cancel)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  auto url = tovira::platform::url::parse(base_url_);
  may_send_token_ =
      url && (url->scheme() == "https" || (url->scheme() == "http" && tovira::platform::url::classify(*url) ==
                                                                          tovira::platform::url::HostKind::Loopback));
}

namespace {

// What the transfer thread saw of one answer; read only after the transfer has completed.
struct Answer {
  std::atomic<int> status{0};
  std::string body;
  bool too_large = false;
};

}  // namespace

http::Request Api::request(std::string_view method, std::string params_json) const {
  http::Request request;
  request.method = "POST";
  request.url = base_url_ + "/bot" + token_ + "/" + std::string(method);
  request.headers.push_back({"Content-Type", "application/json", false});
  request.body = std::move(params_json);
  request.total_timeout = kCallTimeout;
  request.connect_timeout = kConnectTimeout;
  request.max_redirects = 0;
  request.max_response_bytes = kMaxAnswerBytes;
  request.cancel = cancel_;
  return request;
}

async::Task<Result<std::string>> Api::call(std::string method, std::string params_json) {
  if (cancel_.is_cancelled()) co_return std::unexpected(std::string(texts::kStopped));
  if (!may_send_token_) co_return std::unexpected(std::string(texts::kConnectFailed));
  auto answer = std::make_shared<Answer>();
  http::StreamHandlers handlers;
  handlers.on_head = [answer](const http::ResponseHead& head) { answer->status.store(head.status); };
  handlers.on_chunk = [answer](std::string_view chunk) {
    int status = answer->status.load();
    if (status < 200 || status > 299) return false;  // a refusal's body is not read
    if (answer->body.size() + chunk.size() > kMaxAnswerBytes) {
      answer->too_large = true;
      return false;
    }
    answer->body.append(chunk);
    return true;
  };
  auto sent = co_await http::send_async(*client_, request(method, std::move(params_json)), std::move(handlers));
  int status = answer->status.load();
  if (!sent) {
    // A transfer cut short by the token is the worker stopping, whatever else went wrong.
    if (cancel_.is_cancelled()) co_return std::unexpected(std::string(texts::kStopped));
    if (answer->too_large || sent.error().kind == http::ErrorKind::too_large)
      co_return std::unexpected(std::string(texts::kTooLarge));
    if (status == 0) co_return std::unexpected(std::string(texts::kConnectFailed));
    if (status < 200 || status > 299) co_return std::unexpected(std::string(texts::kRefusedCheckCredentials));
    co_return std::unexpected(std::string(texts::kReadFailed));
  }
  status = sent->status;
  if (status < 200 || status > 299) co_return std::unexpected(std::string(texts::kRefusedCheckCredentials));
  auto parsed = json::parse_strict(answer->body);
  if (!parsed || !parsed->is_object()) co_return std::unexpected(std::string(texts::kBadFormat));
  bool ok = false;
  const Json* ok_value = json::get(*parsed, "ok");
  if (ok_value == nullptr || !ok_value->is_boolean()) co_return std::unexpected(std::string(texts::kBadFormat));
  ok = ok_value->get<bool>();
  const Json* result = json::get(*parsed, "result");
  if (result != nullptr && result->is_null()) result = nullptr;
  if (!ok) co_return std::unexpected(std::string(texts::kRefused));
  if (result == nullptr) co_return std::unexpected(std::string(texts::kNoResult));
  co_return json::dump(*result);
}

async::Task<Result<User>> Api::get_me() {
  auto result = co_await call("getMe", "{}");
  if (!result) co_return std::unexpected(std::move(result).error());
  auto user = read_user(*result);
  if (!user) co_return std::unexpected(std::string(texts::kBadFormat));
  co_return std::move(*user);
}

poll::Shape updates_shape() { return poll::Shape{"result", {"ok"}, {"update_id"}}; }
poll::Limits updates_limits() { return poll::Limits{kMaxAnswerBytes, kMaxBatchBytes, kMaxPollBytes}; }

namespace {

std::optional<std::int64_t> id_of(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return json::as_i64(*parsed);
}

}  // namespace

Result<std::vector<DecodedUpdate>> updates_of_answer(const poll::Answer& answer,
                                                     std::optional<std::int64_t>* first_id) {
  auto fail = [](std::string_view text) { return tovira::platform::fail(std::string(text)); };
  if (answer.ending == poll::Ending::TooLarge) {
    if (first_id && !answer.items.empty()) *first_id = id_of(answer.items.front().mark("update_id"));
    return fail(texts::kTooLarge);
  }
  if (answer.ending != poll::Ending::Whole) return fail(texts::kBadFormat);
  const poll::Text* ok = answer.kept_value("ok");
  std::optional<Json> ok_value;
  if (ok && !ok->too_large)
    if (auto parsed = json::parse(ok->text)) ok_value = std::move(*parsed);
  if (!ok_value || !ok_value->is_boolean()) return fail(texts::kBadFormat);
  if (!ok_value->get<bool>()) return fail(texts::kRefused);
  if (answer.list == poll::Answer::List::Absent || answer.list == poll::Answer::List::Null)
    return fail(texts::kNoResult);
  if (answer.list != poll::Answer::List::Array) return fail(texts::kBadFormat);
  std::vector<DecodedUpdate> out;
  out.reserve(answer.items.size());
  for (const auto& item : answer.items) {
    auto id = id_of(item.mark("update_id"));
    if (item.value.too_large) {
      // One whose id cannot be told ends the batch there: the next poll begins with it.
      if (!id) {
        if (out.empty()) {
          if (first_id) *first_id = std::nullopt;
          return fail(texts::kTooLarge);
        }
        break;
      }
      out.push_back(DecodedUpdate{*id, std::nullopt, true});
      continue;
    }
    auto parsed = json::parse_strict(item.value.text);
    if (!parsed) {
      // Unreadable, but its id is known so it can be stepped past.
      if (id) out.push_back(DecodedUpdate{*id, std::nullopt});
      continue;
    }
    std::int64_t update_id = 0;
    if (!parsed->is_object() || !read_i64(*parsed, "update_id", update_id)) continue;
    out.push_back(DecodedUpdate{update_id, update_of(*parsed)});
  }
  return out;
}

async::Task<Result<std::vector<DecodedUpdate>>> Api::get_updates(std::int64_t offset, std::int64_t limit,
                                                                 std::optional<std::int64_t>* first_id) {
  if (cancel_.is_cancelled()) co_return std::unexpected(std::string(texts::kStopped));
  if (!may_send_token_) co_return std::unexpected(std::string(texts::kConnectFailed));
  Json params = Json::object();
  params["offset"] = offset;
  params["limit"] = limit;
  params["timeout"] = kLongPollSeconds;
  params["allowed_updates"] = Json::array({"message"});
  auto polling =
      poll::fetch(*client_, request("getUpdates", json::dump(params)), updates_shape(), updates_limits(), cancel_);
  auto polled = co_await std::move(polling);
  if (polled.cancelled) co_return std::unexpected(std::string(texts::kStopped));
  if (!polled.head) co_return std::unexpected(std::string(texts::kConnectFailed));
  if (polled.status < 200 || polled.status > 299)
    co_return std::unexpected(std::string(texts::kRefusedCheckCredentials));
  if (polled.failed) co_return std::unexpected(std::string(texts::kReadFailed));
  co_return updates_of_answer(polled.answer, first_id);
}

async::Task<Result<void>> Api::send_message(std::int64_t chat_id, std::string text,
                                            std::optional<std::int64_t> thread_id) {
  Json params = Json::object();
  params["chat_id"] = chat_id;
  params["text"] = std::move(text);
  if (thread_id) params["message_thread_id"] = *thread_id;
  auto result = co_await call("sendMessage", json::dump(params));
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return Result<void>{};
}

}  // namespace tovira_app_server::channels::telegram
