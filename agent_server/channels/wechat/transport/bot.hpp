// The WeChat relay bot of one channel connection, loaded from the connection's settings
// (the sign-in stores them), and what it does with the database: the account key its cursor
// and receipts are kept under, the current check that makes a replaced bot stale, the route
// of a chat, and the acceptance of a batch: receipts, the messages kept as pending and the
// next cursor in one transaction, only while the stored cursor is still the one the poll sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/wechat/transport/message.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::wechat::transport {

inline constexpr std::size_t kKeptReceipts = 4096;

struct Bot {
  std::string plugin_uuid;
  std::string connection_id;
  std::string connection_name;
  std::string bot_token;
  std::string ilink_bot_id;
  std::string base_url;

  friend bool operator==(const Bot&, const Bot&) = default;

  // None when the connection is not a usable WeChat bot (no such connection, not the WeChat
  // plugin, plugin disabled, token or bot id missing). A blank base URL is the default.
  static tovira::platform::Result<std::optional<Bot>> load(const Store& store, Connection& conn,
                                                           std::string_view connection_id);
  std::string identity() const { return ilink_bot_id; }
  Json status(std::string_view state, std::uint32_t attempts, std::string_view last_error) const;

  // hash(base_url without trailing "/" + NUL + ilink_bot_id): 43 characters.
  std::string key() const;
  // Whether the connection still loads as this bot (same plugin, token and account key).
  tovira::platform::Result<bool> current(const Store& store, Connection& conn) const;
  // The chat's route; none when there is none or the bot is stale.
  tovira::platform::Result<std::optional<bindings::Route>> route(const Store& store, std::string_view chat_key) const;
  // The stored cursor of this connection and account key; empty when none.
  static tovira::platform::Result<std::string> cursor(Connection& conn, std::string_view connection_id,
                                                      std::string_view key);
  tovira::platform::Result<std::string> cursor(Connection& conn) const { return cursor(conn, connection_id, key()); }
  // The messages to serve, in relay order, each kept as pending until its work is over as
  // `admission` decides; none when the batch is stale (nothing stored).
  tovira::platform::Result<std::optional<std::vector<delivery::Pending>>> accept_batch(
      const Store& store, std::string_view previous, std::string_view next, std::vector<Message> messages,
      delivery::Admission& admission) const;
  // Whose pending messages this bot serves.
  delivery::Owner owner() const;
};

}  // namespace tovira_app_server::channels::wechat::transport
