// The stream inbox's database side, written once for every bot type: `record` admits an
// inbound event once (its receipt, the chat's binding under the group rules, the decision and
// the message kept as pending, in one write transaction), and `route` re-reads where a chat's
// messages go right before one is served.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/delivery/waiting_room.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::stream_inbox {

enum class Outcome {
  Accepted,  // a new event of an approved chat: queue it
  Ignored,   // seen before, or the chat has no route: drop it silently
  Refused,   // the bot is stale or the waiting room takes nothing in now: not handled, no receipt kept
};

// Receipts kept per connection and channel.
inline constexpr int64_t kReceipts = 4096;

namespace detail {

inline tovira::platform::Result<void> statement(const tovira::platform::sqlite::Expected<int64_t>& ran) {
  if (!ran) return std::unexpected(std::string(texts::kStoreError));
  return {};
}

// The running bot, when the connection is still configured exactly as it was.
template <workers::Bot B>
tovira::platform::Result<bool> current(const Store& store, Connection& conn, const B& bot) {
  std::optional<B> now = TRY(B::load(store, conn, bot.connection_id));
  return now && *now == bot;
}

}  // namespace detail

// The chat's route now, or none when the bot changed or the chat is not routable (in a group,
// for `sender`).
template <workers::Bot B>
tovira::platform::Result<std::optional<bindings::Route>> route(const Store& store, const B& bot,
                                                               std::string_view channel_id, std::string_view chat,
                                                               std::string_view sender = {}) {
  auto read = TRY(store.begin_read_existing());
  if (!TRY(detail::current(store, read.conn(), bot))) return std::nullopt;
  return bindings::read_route(read.conn(), bot.plugin_uuid, channel_id, bot.connection_id, chat, sender);
}

// Admits one event. `admission`: the transport's waiting room takes it in when it is open at
// all (delivery::Admission), and decides there what the message waits for: a turn, or the
// busy answer of a chat past its share.
// An accepted event's message, when given, is kept as pending in the same transaction (its
// row id written back), so an acknowledged event is never lost with the process.
template <workers::Bot B>
tovira::platform::Result<Outcome> record(const Store& store, const B& bot, std::string_view channel_id,
                                         std::string_view event_key, std::string_view chat,
                                         std::string_view display_name, delivery::Admission& admission,
                                         const bindings::Sender& sender = {}, delivery::Pending* keep = nullptr) {
  std::string account = digest(bot.identity());
  bool room = admission.open();
  return store.write_existing([&](Connection& conn) -> tovira::platform::Result<Outcome> {
    if (!TRY(detail::current(store, conn, bot))) return Outcome::Refused;
    auto inserted = conn.execute(
        "INSERT OR IGNORE INTO kesh_channel_receipts(connection_id,channel_id,account_key,event_key)\n"
        "VALUES (?1,?2,?3,?4)",
        bot.connection_id, channel_id, account, event_key);
    TRY(detail::statement(inserted));
    if (*inserted == 0) return Outcome::Ignored;
    auto routed = TRY(
        bindings::observe_binding(conn, bot.plugin_uuid, channel_id, bot.connection_id, chat, display_name, sender));
    if (!routed || room) {
      TRY(detail::statement(
          conn.execute("DELETE FROM kesh_channel_receipts WHERE connection_id=?1 AND channel_id=?2 AND id <= (\n"
                       "SELECT id FROM kesh_channel_receipts WHERE connection_id=?1 AND channel_id=?2\n"
                       "ORDER BY id DESC LIMIT 1 OFFSET ?3)",
                       bot.connection_id, channel_id, kReceipts)));
      if (!routed) return Outcome::Ignored;
      if (keep) {
        keep->event_key = event_key;
        keep->chat_key = chat;
        keep->sender = sender.group ? std::string(sender.id) : std::string();
        *keep = TRY(delivery::keep(conn, delivery::Owner{bot.connection_id, std::string(channel_id), account},
                                   std::move(*keep), admission));
      }
      return Outcome::Accepted;
    }
    // A full inbox keeps no receipt, so a later delivery of the event is admitted anew.
    TRY(
        detail::statement(conn.execute("DELETE FROM kesh_channel_receipts WHERE connection_id=?1 AND channel_id=?2\n"
                                       "AND account_key=?3 AND event_key=?4",
                                       bot.connection_id, channel_id, account, event_key)));
    return Outcome::Refused;
  });
}

// The owner of a bot's pending messages: its connection, the kind and the digest of its
// account, the same key its receipts are kept under.
template <workers::Bot B>
delivery::Owner owner(const B& bot, std::string_view channel_id) {
  return delivery::Owner{bot.connection_id, std::string(channel_id), digest(bot.identity())};
}

}  // namespace tovira_app_server::channels::stream_inbox
