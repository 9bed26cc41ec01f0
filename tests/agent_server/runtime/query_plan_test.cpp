// Every statement a turn runs, over a session of 10,000 stored messages, goes through
// EXPLAIN QUERY PLAN: none may read the whole of a table that grows with the conversation
// or sort such a table's rows for its ORDER BY, or a long conversation's turn costs more
// with every message stored.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;

// The text of every statement stepped on a connection opened while collecting is on.
struct Collected {
  std::mutex mutex;
  std::set<std::string> statements;
  bool on = false;
};

Collected& collected() {
  static Collected c;
  return c;
}

int on_statement(unsigned type, void*, void* p, void*) {
  if (type != SQLITE_TRACE_STMT) return 0;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  if (!sql) return 0;
  Collected& c = collected();
  std::lock_guard lock(c.mutex);
  if (c.on) c.statements.insert(sql);
  return 0;
}

int trace_connection(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, nullptr);
  return SQLITE_OK;
}

// Every connection opened while it lives reports its statements.
class Tracing {
 public:
  Tracing() {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_connection));
    std::lock_guard lock(collected().mutex);
    collected().statements.clear();
    collected().on = true;
  }
  ~Tracing() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(trace_connection));
    std::lock_guard lock(collected().mutex);
    collected().on = false;
  }
  std::set<std::string> statements() {
    std::lock_guard lock(collected().mutex);
    return collected().statements;
  }
};

// A conversation as turns leave it: user messages, assistant answers with a tool call, tool
// results; one completed submission per user message.
void seed(Harness& t, const std::string& sid, int count) {
  t.h.sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < " + std::to_string(count - 1) +
          ") UPDATE sessions SET messages=(SELECT json_group_array(CASE i % 3"
          " WHEN 0 THEN json_object('ID','user_'||i,'Role','user','Content','question '||i,'RequestID','q'||i,"
          "'At',1710408600000+i)"
          " WHEN 1 THEN json_object('ID','msg_'||i,'Role','assistant','Content','Looking.','At',1710408600000+i,"
          "'ToolCalls',json_array(json_object('id','call_'||i,'name','read_file','arguments','{}')))"
          " ELSE json_object('ID','tool_'||i,'Role','tool','Content','result','ToolCallID','call_'||(i-1),"
          "'At',1710408600000+i) END) FROM n) WHERE id='" +
          sid + "'");
}

void seed_submissions(Harness& t, const std::string& sid, int count) {
  t.h.sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+3 FROM n WHERE i < " + std::to_string(count - 3) +
          ") INSERT INTO submissions SELECT '" + sid +
          "','seeded_'||i,'seeded','seeded_turn_'||i,'completed','{\"mode\":\"normal\",\"text\":\"question\"}',"
          "1710408600000+i FROM n");
}

bool data_statement(const std::string& sql) {
  std::size_t at = sql.find_first_not_of(" \t\r\n(");
  if (at == std::string::npos) return false;
  std::string word;
  for (std::size_t i = at; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
  return word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "WITH" ||
         word == "REPLACE";
}

struct PlanRow {
  int id = 0;
  int parent = 0;
  std::string detail;
};

class Database {
 public:
  explicit Database(const std::filesystem::path& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    // The test's own statements are not the turn's.
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The plan's rows, or nullopt with SQLite's message when the statement does not prepare.
  std::optional<std::vector<PlanRow>> plan(const std::string& sql, std::string& message) {
    sqlite3_stmt* st = nullptr;
    std::string text = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(db_, text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      message = sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      return std::nullopt;
    }
    std::vector<PlanRow> rows;
    while (sqlite3_step(st) == SQLITE_ROW)
      rows.push_back({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                      reinterpret_cast<const char*>(sqlite3_column_text(st, 3))});
    sqlite3_finalize(st);
    return rows;
  }

  std::map<std::string, int64_t> row_counts() {
    std::map<std::string, int64_t> counts;
    std::vector<std::string> tables;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%'", -1, &st,
                       nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    for (const auto& name : tables) {
      std::string sql = "SELECT count(*) FROM \"" + name + "\"";
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        counts[name] = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    return counts;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The table a plan row reads ("SCAN transcript USING INDEX …" gives "transcript").
std::string table_of(const std::string& detail) {
  for (std::string_view verb : {"SCAN ", "SEARCH "}) {
    if (!detail.starts_with(verb)) continue;
    std::string rest = detail.substr(verb.size());
    return rest.substr(0, rest.find(' '));
  }
  return "";
}

// Whether a read takes every row of the session: a scan, or a search on the session alone.
bool whole_session(const std::string& detail) {
  if (detail.starts_with("SCAN ")) return true;
  auto open = detail.find(" (");
  return open != std::string::npos && detail.substr(open) == " (session_id=?)";
}

// What in the plan reads more of a growing table the longer the conversation: a scan of it
// (through an index or not), or a sort for ORDER BY of the session's rows taken whole (a
// search on the session and its state sorts only the rows in those states; a search on the
// session in the index's order stops at its LIMIT).
std::vector<std::string> full_reads(const std::vector<PlanRow>& plan, const std::set<std::string>& growing) {
  std::vector<std::string> found;
  for (const auto& row : plan) {
    std::string table = table_of(row.detail);
    if (row.detail.starts_with("SCAN ") && growing.contains(table)) found.push_back(row.detail);
    if (!row.detail.starts_with("USE TEMP B-TREE FOR") || row.detail.find("ORDER BY") == std::string::npos) continue;
    for (const auto& sibling : plan)
      if (sibling.parent == row.parent && growing.contains(table_of(sibling.detail)) && whole_session(sibling.detail))
        found.push_back(row.detail + " after " + sibling.detail);
  }
  return found;
}

bool wait_idle(Harness& t, const std::string& sid) {
  for (int i = 0; i < 2000 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return t.idle(sid);
}

// The turn tables as a database made before their indexes holds them.
constexpr const char* kUnindexedTurnTables =
    "CREATE TABLE work_state (session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,"
    " kind TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY (session_id, kind));"
    "CREATE TABLE submissions (session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,"
    " request_id TEXT NOT NULL, fingerprint TEXT NOT NULL, turn_id TEXT NOT NULL, state TEXT NOT NULL,"
    " payload TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (session_id, request_id));"
    "CREATE TABLE transcript (session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,"
    " message_id TEXT NOT NULL, body TEXT NOT NULL, sequence INTEGER PRIMARY KEY AUTOINCREMENT,"
    " UNIQUE (session_id, message_id));";

// The kinds of session whose turns are checked.
enum class Kind { Desktop, Other, CodeMode, Project, Goal };

// A session as the desktop starts one of the kind: a project's in the project's own folder.
std::string start_kind(Harness& t, Kind kind) {
  if (kind == Kind::Project) {
    auto folder = t.h.agent_home().parent_path() / "project";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "AGENTS.md") << "Answer briefly.\n";
    Json params = {
        {"workdir", folder.string()},
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}}};
    Json started =
        t.send(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/start"}, {"params", params}}));
    return started["result"]["sessionId"].get<std::string>();
  }
  return t.start_session();
}

// The page sets the session's goal, or resumes it once a turn has stopped it at a checkpoint.
Json set_goal(Harness& t, const std::string& sid, bool resume) {
  Json params = {{"sessionId", sid}};
  if (resume)
    params["update"] = {{"status", "active"}};
  else
    params["goal"] = {{"objective", "Answer the questions"}, {"acceptance", "All answered"}};
  Json frame = {{"jsonrpc", "2.0"}, {"id", 3}, {"method", resume ? "goal/update" : "goal/set"}, {"params", params}};
  return t.send(json::dump(frame));
}

// The desktop's runtime, whose turns also gather the recent requests for the command reviewer
// (a plain session, a Code Mode one, a project's, a goal's), or one that is not the desktop's
// (as a sub-agent's session takes its turns); over a database made before the turn tables had
// their indexes, so the first turn adds them.
void check_turn_plans(Kind kind) {
  constexpr int kMessages = 10000;
  const bool desktop = kind != Kind::Other;
  Tracing tracing;
  Harness t;
  if (desktop) {
    t.runtime().set_desktop(true);
    ASSERT_FALSE(t.runtime().desktop_services().set_desktop_policy("on-write"));
  }
  if (kind == Kind::CodeMode) t.runtime().desktop_services().set_desktop_chat_preferences(true, true);
  std::string sid = start_kind(t, kind);
  seed(t, sid, kMessages);
  ASSERT_EQ(t.h.sql(kUnindexedTurnTables), "");
  ASSERT_EQ(t.h.sql("SELECT count(*) FROM sqlite_schema WHERE name IN ('submissions_state','transcript_sequence')"),
            "0\n");
  if (kind == Kind::Goal) {
    Json set = set_goal(t, sid, false);
    ASSERT_TRUE(set.contains("result")) << set.dump();
  }
  Database db(t.h.database());
  // The first turn copies the stored conversation into the transcript; the next one runs as
  // every later turn does, and a message queued behind it is claimed when it ends. A turn
  // with an active goal whose answers leave the goal as it was asks the model twice more to
  // go on before it stops at a checkpoint, and the page resumes the goal before the next.
  // The queued turn meets the goal stopped and answers once.
  const int rounds = kind == Kind::Goal ? 3 : 1;
  for (int i = 0; i < 3 * rounds; ++i) t.models.push(ScriptedReply::sse(chat_answer("ok")));
  ASSERT_TRUE(t.turn_start(sid, "r1", "first").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  ASSERT_TRUE(wait_idle(t, sid));
  seed_submissions(t, sid, kMessages);
  if (kind == Kind::Goal) {
    Json resumed = set_goal(t, sid, true);
    ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
  }
  auto before = db.row_counts();
  ASSERT_TRUE(t.turn_start(sid, "r2", "second").contains("result"));
  ASSERT_TRUE(t.turn_start(sid, "r3", "queued", "queue").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 3, 60));
  ASSERT_TRUE(wait_idle(t, sid));
  for (const auto& e : t.events())
    if (e.value("method", "") == "turn/completed") {
      EXPECT_FALSE(e["params"].contains("error")) << e.dump();
    }
  ASSERT_EQ(t.h.sql("SELECT count(*) FROM transcript WHERE session_id='" + sid + "'"),
            std::to_string(kMessages + (kind == Kind::Goal ? 10 : 6)) + "\n");
  EXPECT_EQ(t.h.sql("SELECT name FROM sqlite_schema WHERE type='index' AND name NOT LIKE 'sqlite_%' AND tbl_name IN "
                    "('transcript','submissions') ORDER BY name"),
            "submissions_state\ntranscript_sequence\n");

  // A table grows with the conversation when the turns added rows to it or it holds one row
  // per stored message or turn of the session.
  auto after = db.row_counts();
  std::set<std::string> growing;
  for (const auto& [table, count] : after)
    if (count > before[table] || count >= kMessages / 4) growing.insert(table);
  ASSERT_TRUE(growing.contains("transcript"));
  ASSERT_TRUE(growing.contains("submissions"));

  auto statements = tracing.statements();
  std::size_t checked = 0;
  bool review_capture = false;
  for (const auto& sql : statements) {
    if (!data_statement(sql)) continue;
    std::string message;
    auto plan = db.plan(sql, message);
    ASSERT_TRUE(plan) << sql << ": " << message;
    ++checked;
    review_capture |= sql.find("$.AgentAssigned") != std::string::npos;
    for (const auto& read : full_reads(*plan, growing)) ADD_FAILURE() << read << "\n  in: " << sql;
  }
  EXPECT_GT(checked, 10u);
  // Only the desktop's turns take the branch that gathers the reviewer's requests.
  EXPECT_EQ(review_capture, desktop);
}

TEST(TurnQueryPlans, NoTurnStatementReadsAWholeGrowingTable) {
  const std::pair<Kind, const char*> kinds[] = {{Kind::Desktop, "the desktop's runtime"},
                                                {Kind::Other, "a runtime that is not the desktop's"},
                                                {Kind::CodeMode, "a Code Mode session"},
                                                {Kind::Project, "a project's session"},
                                                {Kind::Goal, "a session with a goal"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    check_turn_plans(kind);
  }
}

}  // namespace
