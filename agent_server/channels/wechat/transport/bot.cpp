/*
 * Ties a running WeChat worker to the stored state of its connection. A bot is a snapshot of
 * settings, so before a route is read or a batch is accepted, the connection is loaded again and
 * compared with it. Two outcomes are kept apart throughout: none means there is no usable bot or
 * this one is stale, while an error means the store failed. The poller stops its worker on a stale
 * batch but retries after an error, so mixing them up would end a healthy worker or keep a
 * replaced one polling.
 */
#include "agent_server/channels/wechat/transport/bot.hpp"

#include "agent_server/channels/delivery/waiting_room.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/channels/wechat/settings.hpp"
#include "agent_server/channels/wechat/texts.hpp"
#include "agent_server/channels/wechat/transport/pending.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::wechat::transport {

namespace settings = desktop_plugins::settings;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

// Gives the checks written out by hand below one common user-facing text; errors passed on by TRY
// keep their own.
std::unexpected<std::string> store_error() { return std::unexpected(std::string(channels::texts::kStoreError)); }

}  // namespace

Result<std::optional<Bot>> Bot::load(const Store& store, Connection& conn, std::string_view connection_id) {
  auto row = TRY(account(conn, connection_id));
  if (!row) return std::nullopt;
  auto plugin = TRY(lookup(&conn, row->plugin_uuid));
  if (!plugin || !plugin->enabled) return std::nullopt;
  if (plugin->bundle->channel() != texts::kChannelId) return std::nullopt;
  auto definitions = TRY(settings::definitions(plugin->bundle->manifest()));
  auto values = settings::Values::read_scope(conn, plugin->uuid, row->uuid, definitions);
  if (!values) return store_error();
  auto token = values->value(store.path(), "bot_token");
  auto bot_id = values->value(store.path(), "ilink_bot_id");
  if (!token || !bot_id) return std::nullopt;
  auto base = values->value(store.path(), "base_url");
  return Bot{plugin->uuid,      row->uuid,          row->name,
             std::move(*token), std::move(*bot_id), base ? std::move(*base) : std::string(kDefaultRelayBase)};
}

Json Bot::status(std::string_view state, std::uint32_t attempts, std::string_view last_error) const {
  return workers::status_document(workers::kWechat, plugin_uuid, connection_id, connection_name, state, attempts,
                                  last_error);
}

// The trimming works on a view, so base_url itself stays as stored, and bases that differ only in
// trailing slashes share a key. The NUL keeps the two parts apart: without it, "ab" with "c" and
// "a" with "bc" would hash alike.
std::string Bot::key() const {
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string bytes(base);
  bytes.push_back('\0');
  bytes += ilink_bot_id;
  return hash(bytes);
}

// The token is compared separately because key() leaves it out: a new token for the same account
// makes the running bot stale, yet its cursor and receipts stay reachable. A changed connection
// name does not make it stale.
Result<bool> Bot::current(const Store& store, Connection& conn) const {
  auto again = TRY(load(store, conn, connection_id));
  return again && again->plugin_uuid == plugin_uuid && again->bot_token == bot_token && again->key() == key();
}

Result<std::optional<bindings::Route>> Bot::route(const Store& store, std::string_view chat_key) const {
  // One read transaction covers both the check and the lookup, so the route belongs to the state
  // in which the bot was found current.
  auto tx = TRY(store.begin_read_existing());
  if (!TRY(current(store, tx.conn()))) return std::nullopt;
  return bindings::read_route(tx.conn(), plugin_uuid, texts::kChannelId, connection_id, chat_key);
}

Result<std::string> Bot::cursor(Connection& conn, std::string_view connection_id, std::string_view key) {
  auto st = conn.prepare("SELECT cursor FROM kesh_wechat_cursors WHERE connection_id=?1 AND bot_key=?2");
  if (!st || !st->bind_all(connection_id, key)) return store_error();
  auto row = st->step();
  if (!row) return store_error();
  // No row also covers a connection whose row belongs to another account key; polling then begins
  // with an empty cursor instead of the other account's.
  if (!*row) return std::string();
  auto value = st->get_text(0);
  if (!value) return store_error();
  return std::move(*value);
}

delivery::Owner Bot::owner() const { return delivery::Owner{connection_id, std::string(texts::kChannelId), key()}; }

Result<std::optional<std::vector<delivery::Pending>>> Bot::accept_batch(const Store& store, std::string_view previous,
                                                                        std::string_view next,
                                                                        std::vector<Message> messages,
                                                                        delivery::Admission& admission) const {
  // Nothing to store, so no write transaction is opened. The empty list counts as success; none
  // would make the poller stop the worker.
  if (previous == next && messages.empty()) return std::vector<delivery::Pending>();
  const std::string account_key = key();
  const delivery::Owner kept_for = owner();
  return store.write_existing([&](Connection& conn) -> Result<std::optional<std::vector<delivery::Pending>>> {
    if (!TRY(current(store, conn))) return std::nullopt;
    // If the poll sent cursor A and the store now holds B, another acceptance got in between and
    // this batch must not overwrite it. Both stale exits come before the first write.
    if (TRY(cursor(conn)) != previous) return std::nullopt;
    std::vector<delivery::Pending> kept;
    for (auto& message : messages) {
      auto inserted =
          conn.execute("INSERT OR IGNORE INTO kesh_wechat_receipts(connection_id,bot_key,event_key) VALUES (?1,?2,?3)",
                       connection_id, account_key, message.event_key);
      if (!inserted) return store_error();
      // Zero rows inserted means the receipt already exists, from an earlier batch or from earlier
      // in this one, so the message is not served twice.
      if (*inserted == 0) continue;
      auto route =
          TRY(bindings::observe_binding(conn, plugin_uuid, texts::kChannelId, connection_id, message.from_user_id,
                                        text::fill(texts::kChatTitle, message.from_user_id)));
      // The receipt written above stays, so a repeat of a message without a route is skipped as
      // well.
      if (!route) continue;
      kept.push_back(TRY(delivery::keep(conn, kept_for, pending_of(message), admission)));
    }
    // Keeps the newest kKeptReceipts rows of the connection, across account keys. With ids 1 to
    // 5000 and an offset of 4096, the subquery finds 904, and 905 to 5000 remain. With 4096 rows
    // or fewer it yields NULL, and the comparison deletes nothing.
    if (!messages.empty()) {
      auto pruned = conn.execute(
          "DELETE FROM kesh_wechat_receipts WHERE connection_id=?1 AND id <= (\n"
          "SELECT id FROM kesh_wechat_receipts WHERE connection_id=?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)",
          connection_id, static_cast<int64_t>(kKeptReceipts));
      if (!pruned) return store_error();
    }
    // A connection has a single cursor row, so storing one for a new account key replaces the
    // earlier account's.
    auto stored = conn.execute(
        "INSERT INTO kesh_wechat_cursors(connection_id,bot_key,cursor) VALUES (?1,?2,?3)\n"
        "ON CONFLICT(connection_id) DO UPDATE SET bot_key=excluded.bot_key,cursor=excluded.cursor",
        connection_id, account_key, next);
    if (!stored) return store_error();
    return std::optional<std::vector<delivery::Pending>>(std::move(kept));
  });
}

}  // namespace tovira_app_server::channels::wechat::transport
