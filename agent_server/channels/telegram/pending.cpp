/*
 * Stores admitted messages as rows until their delivery has ended. add_pending() writes through
 * the caller's connection, so the row shares the caller's transaction, whereas load_pending() and
 * remove_pending() open the database by path themselves. A row is identified by connection, bot
 * key and update id, and all three must match for a removal. Database failures are reduced to one
 * fixed text.
 */
#include "agent_server/channels/telegram/pending.hpp"

#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::channels::telegram {

namespace sqlite = tovira::platform::sqlite;
using tovira::platform::fail;
using tovira::platform::Result;

namespace {

// The bot key is part of the primary key because update ids are numbered per bot, so two tokens of
// one connection may use the same id. A NULL thread_id stands for a message outside any forum
// topic.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS kesh_telegram_pending("
    "connection_id TEXT NOT NULL,"
    "bot_key TEXT NOT NULL,"
    "update_id INTEGER NOT NULL,"
    "external_key TEXT NOT NULL,"
    "chat_id INTEGER NOT NULL,"
    "thread_id INTEGER,"
    "display_name TEXT NOT NULL,"
    "text TEXT NOT NULL,"
    "is_group INTEGER NOT NULL DEFAULT 0,"
    "sender_id TEXT NOT NULL DEFAULT '',"
    "sender_name TEXT NOT NULL DEFAULT '',"
    "PRIMARY KEY(connection_id,bot_key,update_id))";

// Database failures surface as the store's one text; the caller decides what it means.
constexpr std::string_view kStoreError = "无法读取或保存消息渠道";

std::unexpected<tovira::platform::Error> store_error() { return fail(std::string(kStoreError)); }

}  // namespace

Result<void> ensure_pending_table(sqlite::Connection& db) {
  auto r = db.ensure_schema(kSchema);
  if (!r) return fail(std::string(kStoreError));
  return {};
}

Result<void> add_pending(sqlite::Connection& db, std::string_view connection_id, std::string_view bot_key,
                         std::int64_t update_id, const Inbound& message) {
  // Creating the table here spares callers a setup step before the first message.
  TRY(ensure_pending_table(db));
  // Admitting the same update again overwrites its row instead of failing on the primary key.
  auto r = db.execute(
      "INSERT OR REPLACE INTO kesh_telegram_pending"
      "(connection_id,bot_key,update_id,external_key,chat_id,thread_id,display_name,text,is_group,sender_id,"
      "sender_name) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
      connection_id, bot_key, update_id, message.external_key, message.chat_id, message.thread_id, message.display_name,
      message.text, message.group, message.sender_id, message.sender_name);
  if (!r) return store_error();
  return {};
}

// Loading also cleans up: it deletes outdated rows before it reads, so it needs a database it can
// write to.
Result<std::vector<PendingMessage>> load_pending(const std::filesystem::path& database, std::string_view connection_id,
                                                 std::string_view bot_key) {
  std::vector<PendingMessage> out;
  auto opened = sqlite::Connection::open_existing(database, true);
  if (!opened) return store_error();
  if (!*opened) return out;
  sqlite::Connection& db = **opened;
  if (!db.has_table("kesh_telegram_pending")) return out;
  // After a token change the old bot's messages can no longer be answered by this worker, so their
  // rows are removed. Other connections are untouched by this statement.
  auto stale =
      db.execute("DELETE FROM kesh_telegram_pending WHERE connection_id=?1 AND bot_key<>?2", connection_id, bot_key);
  if (!stale) return store_error();
  // Messages of connections deleted since are never served: their texts go with them.
  if (db.has_table("channel_connections")) {
    auto gone = db.execute(
        "DELETE FROM kesh_telegram_pending WHERE connection_id NOT IN (SELECT uuid FROM channel_connections)");
    if (!gone) return store_error();
  }
  // The column order matters: the reads below go by position, from 0 for update_id to 8 for
  // sender_name.
  auto st = db.prepare(
      "SELECT update_id,external_key,chat_id,thread_id,display_name,text,is_group,sender_id,sender_name FROM "
      "kesh_telegram_pending"
      " WHERE connection_id=?1 AND bot_key=?2 ORDER BY update_id");
  if (!st) return store_error();
  auto bound = st->bind_all(connection_id, bot_key);
  if (!bound) return store_error();
  for (;;) {
    auto row = st->step();
    if (!row) return store_error();
    if (!*row) break;
    // Two levels are kept apart here: a failed read is an error, while a NULL column is a valid
    // empty thread id.
    auto thread = st->get_opt_i64(3);
    if (!thread) return store_error();
    Inbound in;
    in.external_key = st->text(1);
    in.chat_id = st->i64(2);
    in.thread_id = *thread;
    in.display_name = st->text(4);
    in.text = st->text(5);
    in.group = st->i64(6) != 0;
    in.sender_id = st->text(7);
    in.sender_name = st->text(8);
    out.emplace_back(st->i64(0), std::move(in));
  }
  return out;
}

Result<void> remove_pending(const std::filesystem::path& database, std::string_view connection_id,
                            std::string_view bot_key, std::int64_t update_id) {
  auto opened = sqlite::Connection::open_existing(database, true);
  if (!opened) return store_error();
  // Nothing stored means nothing to forget, so this counts as success. The order of the test
  // matters, since the table check dereferences the connection.
  if (!*opened || !(*opened)->has_table("kesh_telegram_pending")) return {};
  // Deleting a row that is already gone succeeds as well, so a repeated call does no harm.
  auto r =
      (*opened)->execute("DELETE FROM kesh_telegram_pending WHERE connection_id=?1 AND bot_key=?2 AND update_id=?3",
                         connection_id, bot_key, update_id);
  if (!r) return store_error();
  return {};
}

}  // namespace tovira_app_server::channels::telegram
