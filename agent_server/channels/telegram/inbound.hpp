// Which Telegram messages are for the agent, what the agent is given of them, and how an
// answer is cut into messages. Pure functions over the records of api.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/channels/telegram/api.hpp"

namespace tovira_app_server::channels::telegram {

inline constexpr std::size_t kMaxAnswerChars = 16'000;
inline constexpr std::size_t kPieceChars = 2'000;
inline constexpr std::size_t kMaxDisplayNameChars = 200;

// One message admitted for the agent.
struct Inbound {
  std::optional<std::int64_t> thread_id;  // forum topic, only when above 0
  std::string external_key;               // the chat key
  std::string display_name;
  std::string text;
  std::int64_t chat_id = 0;
  // Group and supergroup messages: the sender, since a group chat answers only the senders
  // the user allowed.
  bool group = false;
  std::string sender_id;  // the sender's user id in decimal
  std::string sender_name;

  friend bool operator==(const Inbound&, const Inbound&) = default;
};

// The chat key: the chat id in decimal, or "{chat id}/{topic id}" for a forum topic.
std::string chat_key(std::int64_t chat_id, std::optional<std::int64_t> thread_id);

// The message for the agent in `message`, seen by the bot `own`: nullopt when it is not one
// (sent by a bot, no text, a channel post, a group message that neither mentions the bot
// with a mention entity nor replies to it, or a text that is blank once trimmed).
std::optional<Inbound> inbound_of(const Message& message, const User& own);

// The answer as the texts of the messages that carry it: its first 16000 characters in
// pieces of 2000 (characters are Unicode scalar values); none for an empty answer.
std::vector<std::string> answer_pieces(std::string_view answer);

}  // namespace tovira_app_server::channels::telegram
