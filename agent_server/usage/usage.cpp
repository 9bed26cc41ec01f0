// The usage request: the window in local calendar days, the skeleton of zeros, the read
// transaction and the single pass that fills the day series.
#include "agent_server/usage/usage.hpp"

#include <string_view>

#include "agent_server/usage/texts.hpp"
#include "agent_server/common/stores.hpp"

namespace tovira_app_server::usage {
namespace sqlite = tovira::platform::sqlite;
namespace time = tovira::platform::time;
using tovira::platform::Result;

namespace {

constexpr int64_t kMsPerDay = 86'400'000;

tovira::platform::Error from_db(const sqlite::Error& e) { return tovira::platform::Error(e.message); }

// Instants the calendar can name: years -9999 through 9999. Rows outside are skipped by
// the day pass rather than turned into dates nobody can show.
bool in_calendar_range(int64_t at) {
  static const int64_t lo = time::days_from_civil({-9999, 1, 1}) * kMsPerDay;
  static const int64_t hi = time::days_from_civil({10000, 1, 1}) * kMsPerDay - 1;
  return at >= lo && at <= hi;
}

Json skeleton(int64_t since) {
  Json totals = Json::object();
  for (const char* key :
       {"input", "output", "total", "modelCalls", "modelFailed", "toolCalls", "toolFailed", "sessions"})
    totals[key] = int64_t{0};
  Json result = Json::object();
  result["since"] = since;
  result["firstAt"] = int64_t{0};
  result["totals"] = std::move(totals);
  result["models"] = Json::array();
  result["tools"] = Json::array();
  result["skills"] = Json::array();
  result["sessions"] = Json::array();
  return result;
}

// The check runs inside the read transaction and reports a failing query, which a plain
// yes/no answer would hide.
sqlite::Expected<bool> table_exists(sqlite::Connection& conn, std::string_view name) {
  sqlite::Statement st = TRY(conn.prepare("SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?"));
  TRY(st.bind(1, name));
  return st.step();
}

sqlite::Expected<void> count_days(sqlite::Connection& conn, int64_t since, const time::Zone& zone, DaySeries& series) {
  sqlite::Statement st = TRY(conn.prepare("SELECT at,kind,input,output FROM usage_events WHERE at>=?"));
  TRY(st.bind(1, since));
  while (TRY(st.step())) {
    int64_t at = TRY(st.get_i64(0));
    if (!in_calendar_range(at)) continue;
    auto day = series.find(zone.to_local(at).date);
    if (day == series.end()) continue;  // dated after today: the clock was set back since
    std::string kind = TRY(st.get_text(1));
    if (kind == "model") {
      day->second.model_calls += 1;
      day->second.input += TRY(st.get_i64(2));
      day->second.output += TRY(st.get_i64(3));
    } else if (kind == "tool") {
      day->second.tool_calls += 1;
    }
  }
  return {};
}

sqlite::Expected<void> read_events(sqlite::Connection& conn, int64_t since, const time::Zone& zone, Json& result,
                                   DaySeries& series) {
  // One snapshot for every query, however many turns insert events meanwhile.
  sqlite::Transaction tx = TRY(sqlite::Transaction::begin(conn, sqlite::Begin::Deferred));
  if (TRY(table_exists(conn, "usage_events"))) {
    TRY(fill_summary(conn, since, result));
    TRY(count_days(conn, since, zone, series));
  }
  tx.rollback();  // nothing was written
  return {};
}

Json days_json(const DaySeries& series) {
  Json out = Json::array();
  for (const auto& [date, day] : series) {
    Json item = Json::object();
    item["day"] = time::format_date(date);
    item["input"] = day.input;
    item["output"] = day.output;
    item["modelCalls"] = day.model_calls;
    item["toolCalls"] = day.tool_calls;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

uint64_t window_days(uint64_t days) { return days >= 1 && days <= kMaxDays ? days : kDefaultDays; }

Result<Json> summary(const std::filesystem::path& home, uint64_t days, const time::Clock& clock) {
  const int64_t n = static_cast<int64_t>(window_days(days));
  const time::Zone zone = time::Zone::local();
  const time::CivilDate today = zone.to_local(clock.now_ms()).date;
  const time::CivilDate first = time::add_days(today, -(n - 1));
  const int64_t since = zone.from_local(time::CivilTime{first});

  Json result = skeleton(since);
  DaySeries series;
  for (int64_t i = 0; i < n; ++i) series.emplace(time::add_days(first, i), Day{});

  auto conn = TRY_MAP(
      sqlite::open_existing_store(common::stores::kSessions, home / common::stores::kSessionsFile, false), from_db);
  if (conn) TRY_MAP(read_events(*conn, since, zone, result, series), from_db);

  result["days"] = days_json(series);
  return result;
}

tovira::platform::Result<Json> query(const std::filesystem::path& home, uint64_t days, const time::Clock& clock) {
  auto result = summary(home, window_days(days), clock);
  if (!result) return std::unexpected(std::string(texts::kReadFailed) + result.error().message);
  return std::move(*result);
}

}  // namespace tovira_app_server::usage
