#include "tests/agent_server/history_render/store.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace history_test {

namespace sqlite = tovira::platform::sqlite;
namespace json = tovira::platform::json;

sqlite::Connection create_store(const std::filesystem::path& home, Tables tables) {
  auto db = sqlite::Connection::open(home / "sessions.db", sqlite::Open::ReadWriteCreate);
  if (!db) throw std::runtime_error(db.error().message);
  std::string schema =
      "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,"
      " updated_at INTEGER NOT NULL, workdir TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '',"
      " turn_count INTEGER NOT NULL DEFAULT 0, config TEXT NOT NULL DEFAULT '{}', messages TEXT NOT NULL DEFAULT '[]',"
      " archived_at INTEGER NOT NULL DEFAULT 0, manual_title TEXT NOT NULL DEFAULT '');";
  if (tables.transcript)
    schema +=
        "CREATE TABLE IF NOT EXISTS transcript (session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
        "  message_id TEXT NOT NULL, body TEXT NOT NULL, sequence INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  UNIQUE(session_id,message_id));";
  if (tables.work_state)
    schema +=
        "CREATE TABLE IF NOT EXISTS work_state (session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
        "  kind TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY(session_id,kind));";
  if (auto r = db->exec(schema); !r) throw std::runtime_error(r.error().message);
  return std::move(*db);
}

void add_session(sqlite::Connection& db, std::string_view id, std::string_view config, std::string_view messages) {
  auto r = db.execute("INSERT INTO sessions (id, created_at, updated_at, config, messages) VALUES (?, 1, 1, ?, ?)", id,
                      config, messages);
  ASSERT_TRUE(r) << r.error().message;
}

void add_transcript(sqlite::Connection& db, std::string_view session_id, std::string_view message_id,
                    std::string_view body) {
  auto r = db.execute("INSERT INTO transcript (session_id, message_id, body) VALUES (?, ?, ?)", session_id, message_id,
                      body);
  ASSERT_TRUE(r) << r.error().message;
}

void add_work_state(sqlite::Connection& db, std::string_view session_id, std::string_view kind, std::string_view body) {
  auto r = db.execute("INSERT INTO work_state (session_id, kind, body) VALUES (?, ?, ?)", session_id, kind, body);
  ASSERT_TRUE(r) << r.error().message;
}

std::string fixture_text(std::string_view name) {
  std::filesystem::path path =
      std::filesystem::path(TOVIRA_SOURCE_DIR) / "tests/agent_server/history_render/fixtures" / std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Json fixture(std::string_view name) {
  auto v = json::parse(fixture_text(name));
  if (!v) throw std::runtime_error(v.error().message);
  return *v;
}

std::vector<std::string> dumps(const std::vector<Json>& values) {
  std::vector<std::string> out;
  for (const Json& v : values) out.push_back(json::dump(v));
  return out;
}

std::vector<std::string> dumps(const Json& array) { return dumps(std::vector<Json>(array.begin(), array.end())); }

}  // namespace history_test
