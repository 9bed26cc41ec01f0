#include "agent_server/plugin_configs/plugin_configs.hpp"

#include <chrono>
#include <system_error>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/plugin_configs/texts.hpp"
#include "platform/time/time.hpp"
#include "platform/result/discard.hpp"
#include "agent_server/common/stores.hpp"

namespace tovira_app_server::plugin_configs {

namespace sqlite = tovira::platform::sqlite;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

}  // namespace

std::string now_text() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string text = tovira::platform::time::format_rfc3339_utc(ms.count());
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

sqlite::Expected<bool> connection_column(Connection& conn) {
  return conn.has_column("plugin_configs", "connection_id");
}

Result<void> ensure_schema(Connection& conn) {
  if (!conn.exec(kSchema)) return fail(texts::kCannotInit);
  auto column = connection_column(conn);
  if (!column) return fail(texts::kCannotInit);
  if (!*column && !conn.exec("ALTER TABLE plugin_configs ADD COLUMN connection_id TEXT NOT NULL DEFAULT ''"))
    return fail(texts::kCannotInit);
  if (!conn.exec("DROP INDEX IF EXISTS idx_plugin_config_key;\n"
                 "         CREATE UNIQUE INDEX IF NOT EXISTS idx_plugin_config_conn_key\n"
                 "            ON plugin_configs(plugin_uuid, connection_id, key);"))
    return fail(texts::kCannotInit);
  return {};
}

Result<std::optional<Connection>> open(const Path& database, bool create) {
  if (!create) {
    std::error_code ec;
    bool exists = std::filesystem::exists(database, ec);
    if (ec) return fail(texts::kCannotAccess);
    if (!exists) return std::optional<Connection>();
    auto conn = sqlite::open_store(common::stores::kApplication, database, sqlite::Open::ReadOnly);
    if (!conn) return fail(texts::kCannotOpen);
    auto st = conn->prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='plugin_configs')");
    if (!st) return fail(texts::kCannotReadStore);
    auto row = st->step();
    if (!row || !*row) return fail(texts::kCannotReadStore);
    auto exists_table = st->get_bool(0);
    if (!exists_table) return fail(texts::kCannotReadStore);
    if (!*exists_table) return std::optional<Connection>();
    return std::optional<Connection>(std::move(*conn));
  }
  auto conn = sqlite::open_store(common::stores::kApplication, database, sqlite::Open::ReadWriteCreate);
  if (!conn) return fail(texts::kCannotOpen);
  if (!conn->exec("BEGIN IMMEDIATE")) return fail(texts::kCannotOpen);
  // A refused rollback still ends the transaction with the connection, which is dropped.
  if (auto ok = ensure_schema(*conn); !ok) {
    tovira::platform::discard(conn->exec("ROLLBACK"));
    return std::unexpected(ok.error());
  }
  if (!conn->exec("COMMIT")) {
    tovira::platform::discard(conn->exec("ROLLBACK"));
    return fail(texts::kCannotInit);
  }
  return std::optional<Connection>(std::move(*conn));
}

Result<std::optional<std::string>> read(const Path& database, Connection& conn, const FieldKey& key) {
  auto column = connection_column(conn);
  if (!column) return fail(texts::kCannotRead);
  std::string sql = "SELECT value FROM plugin_configs WHERE plugin_uuid=?1 AND ";
  sql += *column ? "connection_id" : "''";
  sql += "=?2 AND key=?3";
  auto st = conn.prepare(sql);
  if (!st || !st->bind_all(key.plugin_uuid, key.connection_id, key.key)) return fail(texts::kCannotRead);
  auto row = st->step();
  if (!row) return fail(texts::kCannotRead);
  if (!*row) return std::optional<std::string>();
  if (st->is_null(0)) return fail(texts::kCannotRead);
  auto value = st->get_text(0);
  if (!value) return fail(texts::kCannotRead);
  auto opened = credentials::open_credential(database, *value);
  if (!opened) return std::unexpected(opened.error());
  return std::optional<std::string>(std::move(*opened));
}

Result<void> write_field(const Path& database, Connection& conn, const FieldKey& key, std::string_view value,
                         bool secret) {
  std::string stored(value);
  if (secret) {
    auto may_create = credentials::may_create_key(conn, database);
    if (!may_create) return std::unexpected(may_create.error());
    auto sealed = credentials::seal_credential(database, value, *may_create);
    if (!sealed) return std::unexpected(sealed.error());
    stored = std::move(*sealed);
  }
  auto done = conn.execute(
      "INSERT INTO plugin_configs(plugin_uuid,connection_id,key,value,secret,updated_at)\n"
      "         VALUES(?1,?2,?3,?4,?5,?6)\n"
      "         ON CONFLICT(plugin_uuid,connection_id,key) DO UPDATE SET\n"
      "         value=excluded.value,secret=excluded.secret,updated_at=excluded.updated_at",
      key.plugin_uuid, key.connection_id, key.key, stored, int64_t{secret ? 1 : 0}, now_text());
  if (!done) return fail(texts::kCannotSave);
  return {};
}

Result<void> remove(Connection& conn, const FieldKey& key) {
  if (!conn.execute("DELETE FROM plugin_configs WHERE plugin_uuid=?1 AND connection_id=?2 AND key=?3", key.plugin_uuid,
                    key.connection_id, key.key))
    return fail(texts::kCannotDelete);
  return {};
}

}  // namespace tovira_app_server::plugin_configs
