// One inbound WeChat message as read from one element of the relay's message list: the
// sender (the chat key), the relay's context token, the collected text (quotes, voice
// transcripts and markers for what cannot be handled), up to four media references and the
// key under which the message is taken in only once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/channels/wechat/media/media.hpp"
#include "agent_server/channels/wechat/transport/records.hpp"

namespace tovira_app_server::channels::wechat::transport {

inline constexpr std::size_t kMaxSenderBytes = 512;
inline constexpr std::size_t kMaxContextBytes = 8192;
inline constexpr std::size_t kMaxTextChars = 20'000;
inline constexpr std::size_t kMaxMediaItems = 4;
inline constexpr std::size_t kMaxQuoteDepth = 8;

struct Message {
  std::string from_user_id;
  std::string context_token;
  std::string text;
  std::vector<media::MediaItem> media;
  std::string event_key;

  // None when the element is not a message to answer (wrong type, bad sender or token,
  // nothing in it); the batch's other messages are unaffected.
  static std::optional<Message> read(const Json& object, std::string_view batch_cursor, std::size_t position);
};

// A sender id as a message gives it, trimmed: none when it is empty, longer than 512 bytes
// or holds a control character.
std::optional<std::string_view> sender_id(std::string_view sender);
// Who sent a message too large to read, when that much could be read of it.
std::optional<std::string> sender_of(const poll::Item& item);

// Appends the item's text and media (and those of the items it quotes, down to 8 levels).
void collect_content(std::vector<std::string>& texts, std::vector<media::MediaItem>& media, const Json& item,
                     std::size_t depth);

}  // namespace tovira_app_server::channels::wechat::transport
