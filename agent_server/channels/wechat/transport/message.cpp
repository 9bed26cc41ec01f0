/*
 * Turns one element of a relay batch into a message to answer, or into none without failing the
 * batch. The sender and context token are checked first, then the item list is walked, quotes
 * included, into text pieces and media references, and last an event key is derived. That key must
 * come out the same whenever the relay repeats a message, because the receipts in the store are
 * matched on it. The sender rule is shared with the path that names who sent an oversized message.
 */
#include "agent_server/channels/wechat/transport/message.hpp"

#include "agent_server/channels/wechat/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::wechat::transport {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

namespace {

// Tests code points, not bytes: the UTF-8 form of ordinary Chinese text contains bytes from 0x80
// to 0x9f, which a byte test would take for control characters.
bool has_control(std::string_view s) {
  for (char32_t c : text::decode(s)) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

// "{key}:{value}" for the first key whose value names the message, else none.
std::optional<std::string> identity(const Json& object) {
  // The order decides which field wins, and empty strings, "0" and 0 are passed over. A message_id
  // of 0 with a client_id of "a7" gives "client_id:a7".
  for (std::string_view key : {"message_id", "client_id", "seq"}) {
    const Json* value = json::get(object, key);
    if (!value) continue;
    if (value->is_string()) {
      const auto& s = value->get_ref<const std::string&>();
      if (!s.empty() && s != "0") return std::string(key) + ":" + s;
    } else if (json::is_integer(*value)) {
      auto n = json::as_u64(*value);
      if (n && *n != 0) return std::string(key) + ":" + std::to_string(*n);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> sender_id(std::string_view sender) {
  std::string_view from = text::trim(sender);
  if (from.empty() || from.size() > kMaxSenderBytes || has_control(from)) return std::nullopt;
  return from;
}

std::optional<std::string> sender_of(const poll::Item& item) {
  auto mark = item.mark("from_user_id");
  if (!mark) return std::nullopt;
  // The mark is JSON text, so parsing removes the quotes and resolves escapes before the sender
  // rule is applied.
  auto parsed = json::parse(*mark);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  std::string written = parsed->get<std::string>();
  auto from = sender_id(written);
  // Copies the id, because the view points into the local string.
  return from ? std::optional<std::string>(*from) : std::nullopt;
}

void collect_content(std::vector<std::string>& texts, std::vector<media::MediaItem>& media, const Json& item,
                     std::size_t depth) {
  std::string found;
  const Json* type_value = json::get(item, "type");
  std::optional<std::uint64_t> type =
      type_value && json::is_integer(*type_value) ? json::as_u64(*type_value) : std::nullopt;
  if (type == 1u) {
    if (const Json* inner = json::get(item, "text_item")) {
      if (auto s = json::get_str(*inner, "text")) found = *s;
    }
  } else if (type == 3u) {
    std::optional<std::string_view> transcript;
    if (const Json* inner = json::get(item, "voice_item")) transcript = json::get_str(*inner, "text");
    found = transcript && !text::trim(*transcript).empty() ? std::string(*transcript)
                                                           : std::string(texts::kVoiceNoTranscript);
  } else if (type == 5u) {
    found = texts::kVideo;
  } else if (type == 2u || type == 4u) {
    // The vector is shared by all items of the message and their quotes, so the limit holds for
    // the message as a whole, not per item.
    if (media.size() >= kMaxMediaItems) {
      found = texts::kTooManyMedia;
    } else if (auto parsed = media::MediaItem::parse(item, *type)) {
      media.push_back(std::move(*parsed));
    } else {
      found = texts::kMediaIncomplete;
    }
  }
  std::string_view trimmed = text::trim(found);
  // A quote is wrapped once however deep it lies, since each level adds its own piece; the quoting
  // item's text comes before it.
  if (!trimmed.empty()) texts.push_back(depth == 0 ? std::string(trimmed) : text::fill(texts::kQuoted, trimmed));
  if (depth < kMaxQuoteDepth) {
    if (const Json* ref = json::get(item, "ref_msg")) {
      if (const Json* quoted = json::get(*ref, "message_item")) collect_content(texts, media, *quoted, depth + 1);
    }
  }
}

std::optional<Message> Message::read(const Json& object, std::string_view batch_cursor, std::size_t position) {
  if (!object.is_object()) return std::nullopt;
  const Json* type = json::get(object, "message_type");
  // Only type 1 is taken in; the courier sends its answers as type 2.
  if (!type || !json::is_integer(*type) || json::as_u64(*type) != 1u) return std::nullopt;
  auto sender = json::get_str(object, "from_user_id");
  auto context = json::get_str(object, "context_token");
  if (!sender || !context) return std::nullopt;
  auto from = sender_id(*sender);
  if (!from) return std::nullopt;
  if (context->empty() || context->size() > kMaxContextBytes) return std::nullopt;

  std::vector<std::string> pieces;
  std::vector<media::MediaItem> media;
  if (const Json* items = json::get(object, "item_list"); items && items->is_array()) {
    for (const Json& item : *items) collect_content(pieces, media, item, 0);
  }
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += pieces[i];
  }
  // The limit applies to the joined text and counts characters, so quotes and markers use it up
  // too.
  std::string cut(text::take_chars(joined, kMaxTextChars));
  // Media without any text is still a message to answer.
  if (text::trim(cut).empty() && media.empty()) return std::nullopt;

  std::string id;
  if (auto named = identity(object)) {
    id = std::move(*named);
  } else {
    // Without a usable id, the cursor after the batch, the position and the content stand in. A
    // batch fetched again unchanged gives the same key, while two identical messages within it
    // stay distinct.
    id = "batch:" + std::string(batch_cursor) + ":" + std::to_string(position) + ":" + json::dump(object);
  }
  // Including the sender keeps equal ids from two senders apart. The NUL is an unambiguous
  // separator, as sender_id refuses control characters.
  std::string keyed(*from);
  keyed.push_back('\0');
  keyed += id;
  return Message{std::string(*from), std::string(*context), std::move(cut), std::move(media), hash(keyed)};
}

}  // namespace tovira_app_server::channels::wechat::transport
