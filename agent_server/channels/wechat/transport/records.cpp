/*
 * Turns relay reply bodies into records and digests bytes into URL-safe text. The status and
 * typing overloads of read_reply parse the body as one object and pull the listed keys out through
 * read_i32 and read_string. The updates overload feeds the body to the bounded poll reader and
 * hands the answer to read_updates, which poll_updates also uses for a live poll. A record counts
 * only when its function gives true, since fields read before a failure stay written.
 */
#include "agent_server/channels/wechat/transport/records.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>

#include "agent_server/channels/wechat/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/unique_top.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::wechat::transport {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

std::string hash(std::string_view bytes) {
  auto digest = tovira::platform::crypto::sha256(bytes);
  return tovira::platform::base64::encode_url(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), false);
}

Result<void> RelayStatus::check() const {
  if (ret == 0 && errcode == 0) return {};
  return std::unexpected(text::fill(texts::kRelayRefused, {std::to_string(ret), std::to_string(errcode)}));
}

namespace {

// The reply as an object whose listed top-level keys are each given once; nullopt otherwise.
// Nested values are parsed leniently: they are read later, one at a time.
std::optional<Json> parse_object(std::string_view body, std::initializer_list<std::string_view> listed) {
  auto value = json::parse_unique_top(body, listed);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// An absent key is a success and leaves `out` as it was, so a reply without "ret" keeps the
// record's 0, which check() takes as accepted. The number is read as 64 bits first so its range
// can be tested before the cast: 2147483648 gives false instead of wrapping to a negative value.
bool read_i32(const Json& object, std::string_view key, std::int32_t& out) {
  const Json* value = json::get(object, key);
  if (!value) return true;
  auto number = json::as_i64(*value);
  if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
      *number > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(*number);
  return true;
}

bool read_string(const Json& object, std::string_view key, std::string& out) {
  const Json* value = json::get(object, key);
  if (!value) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_status(const Json& object, RelayStatus& out) {
  return read_i32(object, "ret", out.ret) && read_i32(object, "errcode", out.errcode);
}

}  // namespace

bool read_reply(std::string_view body, RelayStatus& out) {
  auto object = parse_object(body, {"ret", "errcode"});
  return object && read_status(*object, out);
}

poll::Shape updates_shape() { return poll::Shape{"msgs", {"get_updates_buf", "ret", "errcode"}, {"from_user_id"}}; }
poll::Limits updates_limits() { return poll::Limits{kMaxMessageBytes, kMaxBatchBytes, kMaxPollBytes}; }

bool read_updates(const poll::Answer& answer, Updates& out) {
  // A reply that did not end whole is refused before its cursor is looked at, so no cursor is
  // taken from a partial batch.
  if (answer.ending != poll::Ending::Whole) return false;
  // The listed values as one small object, read by the same rules as the other replies.
  Json listed = Json::object();
  for (const auto& [key, value] : answer.kept) {
    // A cursor too large to hold is flagged and left out of `listed`: get_updates_buf stays as it
    // was, and the flag tells this from a missing cursor while the messages stay readable. An
    // oversized "ret" or "errcode" makes the reply unreadable.
    if (value.too_large) {
      if (key != "get_updates_buf") return false;
      out.cursor_too_long = true;
      continue;
    }
    auto parsed = json::parse(value.text);
    if (!parsed) return false;
    listed[key] = std::move(*parsed);
  }
  if (!read_status(listed, out.status) || !read_string(listed, "get_updates_buf", out.get_updates_buf)) return false;
  // Without "msgs" the reply is readable and the list stays untouched; "msgs" of another type
  // makes it unreadable.
  if (answer.list == poll::Answer::List::Absent) return true;
  if (answer.list != poll::Answer::List::Array) return false;
  out.msgs = answer.items;
  return true;
}

bool read_reply(std::string_view body, Updates& out) {
  poll::Reader reader(updates_shape(), updates_limits());
  if (reader.feed(body)) return read_updates(reader.finish(), out);
  return false;
}

std::optional<Json> message_object(const poll::Item& item) {
  if (item.value.too_large) return std::nullopt;
  auto parsed = json::parse(item.value.text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool read_reply(std::string_view body, TypingConfig& out) {
  auto object = parse_object(body, {"typing_ticket", "ret", "errcode"});
  return object && read_status(*object, out.status) && read_string(*object, "typing_ticket", out.typing_ticket);
}

}  // namespace tovira_app_server::channels::wechat::transport
