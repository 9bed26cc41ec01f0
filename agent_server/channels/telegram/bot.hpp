// The Telegram bot of one channel connection, as the channel supervisor and the poller load
// it: the installed plugin, the connection, its "bot_token" setting (a secret, never shown)
// and the connection's name. Also the two Telegram steps of the chat bindings: admitting one
// update (offset and chat recorded together) and the check before each piece of an answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/bindings.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::telegram {

struct Bot {
  std::string plugin_uuid;
  std::string connection_id;
  std::string bot_token;
  std::string connection_name;

  // The connection's bot: none when it is not a configured Telegram bot of an enabled plugin.
  static tovira::platform::Result<std::optional<Bot>> load(const Store& store, Connection& conn,
                                                           std::string_view connection_id);
  // The bot key: the SHA-256 of the token in lowercase hexadecimal.
  std::string identity() const;
  // The worker status document of this bot.
  tovira::platform::json::Json status(std::string_view state, std::uint32_t attempts,
                                      std::string_view last_error) const;

  friend bool operator==(const Bot&, const Bot&) = default;
};

// As Bot::load.
tovira::platform::Result<std::optional<Bot>> bot(const Store& store, Connection& conn, std::string_view connection_id);

// One update's admission, inside the caller's write transaction: stores `next_offset` for the
// bot (only forward while the token stays) and records the chat; the chat's route when the
// update is new, the bot still the configured one and the chat (and, in a group, the
// sender) approved.
tovira::platform::Result<std::optional<bindings::Route>> observe(const Store& store, Connection& conn,
                                                                 const Bot& running, std::int64_t next_offset,
                                                                 std::string_view external_key,
                                                                 std::string_view display_name,
                                                                 const bindings::Sender& sender);

// The stored next offset of the bot (0 when there is none or it belongs to another token).
tovira::platform::Result<std::int64_t> stored_offset(const Store& store, const Bot& bot);

}  // namespace tovira_app_server::channels::telegram
