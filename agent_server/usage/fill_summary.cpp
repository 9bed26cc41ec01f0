// The aggregate queries of a usage summary and the table they read.
#include <initializer_list>
#include <string_view>

#include "agent_server/usage/event.hpp"
#include "agent_server/usage/usage.hpp"

namespace tovira_app_server::usage {
namespace sqlite = tovira::platform::sqlite;

namespace {

// Chooses the strict reader for a column, and with it the JSON type the client sees.
enum class Col { Text, Int };

// Keys pair with result columns by position, not by name, so a key list must follow the order of
// its SELECT.
struct Key {
  const char* name;
  Col col;
};

// Reads column `i` with the strict readers, so a value of an unexpected storage type
// fails the request instead of being coerced into a wrong number.
sqlite::Expected<Json> column(const sqlite::Statement& st, int i, Col col) {
  if (col == Col::Text) return Json(TRY(st.get_text(i)));
  return Json(TRY(st.get_i64(i)));
}

// Builds one JSON object from the current row. For kTools the fifth key, avgMs, reads column 4,
// the average.
sqlite::Expected<Json> row_object(const sqlite::Statement& st, std::initializer_list<Key> keys) {
  Json obj = Json::object();
  int i = 0;
  for (const Key& k : keys) obj[k.name] = TRY(column(st, i++, k.col));
  return obj;
}

// A list query: `since` is bound to the first parameter and `limit` to the second.
sqlite::Expected<Json> list(sqlite::Connection& conn, std::string_view sql, int64_t since, int64_t limit,
                            std::initializer_list<Key> keys) {
  sqlite::Statement st = TRY(conn.prepare(sql));
  TRY(st.bind_all(since, limit));
  Json out = Json::array();
  while (TRY(st.step())) out.push_back(TRY(row_object(st, keys)));
  // When no row matches, this is an empty array, not null.
  return out;
}

// Has no lower time bound, so it finds the oldest event of the whole table, not of the requested
// period; an empty table gives 0.
constexpr std::string_view kFirstAt = "SELECT COALESCE(MIN(at),0) FROM usage_events";

// Reads both kinds in one pass. SUM over no rows is NULL, which the strict integer reader would
// refuse, hence COALESCE; COUNT gives 0 by itself. Two model rows with totals 100 and 50, one of
// them failed, plus one tool row give total 150, modelCalls 2, modelFailed 1 and toolCalls 1.
constexpr std::string_view kTotals =
    "SELECT "
    "COALESCE(SUM(input) FILTER (WHERE kind='model'),0),"
    "COALESCE(SUM(output) FILTER (WHERE kind='model'),0),"
    "COALESCE(SUM(total) FILTER (WHERE kind='model'),0),"
    "COUNT(*) FILTER (WHERE kind='model'),"
    "COALESCE(SUM(failed) FILTER (WHERE kind='model'),0),"
    "COUNT(*) FILTER (WHERE kind='tool'),"
    "COALESCE(SUM(failed) FILTER (WHERE kind='tool'),0),"
    "COUNT(DISTINCT session_id) "
    "FROM usage_events WHERE at>=?";

// A group has at least one row and the summed columns are NOT NULL, so no COALESCE is needed.
// Ending the order with the model name settles ties, which keeps the rows cut by LIMIT the same
// from run to run.
constexpr std::string_view kModels =
    "SELECT model,SUM(input),SUM(output),COUNT(*),SUM(failed) FROM usage_events "
    "WHERE at>=? AND kind='model' GROUP BY model "
    "ORDER BY SUM(total) DESC,COUNT(*) DESC,model ASC LIMIT ?";

// AVG returns a floating-point value, so the CAST is what lets the integer reader accept it. It
// drops the fraction: durations of 10 and 15 ms give 12. A tool name that comes from two sources
// gives two rows.
constexpr std::string_view kTools =
    "SELECT tool,source,COUNT(*),SUM(failed),CAST(AVG(duration_ms) AS INTEGER) FROM usage_events "
    "WHERE at>=? AND kind='tool' GROUP BY tool,source "
    "ORDER BY COUNT(*) DESC,tool ASC,source ASC LIMIT ?";

// Counts only successful load_skill calls, with the skill's name taken from detail.
constexpr std::string_view kSkills =
    "SELECT detail,COUNT(*) FROM usage_events "
    "WHERE at>=? AND kind='tool' AND tool='load_skill' AND detail<>'' AND failed=0 GROUP BY detail "
    "ORDER BY COUNT(*) DESC,detail ASC LIMIT ?";

// `sessions.id` is the primary key, so each group joins at most one title.
constexpr std::string_view kSessions =
    "SELECT e.session_id,COALESCE(MAX(s.title),''),SUM(e.total),COUNT(*) "
    "FROM usage_events e LEFT JOIN sessions s ON s.id=e.session_id "
    "WHERE e.at>=? AND e.kind='model' AND e.session_id<>'' GROUP BY e.session_id "
    "ORDER BY SUM(e.total) DESC,e.session_id ASC LIMIT ?";

}  // namespace

// Needs usage_events and also sessions, which kSessions joins. The first failure returns at once,
// leaving in `result` the keys set before it.
sqlite::Expected<void> fill_summary(sqlite::Connection& conn, int64_t since, Json& result) {
  {
    sqlite::Statement st = TRY(conn.prepare(kFirstAt));
    // An aggregate without GROUP BY yields one row even from an empty table, so only an error
    // needs handling here.
    TRY(st.step());
    result["firstAt"] = TRY(st.get_i64(0));
  }
  {
    sqlite::Statement st = TRY(conn.prepare(kTotals));
    TRY(st.bind(1, since));
    TRY(st.step());
    result["totals"] = TRY(row_object(st, {{"input", Col::Int},
                                           {"output", Col::Int},
                                           {"total", Col::Int},
                                           {"modelCalls", Col::Int},
                                           {"modelFailed", Col::Int},
                                           {"toolCalls", Col::Int},
                                           {"toolFailed", Col::Int},
                                           {"sessions", Col::Int}}));
  }
  result["models"] = TRY(list(
      conn, kModels, since, kMaxModels,
      {{"model", Col::Text}, {"input", Col::Int}, {"output", Col::Int}, {"calls", Col::Int}, {"failed", Col::Int}}));
  result["tools"] = TRY(list(
      conn, kTools, since, kMaxTools,
      {{"tool", Col::Text}, {"source", Col::Text}, {"calls", Col::Int}, {"failed", Col::Int}, {"avgMs", Col::Int}}));
  result["skills"] = TRY(list(conn, kSkills, since, kMaxSkills, {{"skill", Col::Text}, {"uses", Col::Int}}));
  // The LEFT JOIN keeps usage whose session row is gone, with an empty title.
  result["sessions"] =
      TRY(list(conn, kSessions, since, kMaxSessions,
               {{"sessionId", Col::Text}, {"title", Col::Text}, {"total", Col::Int}, {"calls", Col::Int}}));
  return {};
}

// One schema for the table, the writer's.
sqlite::Expected<void> ensure_table(sqlite::Connection& conn) { return conn.ensure_schema(kEventsSchema); }

}  // namespace tovira_app_server::usage
