/*
 * Decides which Telegram messages reach the agent and builds the record passed on for them.
 * inbound_of() takes private text as it is, but in groups it wants a mention of the bot or a reply
 * to it. Mention entities count in UTF-16 units, so without_mention() converts the text, cuts the
 * span and converts it back. The functions share no state.
 */
#include "agent_server/channels/telegram/inbound.hpp"

#include <limits>
#include <string>

#include "agent_server/channels/delivery/delivery.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::telegram {

namespace text = tovira::platform::text;

// Chat -100 with topic 7 gives "-100/7", and without a topic "-100". Any thread id that is present
// is appended, even 0, so inbound_of() filters the values first.
std::string chat_key(std::int64_t chat_id, std::optional<std::int64_t> thread_id) {
  std::string key = std::to_string(chat_id);
  if (thread_id) key += "/" + std::to_string(*thread_id);
  return key;
}

namespace {

// UTF-16 code units of UTF-8 text, invalid bytes read as U+FFFD (Telegram sends valid text).
std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  for (char32_t c : text::decode(s)) {
    // Characters beyond the 16-bit range become two units: U+1F600 leaves 0xF600 after the
    // subtraction, giving 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Back to UTF-8; with `strict`, nullopt on an unpaired surrogate, else it becomes U+FFFD.
std::optional<std::string> from_utf16(std::u16string_view s, bool strict) {
  std::u32string scalars;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      scalars.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // An entity that starts or ends inside a surrogate pair cannot be a mention, so the strict
      // caller gives up on it.
      if (strict) return std::nullopt;
      scalars.push_back(0xFFFD);
    } else {
      scalars.push_back(u);
    }
  }
  return text::encode(scalars);
}

// The text with the first mention entity that names the bot cut out, or nullopt when no
// entity does.
std::optional<std::string> without_mention(const Message& message, const std::string& text, const User& own) {
  std::string mention = "@" + own.username;
  std::u16string units = to_utf16(text);
  for (const auto& e : message.entities) {
    if (e.type != "mention") continue;
    // Without this check the sum could wrap round to a small end and pass the bounds test below.
    if (e.offset > std::numeric_limits<std::uint64_t>::max() - e.length) continue;
    std::uint64_t end = e.offset + e.length;
    if (end > units.size()) continue;
    auto span = from_utf16(std::u16string_view(units).substr(e.offset, e.length), true);
    if (!span || span->size() != mention.size() || !text::ascii_iequal(*span, mention)) continue;
    // Only this span goes, and later mentions stay in the text. "@bot hi" with offset 0 and length
    // 4 leaves " hi", whose space inbound_of() trims.
    std::u16string rest = units.substr(0, e.offset) + units.substr(end);
    return *from_utf16(rest, false);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Inbound> inbound_of(const Message& message, const User& own) {
  if (!message.from || message.from->is_bot) return std::nullopt;
  if (message.chat.id == 0 || message.message_id <= 0) return std::nullopt;
  if (!message.text) return std::nullopt;
  const std::string& type = message.chat.type;
  std::string body;
  if (type == "private") {
    body = *message.text;
  } else if (type == "group" || type == "supergroup") {
    bool replies_to_bot =
        message.reply_to_message && message.reply_to_message->from && message.reply_to_message->from->id == own.id;
    // Tried before the reply case, so a reply that also mentions the bot still has the mention
    // removed.
    if (auto cut = without_mention(message, *message.text, own)) {
      body = std::move(*cut);
    } else if (replies_to_bot) {
      body = *message.text;
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  std::string trimmed(text::trim(body));
  // A group message holding just the mention ends here too, even when it replies to the bot.
  if (trimmed.empty()) return std::nullopt;

  Inbound in;
  if (message.message_thread_id && *message.message_thread_id > 0) in.thread_id = message.message_thread_id;
  in.external_key = chat_key(message.chat.id, in.thread_id);
  const std::string& name = !message.chat.title.empty() ? message.chat.title : message.from->username;
  in.display_name = std::string(text::take_chars(name, kMaxDisplayNameChars));
  in.text = std::move(trimmed);
  in.chat_id = message.chat.id;
  // Private chats keep group false and both sender fields empty.
  if (type != "private") {
    in.group = true;
    in.sender_id = std::to_string(message.from->id);
    in.sender_name = message.from->username;
  }
  return in;
}

std::vector<std::string> answer_pieces(std::string_view answer) {
  // With these limits an answer takes at most eight messages, and text past 16000 characters is
  // dropped.
  return delivery::cut_chars(answer, kMaxAnswerChars, kPieceChars);
}

}  // namespace tovira_app_server::channels::telegram
