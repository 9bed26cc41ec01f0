#include "agent_server/turn_store/stamps.hpp"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <string>

namespace tovira_app_server::turn {

namespace sqlite = tovira::platform::sqlite;

namespace {

// A stamp is trusted only while all three triggers are there: a text written while one was
// gone leaves the stamp of the text before it.
#define TOVIRA_STAMP_TRIGGERS_PRESENT                                                             \
  "(SELECT count(*) FROM sqlite_master WHERE type='trigger' AND tbl_name='sessions' AND name IN " \
  "('history_stamp_insert','history_stamp_update','history_stamp_delete'))=3"

// Statements run one by one outside a transaction: the stale stamps go before any trigger is
// made, so nothing written meanwhile keeps one.
constexpr const char* kStampSchema =
    "CREATE TABLE IF NOT EXISTS history_stamps ("
    " session_id TEXT PRIMARY KEY,"
    " stamp INTEGER NOT NULL) WITHOUT ROWID;"
    "DELETE FROM history_stamps WHERE NOT " TOVIRA_STAMP_TRIGGERS_PRESENT
    ";"
    "CREATE TRIGGER IF NOT EXISTS history_stamp_insert AFTER INSERT ON sessions BEGIN"
    " INSERT OR REPLACE INTO history_stamps VALUES (NEW.id, random()); END;"
    "CREATE TRIGGER IF NOT EXISTS history_stamp_update AFTER UPDATE OF id, messages ON sessions BEGIN"
    " DELETE FROM history_stamps WHERE session_id = OLD.id;"
    " INSERT OR REPLACE INTO history_stamps VALUES (NEW.id, random()); END;"
    "CREATE TRIGGER IF NOT EXISTS history_stamp_delete AFTER DELETE ON sessions BEGIN"
    " DELETE FROM history_stamps WHERE session_id = OLD.id; END;";

constexpr const char* kTriggersSql = "SELECT " TOVIRA_STAMP_TRIGGERS_PRESENT;
constexpr const char* kStampSql = "SELECT stamp FROM history_stamps WHERE session_id = ?";

// The schema version at which each file's triggers were last found whole. Dropping a trigger
// (or the table) changes the version, so the schema is looked through again only then, not
// at every read.
struct Verified {
  std::mutex mutex;
  std::map<std::string, int64_t> versions;
};

Verified& verified() {
  static auto* v = new Verified();
  return *v;
}

// Files a process opens are few; a test run opens thousands, each once.
constexpr std::size_t kVerifiedFiles = 64;

std::optional<int64_t> single_integer(sqlite::Connection& conn, const char* sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row || st->type(0) != sqlite::Type::Integer) return std::nullopt;
  return st->i64(0);
}

bool triggers_whole(sqlite::Connection& conn) {
  auto version = single_integer(conn, "PRAGMA schema_version");
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  if (!version || !name) return false;
  std::string file(name);
  Verified& v = verified();
  {
    std::lock_guard lock(v.mutex);
    if (auto it = v.versions.find(file); it != v.versions.end() && it->second == *version) return true;
  }
  if (single_integer(conn, kTriggersSql) != 1) return false;
  std::lock_guard lock(v.mutex);
  if (v.versions.size() >= kVerifiedFiles) v.versions.clear();
  v.versions[file] = *version;
  return true;
}

}  // namespace

sqlite::Expected<void> ensure_history_stamps(sqlite::Connection& conn) { return conn.ensure_schema(kStampSchema); }

std::optional<int64_t> history_stamp(sqlite::Connection& conn, std::string_view session_id) {
  if (!triggers_whole(conn)) return std::nullopt;
  auto st = conn.prepare(kStampSql);
  if (!st || !st->bind(1, session_id)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row || st->type(0) != sqlite::Type::Integer) return std::nullopt;
  return st->i64(0);
}

}  // namespace tovira_app_server::turn
