/*
 * Turns what DingTalk sends into checked values and builds what goes back to it. A gateway answer
 * yields an endpoint and a ticket, which stream_address joins into the WebSocket address; a
 * callback passes through Callback::read, normalize and Inbound::pending to become a message for
 * the delivery. The read methods check only shape and type, so ids must still pass identifier and
 * addresses service_url before use, as normalize sees to for a callback. Transport::post makes the
 * network requests, and nothing here keeps state between calls.
 */
#include "agent_server/channels/dingtalk/dingtalk.hpp"

#include "agent_server/channels/dingtalk/texts.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/channels/workers/stream_bot.hpp"
#include "platform/http/awaitable.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::dingtalk {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace url = tovira::platform::url;
namespace http = tovira::platform::http;
using tovira::platform::Result;

std::string Services::gateway_url() const {
  // Only the view is shortened, so api_base stays as configured. Every trailing slash goes, and an
  // empty base simply ends the loop.
  std::string_view base = api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(texts::kGatewayPath);
}

namespace {

// Tests a decoded character, not a byte: U+0085 is a control character, but the byte 0x85 also
// ends "Å" (C3 85), which a byte test would refuse.
bool control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Each scalar value of valid UTF-8 text; false stops the walk.
template <typename F>
void each_char(std::string_view s, F f) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::string_view rest = s.substr(i);
    std::string_view one = text::take_chars(rest, 1);
    // An empty take must end the walk, since i would no longer advance.
    if (one.empty()) return;
    char32_t c = 0;
    auto b = static_cast<unsigned char>(one[0]);
    // The lead byte gives the high bits and each later byte six more: "é" is C3 A9, so (0x03 << 6)
    // | 0x29 gives 0xE9.
    if (one.size() == 1)
      c = b;
    else if (one.size() == 2)
      c = ((b & 0x1f) << 6) | (one[1] & 0x3f);
    else if (one.size() == 3)
      c = ((b & 0x0f) << 12) | ((one[1] & 0x3f) << 6) | (one[2] & 0x3f);
    else
      c = ((b & 0x07) << 18) | ((one[1] & 0x3f) << 12) | ((one[2] & 0x3f) << 6) | (one[3] & 0x3f);
    if (!f(c, one)) return;
    i += one.size();
  }
}

// Both helpers return just the error half, so the same call fits a Result of any value type.
std::unexpected<std::string> invalid_address() { return std::unexpected(std::string(texts::kInvalidAddress)); }
std::unexpected<std::string> bad_answer() { return std::unexpected(std::string(texts::kBadAnswer)); }

}  // namespace

// The limit counts bytes, not characters. Validity is tested before the walk because each_char
// decodes without checking the bytes itself.
bool identifier(std::string_view s) {
  if (s.empty() || s.size() > texts::kMaxIdentifierBytes || !text::valid_utf8(s)) return false;
  bool clean = true;
  each_char(s, [&](char32_t c, std::string_view) {
    if (control(c)) clean = false;
    return clean;
  });
  return clean;
}

// `scheme` names the kind of address wanted; the scheme the address must really have becomes
// "http" or "ws" once plain_port is set. The query is not judged and stays in the returned Url,
// and neither is the path of a Stream endpoint.
Result<Url> service_url(std::string_view address, std::string_view scheme, const Services& services) {
  auto parsed = url::parse(address);
  if (!parsed || parsed->host().empty()) return invalid_address();
  const Url& u = *parsed;
  std::string want_scheme;
  if (scheme == "https") {
    if (u.host() != services.webhook_host || u.pathname() != texts::kWebhookPath) return invalid_address();
    want_scheme = services.plain_port ? "http" : "https";
  } else if (scheme == "wss") {
    // The leading dot keeps the match on a label boundary: for "dingtalk.com", "a.dingtalk.com"
    // passes while "xdingtalk.com" and the bare domain do not.
    std::string suffix = "." + services.stream_domain;
    if (u.host().size() <= suffix.size() || !u.host().ends_with(suffix)) return invalid_address();
    want_scheme = services.plain_port ? "ws" : "wss";
  } else {
    return invalid_address();
  }
  // Both ports are optional values, so without plain_port an address passes only when its parsed
  // port is absent too.
  if (u.scheme() != want_scheme || u.port() != services.plain_port || !u.username().empty() || !u.password().empty() ||
      u.fragment())
    return invalid_address();
  return std::move(*parsed);
}

Result<std::optional<Bot>> Bot::load(const Store& store, Connection& conn, std::string_view connection_id) {
  return workers::load_bot<Bot>(store, conn, connection_id, texts::kChannelId, "client_id", "client_secret");
}

Json Bot::status(std::string_view state, std::uint32_t attempts, std::string_view last_error) const {
  return workers::status_document(workers::kDingtalk, plugin_uuid, connection_id, connection_name, state, attempts,
                                  last_error);
}

namespace {

// A required string member; absent or of another type: unreadable.
bool required_string(const Json& object, std::string_view key, std::string& out) {
  auto v = json::get_str(object, key);
  if (!v) return false;
  out = *v;
  return true;
}

// An optional string member: absent or null is none; another type is unreadable.
bool optional_string(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* v = json::get(object, key);
  if (!v || v->is_null()) return true;
  auto s = json::as_str(*v);
  if (!s) return false;
  out = std::string(*s);
  return true;
}

}  // namespace

// One member of the wrong type rejects the whole callback, while members not asked for are
// ignored. The msgtype is not judged here: a callback without "text" still reads, its content
// stays none, and normalize turns it away.
Result<Callback> Callback::read(std::string_view input) {
  auto parsed = json::parse_strict(input);
  if (!parsed || !parsed->is_object()) return bad_answer();
  const Json& o = *parsed;
  Callback c;
  if (!required_string(o, "msgId", c.msg_id) || !required_string(o, "msgtype", c.msgtype) ||
      !required_string(o, "conversationId", c.conversation_id) ||
      !required_string(o, "conversationType", c.conversation_type) ||
      !optional_string(o, "conversationTitle", c.conversation_title) || !required_string(o, "senderId", c.sender_id) ||
      !optional_string(o, "senderNick", c.sender_nick) || !required_string(o, "sessionWebhook", c.session_webhook))
    return bad_answer();
  // Absent leaves the default false, so a group message without this member counts as not
  // mentioning the bot.
  if (const Json* at = json::get(o, "isInAtList")) {
    auto b = json::as_bool(*at);
    if (!b) return bad_answer();
    c.is_in_at_list = *b;
  }
  if (const Json* expiry = json::get(o, "sessionWebhookExpiredTime")) {
    auto n = json::as_i64(*expiry);
    if (!n) return bad_answer();
    c.session_webhook_expired_time = *n;
  }
  if (const Json* body = json::get(o, "text"); body && !body->is_null()) {
    if (!body->is_object()) return bad_answer();
    std::string content;
    if (!required_string(*body, "content", content)) return bad_answer();
    c.content = std::move(content);
  }
  return c;
}

// Consumes the callback: strings are moved out of it, so it must not be used afterwards. The
// caller learns that a message was turned away, not which check it failed.
std::optional<Inbound> Callback::normalize(const Services& services) && {
  if (!content) return std::nullopt;
  // A view into content, so content must not be moved from or changed until the text has been
  // copied into the Inbound.
  std::string_view trimmed = text::trim(*content);
  if (msgtype != "text" || trimmed.empty()) return std::nullopt;
  if (!identifier(msg_id) || !identifier(conversation_id) || !identifier(sender_id)) return std::nullopt;
  if (!(conversation_type == "1" || (conversation_type == "2" && is_in_at_list))) return std::nullopt;
  auto webhook = service_url(session_webhook, "https", services);
  if (!webhook) return std::nullopt;
  std::string raw;
  // A title of blanks counts as none and the sender's nick takes its place; with neither, the name
  // stays empty.
  if (conversation_title && !text::trim(*conversation_title).empty())
    raw = *conversation_title;
  else if (sender_nick)
    raw = *sender_nick;
  std::string name;
  std::size_t kept = 0;
  // each_char needs valid UTF-8, so the name is repaired before the walk.
  raw = text::lossy_utf8(raw);
  each_char(raw, [&](char32_t c, std::string_view bytes) {
    // Dropped control characters do not count towards the limit: with a limit of 3, "a", a newline
    // and "bcd" would give "abc".
    if (control(c)) return true;
    if (kept == texts::kMaxNameChars) return false;
    name += bytes;
    ++kept;
    return true;
  });
  Inbound in{stream_inbox::digest(msg_id),
             std::move(conversation_id),
             std::move(name),
             std::string(text::take_chars(trimmed, texts::kMaxTextChars)),
             std::move(*webhook),
             session_webhook_expired_time};
  // Sender fields are filled for groups only. sender_id can still be moved here because nothing
  // above has taken it.
  if (conversation_type == "2") {
    in.group = true;
    in.sender_id = std::move(sender_id);
    in.sender_name = sender_nick.value_or("");
  }
  return in;
}

// A private message is stored with an empty sender, whatever the callback carried. The name and
// sender_name are not stored, so code that needs them must take them from the Inbound.
delivery::Pending Inbound::pending() const {
  delivery::Pending p;
  p.event_key = event_key;
  p.chat_key = chat_key;
  p.sender = group ? sender_id : std::string();
  p.text = text;
  Json record = Json::object();
  record["webhook"] = webhook.href();
  record["expiry"] = webhook_expiry;
  p.message = std::move(record);
  return p;
}

// Only "type" is required; absent headers or data stay empty. The data is kept as text, and any
// JSON inside it has to be parsed in a step of its own.
Result<Frame> Frame::read(std::string_view input) {
  auto parsed = json::parse_strict(input);
  if (!parsed || !parsed->is_object()) return bad_answer();
  Frame f;
  if (!required_string(*parsed, "type", f.type)) return bad_answer();
  if (const Json* headers = json::get(*parsed, "headers")) {
    if (!headers->is_object()) return bad_answer();
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      auto v = json::as_str(it.value());
      if (!v) return bad_answer();
      f.headers.emplace_back(it.key(), std::string(*v));
    }
  }
  if (const Json* data = json::get(*parsed, "data")) {
    auto v = json::as_str(*data);
    if (!v) return bad_answer();
    f.data = std::string(*v);
  }
  return f;
}

// Compares names exactly, case included. The view points into this frame and must not outlive it.
std::optional<std::string_view> Frame::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

// `data` goes in as a JSON string, not as nested JSON: the text {"a":1} is sent with its quotes
// escaped.
std::string acknowledgement(int code, std::string_view message_id, std::string_view message, std::string_view data) {
  Json headers = Json::object();
  headers["messageId"] = message_id;
  headers["contentType"] = "application/json";
  Json ack = Json::object();
  ack["code"] = code;
  ack["headers"] = std::move(headers);
  ack["message"] = message;
  ack["data"] = data;
  return json::dump(ack);
}

// The endpoint is still raw text here; it has to pass service_url as "wss", which also gives the
// parsed Url that stream_address takes.
Result<Gateway> Gateway::read(const Json& value) {
  if (!value.is_object()) return bad_answer();
  Gateway g;
  if (!required_string(value, "endpoint", g.endpoint) || !required_string(value, "ticket", g.ticket))
    return bad_answer();
  return g;
}

// Put together from parts, so user info and a fragment would fall away. A query a=1&ticket=old
// with the ticket "new" becomes a=1&ticket=new; keeping the old pair would send two tickets.
std::string stream_address(const Url& endpoint, std::string_view ticket) {
  url::FormPairs pairs;
  if (endpoint.query())
    for (auto& pair : url::form_decode(*endpoint.query()))
      if (pair.first != "ticket") pairs.push_back(std::move(pair));
  pairs.emplace_back("ticket", std::string(ticket));
  return endpoint.scheme() + "://" + endpoint.host_port() + endpoint.pathname() + "?" + url::form_encode(pairs);
}

std::vector<std::string> pieces(std::string_view answer) {
  return delivery::cut_chars(answer, texts::kMaxReplyChars, texts::kPieceChars);
}

// Failures come back as the channel's own texts, without the client's details. The status is
// judged before the body's size and JSON, so an error page is reported by its status.
async::Task<Result<Json>> Transport::post(const Url& target, const Json& body) const {
  http::Request request;
  request.method = "POST";
  request.url = target.href();
  request.headers.push_back({"Content-Type", "application/json"});
  // As DingTalk's own SDK asks: its gateway answers XML to a request that accepts anything.
  request.headers.push_back({"Accept", "application/json"});
  request.body = json::dump(body);
  request.connect_timeout = std::chrono::milliseconds(8000);
  request.total_timeout = std::chrono::milliseconds(15000);
  // Following a redirect would carry the body to an address that nobody has checked.
  request.max_redirects = 0;
  // One byte over the cap tells a body of exactly the cap from a larger one.
  request.max_response_bytes = texts::kMaxAnswerBytes + 1;
  auto sending = http::fetch_async(*client, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    if (answer.error().kind == http::ErrorKind::too_large) co_return std::unexpected(std::string(texts::kTooLarge));
    co_return std::unexpected(std::string(texts::kCannotConnect));
  }
  if (answer->status != 200) co_return std::unexpected(text::fill(texts::kHttpStatus, std::to_string(answer->status)));
  // Catches the body one byte over the cap, which the client's limit still lets through.
  if (answer->body.size() > texts::kMaxAnswerBytes) co_return std::unexpected(std::string(texts::kTooLarge));
  auto parsed = json::parse_strict(answer->body);
  if (!parsed) co_return bad_answer();
  co_return std::move(*parsed);
}

}  // namespace tovira_app_server::channels::dingtalk
