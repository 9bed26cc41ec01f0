/*
 * Loads Telegram bots from the database and tracks how far each one has read its updates. bot()
 * resolves a connection id through its account row, its plugin and the plugin's settings, and
 * observe() runs it again during admission so that outdated workers are turned away before
 * anything is written. The offset row is keyed by connection and tagged with the token's bot key,
 * which is why stored_offset() finds nothing after a token change. Absent data gives nullopt or 0,
 * while a failed database call gives an error.
 */
#include "agent_server/channels/telegram/bot.hpp"

#include "agent_server/channels/telegram/api.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "platform/result/result.hpp"

using tovira::platform::Result;

namespace tovira_app_server::channels::telegram {

namespace settings = desktop_plugins::settings;

namespace {

std::unexpected<std::string> store_error() { return std::unexpected(std::string(texts::kStoreError)); }

}  // namespace

Result<std::optional<Bot>> bot(const Store& store, Connection& conn, std::string_view connection_id) {
  auto row = TRY(account(conn, connection_id));
  if (!row) return std::nullopt;
  auto plugin = TRY(lookup(&conn, row->plugin_uuid));
  if (!plugin) return std::nullopt;
  std::string channel = plugin->bundle->channel();
  // An installed bundle without a channel id is a broken build rather than a user mistake, so it
  // ends here instead of passing as "no bot".
  if (channel.empty()) tovira::platform::fatal("bundled channel ID");
  if (channel != workers::kTelegram.channel_id || !plugin->enabled) return std::nullopt;
  auto definitions = TRY(settings::definitions(plugin->bundle->manifest()));
  auto values = settings::Values::read_scope(conn, plugin->uuid, row->uuid, definitions);
  if (!values) return store_error();
  auto token = values->value(store.path(), "bot_token");
  if (!token) return std::nullopt;
  return Bot{plugin->uuid, row->uuid, std::move(*token), row->name};
}

Result<std::optional<Bot>> Bot::load(const Store& store, Connection& conn, std::string_view connection_id) {
  return bot(store, conn, connection_id);
}

std::string Bot::identity() const { return bot_key(bot_token); }

tovira::platform::json::Json Bot::status(std::string_view state, std::uint32_t attempts,
                                         std::string_view last_error) const {
  return workers::status_document(workers::kTelegram, plugin_uuid, connection_id, connection_name, state, attempts,
                                  last_error);
}

Result<std::optional<bindings::Route>> observe(const Store& store, Connection& conn, const Bot& running,
                                               std::int64_t next_offset, std::string_view external_key,
                                               std::string_view display_name, const bindings::Sender& sender) {
  auto loaded = TRY(bot(store, conn, running.connection_id));
  // The settings may have changed while the worker was polling. An update fetched with the old
  // token must neither move the offset nor record a chat.
  if (!loaded || loaded->bot_token != running.bot_token) return std::nullopt;
  std::string key = bot_key(running.bot_token);
  // With 120 stored under the same key, 121 updates the row, while 120 or 119 changes nothing.
  // Under a different key any offset replaces the row, even a lower one, because the numbers
  // belong to another bot.
  auto changed = conn.execute(
      "INSERT INTO kesh_telegram_offsets(connection_id,bot_key,next_offset) VALUES (?1,?2,?3)\n"
      "ON CONFLICT(connection_id) DO UPDATE SET bot_key=excluded.bot_key,next_offset=excluded.next_offset\n"
      "WHERE kesh_telegram_offsets.bot_key<>excluded.bot_key\n"
      "OR kesh_telegram_offsets.next_offset<excluded.next_offset",
      running.connection_id, key, next_offset);
  if (!changed) return store_error();
  if (*changed == 0) return std::nullopt;  // seen before
  // Runs on the same connection as the offset write, so both belong to the caller's one
  // transaction.
  return bindings::observe_binding(conn, loaded->plugin_uuid, workers::kTelegram.channel_id, loaded->connection_id,
                                   external_key, display_name, sender);
}

Result<std::int64_t> stored_offset(const Store& store, const Bot& bot) {
  auto conn = TRY(store.open(false));
  if (!conn) return 0;
  // Before the table exists no offset was stored, which means a start from 0 and not an error.
  if (!conn->has_table("kesh_telegram_offsets")) return 0;
  auto st = conn->prepare("SELECT next_offset FROM kesh_telegram_offsets WHERE connection_id=?1 AND bot_key=?2");
  if (!st || !st->bind_all(bot.connection_id, bot_key(bot.bot_token))) return store_error();
  auto row = st->step();
  if (!row) return store_error();
  if (!*row) return 0;
  auto value = st->get_i64(0);
  if (!value) return store_error();
  return *value;
}

}  // namespace tovira_app_server::channels::telegram

namespace tovira_app_server::channels::telegram {
// Checked at compile time, so a change to Bot that no longer fits the workers' requirements stops
// the build here.
static_assert(workers::Bot<Bot>);
}  // namespace tovira_app_server::channels::telegram
