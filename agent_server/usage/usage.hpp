// Usage statistics for the page: token, request and tool-call counts over the last N
// local calendar days, read from the `usage_events` table of sessions.db. This module only
// reads (read-only connection, one deferred transaction); the turn loop writes the rows.
// A missing database or table is not an error: the answer is then a summary of zeros.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::usage {

using Json = tovira::platform::json::Json;

// Counters of one local calendar day.
struct Day {
  int64_t input = 0;        // sum of `input` of the day's "model" rows
  int64_t output = 0;       // sum of `output` of the day's "model" rows
  int64_t model_calls = 0;  // number of "model" rows
  int64_t tool_calls = 0;   // number of "tool" rows
  friend bool operator==(const Day&, const Day&) = default;
};

// One entry per date of the window, ascending; rows never add dates.
using DaySeries = std::map<tovira::platform::time::CivilDate, Day>;

inline constexpr uint64_t kDefaultDays = 30;
inline constexpr uint64_t kMaxDays = 366;
inline constexpr int64_t kMaxModels = 20;
inline constexpr int64_t kMaxTools = 40;
inline constexpr int64_t kMaxSkills = 30;
inline constexpr int64_t kMaxSessions = 10;

// The window length for a requested `days`: unchanged within 1..366, else 30.
uint64_t window_days(uint64_t days);

// The "usage/summary" request: N from `days`, then summary(); a failure becomes
// "无法读取用量统计：{cause}". `home` is the directory that holds sessions.db.
tovira::platform::Result<Json> query(
    const std::filesystem::path& home, uint64_t days,
    const tovira::platform::time::Clock& clock = tovira::platform::time::system_clock());

// The result object for a window of `days` local calendar days ending today (outside
// 1..366 the window is 30 days, as in query): since, firstAt, totals, models, tools,
// skills, sessions, days. The local zone is read anew on each call.
tovira::platform::Result<Json> summary(
    const std::filesystem::path& home, uint64_t days,
    const tovira::platform::time::Clock& clock = tovira::platform::time::system_clock());

// Replaces, in place and in this order, `firstAt`, `totals`, `models`, `tools`, `skills`
// and `sessions` of `result` from the rows at or after `since`. Runs inside the caller's
// read transaction; stops at the first database error.
tovira::platform::sqlite::Expected<void> fill_summary(tovira::platform::sqlite::Connection& conn, int64_t since,
                                                      Json& result);

// Creates `usage_events` and its index `usage_events_at` when missing (for the writer and
// for fixtures; the summary itself never creates anything).
tovira::platform::sqlite::Expected<void> ensure_table(tovira::platform::sqlite::Connection& conn);

}  // namespace tovira_app_server::usage
