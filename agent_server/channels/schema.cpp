#include "agent_server/channels/schema.hpp"

#include "agent_server/channels/texts.hpp"

namespace tovira_app_server::channels::schema {

using tovira::platform::Result;

namespace {

std::unexpected<std::string> store_error() { return std::unexpected(std::string(texts::kStoreError)); }

constexpr std::string_view kTables = R"(
CREATE TABLE IF NOT EXISTS channel_connections (
  id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL, plugin_uuid TEXT NOT NULL,
  name TEXT NOT NULL, created_at DATETIME, updated_at DATETIME
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_channel_connections_uuid ON channel_connections(uuid);
CREATE INDEX IF NOT EXISTS idx_channel_connections_plugin_uuid ON channel_connections(plugin_uuid);
CREATE TABLE IF NOT EXISTS channel_bindings (
  id INTEGER PRIMARY KEY AUTOINCREMENT, plugin_uuid TEXT NOT NULL, channel_id TEXT NOT NULL,
  connection_id TEXT NOT NULL DEFAULT '', external_key TEXT NOT NULL, display_name TEXT,
  thread_uuid TEXT, provider_id INTEGER, model_name TEXT, allowed NUMERIC NOT NULL,
  approval_policy TEXT NOT NULL DEFAULT 'never', allowed_tools TEXT, last_message DATETIME,
  created_at DATETIME, updated_at DATETIME
);
CREATE TABLE IF NOT EXISTS kesh_telegram_offsets (
  connection_id TEXT PRIMARY KEY, bot_key TEXT NOT NULL, next_offset INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS kesh_wechat_cursors (
  connection_id TEXT PRIMARY KEY, bot_key TEXT NOT NULL, cursor TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS kesh_wechat_receipts (
  id INTEGER PRIMARY KEY, connection_id TEXT NOT NULL, bot_key TEXT NOT NULL, event_key TEXT NOT NULL,
  UNIQUE(connection_id, bot_key, event_key)
);
CREATE INDEX IF NOT EXISTS idx_kesh_wechat_receipts_conn ON kesh_wechat_receipts(connection_id, id);
CREATE TABLE IF NOT EXISTS kesh_channel_receipts (
  id INTEGER PRIMARY KEY, connection_id TEXT NOT NULL, channel_id TEXT NOT NULL, account_key TEXT NOT NULL,
  event_key TEXT NOT NULL, UNIQUE(connection_id, channel_id, account_key, event_key)
);
CREATE INDEX IF NOT EXISTS idx_kesh_channel_receipts_conn ON kesh_channel_receipts(connection_id, channel_id, id);
CREATE TABLE IF NOT EXISTS kesh_channel_pending (
  id INTEGER PRIMARY KEY, connection_id TEXT NOT NULL, channel_id TEXT NOT NULL, account_key TEXT NOT NULL,
  event_key TEXT NOT NULL, chat_key TEXT NOT NULL, sender TEXT NOT NULL DEFAULT '', text TEXT NOT NULL,
  message TEXT NOT NULL, pieces TEXT, delivered INTEGER NOT NULL DEFAULT 0, sending INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME, session_id TEXT, UNIQUE(connection_id, channel_id, event_key)
);
)";

// Messages an earlier version kept pending in tables of their own (one per transport) move
// into the shared table once, as the messages they are, not yet answered.
constexpr std::string_view kTelegramPending = R"(
INSERT OR IGNORE INTO kesh_channel_pending(connection_id,channel_id,account_key,event_key,chat_key,sender,text,message)
SELECT connection_id,'telegram',bot_key,CAST(update_id AS TEXT),external_key,
  CASE WHEN is_group THEN sender_id ELSE '' END,text,json_object('chatId',chat_id,'threadId',thread_id)
FROM kesh_telegram_pending ORDER BY update_id;
DROP TABLE kesh_telegram_pending;
)";
constexpr std::string_view kWechatPending = R"(
INSERT OR IGNORE INTO kesh_channel_pending(connection_id,channel_id,account_key,event_key,chat_key,sender,text,message)
SELECT connection_id,'wechat',bot_key,event_key,json_extract(message,'$.fromUserId'),'',
  json_extract(message,'$.text'),
  json_object('contextToken',json_extract(message,'$.contextToken'),'media',json(json_extract(message,'$.media')))
FROM kesh_wechat_pending WHERE json_valid(message) AND json_type(message,'$.fromUserId')='text'
  AND json_type(message,'$.text')='text' AND json_type(message,'$.contextToken')='text'
  AND json_type(message,'$.media')='array'
ORDER BY id;
DROP TABLE kesh_wechat_pending;
)";

constexpr std::string_view kIndexes = R"(
DROP INDEX IF EXISTS idx_channel_binding_key;
CREATE UNIQUE INDEX IF NOT EXISTS idx_channel_binding_conn_key
  ON channel_bindings(plugin_uuid, channel_id, connection_id, external_key);
CREATE INDEX IF NOT EXISTS idx_channel_bindings_thread_uuid ON channel_bindings(thread_uuid);
)";

struct Column {
  const char* table;
  const char* name;
  const char* add;
};

// Older tables gain these one at a time. Of the bindings' columns, the last three hold a group
// chat's kind, the senders the user approved in it and the senders seen there (for the page
// to offer). A pending message's `session_id` is the session chosen for its chat before that
// session is made, so a run that ends between making it and binding the chat finds it again.
constexpr Column kColumns[] = {
    {"channel_bindings", "connection_id",
     "ALTER TABLE channel_bindings ADD COLUMN connection_id TEXT NOT NULL DEFAULT ''"},
    {"channel_bindings", "approval_policy",
     "ALTER TABLE channel_bindings ADD COLUMN approval_policy TEXT NOT NULL DEFAULT 'never'"},
    {"channel_bindings", "allowed_tools", "ALTER TABLE channel_bindings ADD COLUMN allowed_tools TEXT"},
    {"channel_bindings", "is_group", "ALTER TABLE channel_bindings ADD COLUMN is_group NUMERIC NOT NULL DEFAULT 0"},
    {"channel_bindings", "allowed_senders", "ALTER TABLE channel_bindings ADD COLUMN allowed_senders TEXT"},
    {"channel_bindings", "senders", "ALTER TABLE channel_bindings ADD COLUMN senders TEXT"},
    {"kesh_channel_pending", "session_id", "ALTER TABLE kesh_channel_pending ADD COLUMN session_id TEXT"},
};

Result<bool> has_legacy_rows(Connection& conn, std::string_view plugin_uuid) {
  auto st = conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM plugin_configs WHERE plugin_uuid=?1 AND connection_id='')"
      " OR EXISTS(SELECT 1 FROM channel_bindings WHERE plugin_uuid=?1 AND connection_id='')");
  if (!st || !st->bind(1, plugin_uuid)) return store_error();
  auto row = st->step();
  if (!row || !*row) return store_error();
  return st->i64(0) != 0;
}

// Whether any row might be a legacy one: a plugin setting without a connection of a plugin
// that is one of the bundles, or a binding without one. Most writes find none and skip the
// look-ups of each bundle.
Result<bool> may_have_legacy_rows(Connection& conn) {
  static const std::string query = [] {
    std::string q =
        "SELECT EXISTS(SELECT 1 FROM channel_bindings WHERE connection_id='') OR EXISTS(SELECT 1 FROM plugin_configs "
        "WHERE connection_id='' AND plugin_uuid IN (SELECT uuid FROM plugins WHERE source='builtin' AND (0";
    int n = 0;
    for (std::size_t i = 0; i < BUNDLES().size(); ++i, n += 2)
      q += " OR uuid=?" + std::to_string(n + 1) + " OR plugin_id=?" + std::to_string(n + 2);
    return q + ")))";
  }();
  auto st = conn.prepare(query);
  if (!st) return store_error();
  int n = 0;
  for (const Bundle* bundle : BUNDLES()) {
    if (!st->bind(++n, bundle->uuid()) || !st->bind(++n, bundle->plugin_id())) return store_error();
  }
  auto row = st->step();
  if (!row || !*row) return store_error();
  return st->i64(0) != 0;
}

Result<void> adopt_legacy(Connection& conn) {
  if (!TRY(may_have_legacy_rows(conn))) return {};
  for (const Bundle* bundle : BUNDLES()) {
    auto plugin = TRY(resolve(&conn, *bundle));
    if (!plugin.installed || !TRY(has_legacy_rows(conn, plugin.uuid))) continue;
    std::size_t existing = TRY(accounts(conn, plugin.uuid)).size();
    std::string name = existing ? default_name(*bundle, existing) : base_name(*bundle);
    auto created = TRY(create_account(conn, plugin.uuid, name));
    if (!conn.execute("UPDATE plugin_configs SET connection_id=?2 WHERE plugin_uuid=?1 AND connection_id=''",
                      plugin.uuid, created.uuid) ||
        !conn.execute("UPDATE channel_bindings SET connection_id=?2 WHERE plugin_uuid=?1 AND connection_id=''",
                      plugin.uuid, created.uuid))
      return store_error();
  }
  return {};
}

}  // namespace

Result<void> ensure_tables(Connection& conn) {
  if (!conn.exec(kTables)) return store_error();
  for (const Column& column : kColumns) {
    auto has = conn.has_column(column.table, column.name);
    if (!has) return store_error();
    if (!*has && !conn.exec(column.add)) return store_error();
  }
  if (!conn.exec(kIndexes)) return store_error();
  if (conn.has_table("kesh_telegram_pending") && !conn.exec(kTelegramPending)) return store_error();
  if (conn.has_table("kesh_wechat_pending") && !conn.exec(kWechatPending)) return store_error();
  return {};
}

Result<void> adopt(Connection& conn) { return adopt_legacy(conn); }

Result<void> ensure(Connection& conn) {
  TRY(ensure_tables(conn));
  return adopt_legacy(conn);
}

}  // namespace tovira_app_server::channels::schema
