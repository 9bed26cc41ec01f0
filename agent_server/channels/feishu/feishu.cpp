#include "agent_server/channels/feishu/feishu.hpp"

#include <charconv>

#include "agent_server/channels/feishu/texts.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/channels/workers/stream_bot.hpp"
#include "platform/async/select.hpp"
#include "platform/http/awaitable.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::feishu {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace url = tovira::platform::url;
namespace http = tovira::platform::http;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> failure(std::string_view t) { return std::unexpected(std::string(t)); }

// Valid UTF-8 with no character below U+0020 and none from U+007F to U+009F (the latter
// encoded as 0xC2 0x80 to 0xC2 0x9F).
bool clean_identifier(std::string_view s) {
  if (s.empty() || s.size() > texts::kMaxIdentifierBytes || !text::valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return false;
  }
  return true;
}

const Json* path(const Json& root, std::initializer_list<std::string_view> keys) {
  const Json* at = &root;
  for (auto key : keys) {
    at = json::get(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

bool is_string(const Json* v, std::string_view want) {
  if (!v) return false;
  auto s = json::as_str(*v);
  return s && *s == want;
}

// Signed 32-bit decimal: an optional sign, then digits only.
std::optional<int32_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

std::string Services::api(std::string_view p) const {
  std::string_view base = api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  return text::fill("{}" + std::string(p), base);
}

std::optional<std::string> identifier(const Json& value) {
  auto s = json::as_str(value);
  if (!s || !clean_identifier(*s)) return std::nullopt;
  return std::string(*s);
}

Result<std::optional<Bot>> Bot::load(const Store& store, Connection& conn, std::string_view connection_id) {
  return workers::load_bot<Bot>(store, conn, connection_id, texts::kChannelId, "app_id", "app_secret");
}

Json Bot::status(std::string_view state, std::uint32_t attempts, std::string_view last_error) const {
  return workers::status_document(workers::kFeishu, plugin_uuid, connection_id, connection_name, state, attempts,
                                  last_error);
}

Result<std::optional<Inbound>> Inbound::read(std::string_view payload, std::string_view open_id) {
  auto parsed = json::parse(payload);
  if (!parsed) return failure(texts::kBadAnswer);
  const Json& event = *parsed;
  if (!is_string(path(event, {"header", "event_type"}), texts::kEventType)) return std::nullopt;
  if (!is_string(path(event, {"event", "sender", "sender_type"}), "user")) return std::nullopt;
  const Json* message = path(event, {"event", "message"});
  if (!message || !is_string(json::get(*message, "message_type"), "text")) return std::nullopt;
  const Json* id_value = json::get(*message, "message_id");
  auto message_id = id_value ? identifier(*id_value) : std::nullopt;
  if (!message_id) return std::nullopt;
  const Json* chat_value = json::get(*message, "chat_id");
  auto chat_id = chat_value ? identifier(*chat_value) : std::nullopt;
  if (!chat_id) return std::nullopt;
  const Json* content = json::get(*message, "content");
  auto content_text = content ? json::as_str(*content) : std::nullopt;
  if (!content_text) return failure(texts::kBadAnswer);
  auto inner = json::parse(*content_text);
  if (!inner) return failure(texts::kBadAnswer);
  auto body = json::get_str(*inner, "text");
  if (!body) return std::nullopt;
  std::string working(*body);

  const Json* chat_type = json::get(*message, "chat_type");
  bool group = is_string(chat_type, "group");
  if (group) {
    bool mentioned = false;
    const Json* mentions = json::get(*message, "mentions");
    if (mentions && mentions->is_array()) {
      for (const Json& mention : *mentions) {
        const Json* who = path(mention, {"id", "open_id"});
        auto who_text = who ? json::as_str(*who) : std::nullopt;
        const Json* key_value = json::get(mention, "key");
        auto key = key_value ? identifier(*key_value) : std::nullopt;
        if (!who_text || *who_text != open_id || !key) continue;
        mentioned = true;
        for (auto at = working.find(*key); at != std::string::npos; at = working.find(*key, at))
          working.erase(at, key->size());
      }
    }
    if (!mentioned) return std::nullopt;
  } else if (!is_string(chat_type, "p2p")) {
    return std::nullopt;
  }
  std::string_view trimmed = text::take_chars(text::trim(working), texts::kMaxTextChars);
  if (trimmed.empty()) return std::nullopt;

  Inbound in;
  if (group) {
    // A group message whose sender cannot be told is answered for no one.
    const Json* who = path(event, {"event", "sender", "sender_id", "open_id"});
    auto sender = who ? identifier(*who) : std::nullopt;
    if (!sender) return std::nullopt;
    in.group = true;
    in.sender_id = std::move(*sender);
  }
  in.message_id = std::move(*message_id);
  in.text = std::string(trimmed);
  const Json* thread_value = json::get(*message, "thread_id");
  auto thread = thread_value ? identifier(*thread_value) : std::nullopt;
  in.in_thread = thread.has_value();
  in.chat_key = thread ? *chat_id + "/" + *thread : std::move(*chat_id);
  return in;
}

std::optional<PingConfig> PingConfig::read(const Json& value) {
  auto fields = json::Fields::of(value, "struct PingConfig", {"PingInterval"});
  if (!fields) return std::nullopt;
  auto interval = fields->opt_u64("PingInterval");
  if (!interval) return std::nullopt;
  return PingConfig{*interval};
}

std::optional<std::chrono::seconds> PingConfig::interval() const {
  if (!ping_interval || *ping_interval < 1 || *ping_interval > 3600) return std::nullopt;
  return std::chrono::seconds(*ping_interval);
}

std::optional<Endpoint> Endpoint::read(const Json& value) {
  auto fields = json::Fields::of(value, "struct Endpoint", {"URL", "ClientConfig"});
  if (!fields) return std::nullopt;
  auto address = fields->string("URL");
  if (!address) return std::nullopt;
  Endpoint e{std::move(*address), std::nullopt};
  auto config = fields->get("ClientConfig");
  if (!config) return std::nullopt;
  if (*config && !(*config)->is_null()) {
    e.client_config = PingConfig::read(**config);
    if (!e.client_config) return std::nullopt;
  }
  return e;
}

Result<Url> endpoint(std::string_view address, const Services& services) {
  auto parsed = url::parse(address);
  if (!parsed) return failure(texts::kInvalidAddress);
  const Url& u = *parsed;
  if (u.scheme() != "wss" || u.port() || !u.username().empty() || !u.password().empty() || u.fragment())
    return failure(texts::kInvalidAddress);
  bool served = false;
  for (const auto& domain : services.domains) {
    std::string suffix = "." + domain;
    if (u.host().size() > suffix.size() && u.host().ends_with(suffix)) served = true;
  }
  if (!served) return failure(texts::kInvalidAddress);
  return std::move(*parsed);
}

Result<int32_t> service_id(const Url& address) {
  if (!address.query()) return 0;
  for (const auto& [key, value] : url::form_decode(*address.query())) {
    if (key != "service_id") continue;
    auto id = signed_decimal(value);
    if (!id) return failure(texts::kBadServiceId);
    return *id;
  }
  return 0;
}

delivery::Pending Inbound::pending() const {
  delivery::Pending p;
  p.event_key = stream_inbox::digest(message_id);
  p.chat_key = chat_key;
  p.sender = group ? sender_id : std::string();
  p.text = text;
  p.message = Json::object({{"messageId", message_id}, {"inThread", in_thread}});
  return p;
}

std::vector<std::string> pieces(std::string_view answer) {
  return delivery::cut_chars(answer, texts::kMaxReplyChars, texts::kPieceChars);
}

std::string reply_body(std::string_view piece, bool in_thread, std::string_view uuid) {
  Json content = Json::object();
  content["text"] = piece;
  Json body = Json::object();
  body["msg_type"] = "text";
  body["content"] = json::dump(content);
  if (in_thread) body["reply_in_thread"] = true;
  if (!uuid.empty()) body["uuid"] = uuid;
  return json::dump(body);
}

std::string reply_uuid(std::string_view message_id, std::size_t index) {
  return "tovira-" + stream_inbox::digest(std::string(message_id) + ":" + std::to_string(index)).substr(0, 32);
}

async::Task<Result<Json>> Transport::request(http::Request request) const {
  if (cancel.is_cancelled()) co_return failure(texts::kStopped);
  request.connect_timeout = std::chrono::milliseconds(8000);
  request.total_timeout = std::chrono::milliseconds(15000);
  request.max_redirects = 0;
  // One byte over the cap tells a body of exactly the cap from a larger one.
  request.max_response_bytes = texts::kMaxAnswerBytes + 1;
  request.cancel = cancel;
  auto sending = http::fetch_async(*client, std::move(request));
  auto sent = co_await async::select(cancel, std::move(sending));
  if (!sent.is_done()) co_return failure(texts::kStopped);
  auto& answer = sent.value();
  if (!answer) {
    if (answer.error().kind == http::ErrorKind::too_large) co_return failure(texts::kTooLarge);
    if (answer.error().kind == http::ErrorKind::cancelled) co_return failure(texts::kStopped);
    co_return failure(texts::kCannotConnect);
  }
  if (answer->status != 200) co_return std::unexpected(text::fill(texts::kHttpStatus, std::to_string(answer->status)));
  if (answer->body.size() > texts::kMaxAnswerBytes) co_return failure(texts::kTooLarge);
  auto parsed = json::parse(answer->body);
  if (!parsed) co_return failure(texts::kBadAnswer);
  const Json* code = json::get(*parsed, "code");
  auto value = code && json::is_integer(*code) ? json::as_i64(*code) : std::nullopt;
  if (!value) co_return failure(texts::kBadAnswer);
  if (*value != 0) co_return std::unexpected(text::fill(texts::kRefused, std::to_string(*value)));
  co_return std::move(*parsed);
}

async::Task<Result<std::string>> Transport::access_token(const Bot& bot) const {
  auto locking = tokens->mutex.lock();
  auto locked = co_await async::select(cancel, std::move(locking));
  if (!locked.is_done()) co_return failure(texts::kStopped);
  async::MutexGuard guard = std::move(locked.value());
  auto now = std::chrono::steady_clock::now();
  if (tokens->token && now < tokens->token->expiry) co_return tokens->token->text;

  Json body = Json::object();
  body["app_id"] = bot.app_id;
  body["app_secret"] = bot.app_secret;
  http::Request req;
  req.method = "POST";
  req.url = services.api(texts::kTokenPath);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = json::dump(body);
  auto asking = request(std::move(req));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto token = json::get_str(*answer, "tenant_access_token");
  bool visible = token && !token->empty() && token->size() <= texts::kMaxTokenBytes;
  if (visible)
    for (char c : *token)
      if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) visible = false;
  if (!visible) co_return failure(texts::kBadToken);
  const Json* expire = json::get(*answer, "expire");
  auto seconds = expire && json::is_integer(*expire) ? json::as_i64(*expire) : std::nullopt;
  if (!seconds || *seconds < 1 || *seconds > 86400) co_return failure(texts::kBadExpiry);
  auto expiry = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds < 60 ? 0 : *seconds - 60);
  tokens->token = TenantToken{std::string(*token), expiry};
  co_return std::string(*token);
}

async::Task<void> Transport::forget_token() const {
  auto guard = co_await tokens->mutex.lock();
  tokens->token.reset();
}

}  // namespace tovira_app_server::channels::feishu
