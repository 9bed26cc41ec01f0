// The window of local calendar days: its dates, its start, the N rules and where each
// event lands, across both New York clock changes of 2024.
#include <cstdlib>
#include <fstream>
#include <limits>
#include <vector>

#include "agent_server/usage/texts.hpp"
#include "tests/agent_server/usage/fixture.hpp"

namespace usage_test {
namespace {

using tovira_app_server::usage::window_days;

std::vector<std::string> dates_of(const Json& result) {
  std::vector<std::string> out;
  for (const auto& d : result["days"]) out.push_back(d["day"].get<std::string>());
  return out;
}

// ---- a five-day window that contains a clock change ----

struct Scenario {
  const char* name;
  int64_t now;
  std::vector<std::string> dates;  // the five dates of the window
  std::vector<int64_t> midnights;  // local midnight of each date, then of the day after today
  std::size_t change_day;          // index of the date with the clock change
  int64_t change_hours;            // its length
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const Scenario kScenarios[] = {
    {"SpringForward",
     at(2024, 3, 12, 12, 0, kEdt),
     {"2024-03-08", "2024-03-09", "2024-03-10", "2024-03-11", "2024-03-12"},
     {at(2024, 3, 8, 0, 0, kEst), at(2024, 3, 9, 0, 0, kEst), at(2024, 3, 10, 0, 0, kEst), at(2024, 3, 11, 0, 0, kEdt),
      at(2024, 3, 12, 0, 0, kEdt), at(2024, 3, 13, 0, 0, kEdt)},
     2,
     23},
    {"FallBack",
     at(2024, 11, 5, 12, 0, kEst),
     {"2024-11-01", "2024-11-02", "2024-11-03", "2024-11-04", "2024-11-05"},
     {at(2024, 11, 1, 0, 0, kEdt), at(2024, 11, 2, 0, 0, kEdt), at(2024, 11, 3, 0, 0, kEdt),
      at(2024, 11, 4, 0, 0, kEst), at(2024, 11, 5, 0, 0, kEst), at(2024, 11, 6, 0, 0, kEst)},
     2,
     25},
};

class ClockChangeWindow : public UsageFixture, public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    UsageFixture::SetUp();
    clock_.set(GetParam().now);
  }
};

TEST_P(ClockChangeWindow, DatesAndStartWithoutADatabase) {
  const Scenario& s = GetParam();
  ASSERT_EQ(s.midnights[s.change_day + 1] - s.midnights[s.change_day], s.change_hours * kHour);
  Json r = summary(5);
  EXPECT_EQ(r["since"], s.midnights[0]);
  EXPECT_EQ(dates_of(r), s.dates);
  for (const auto& d : r["days"]) {
    EXPECT_EQ(d["input"], 0);
    EXPECT_EQ(d["output"], 0);
    EXPECT_EQ(d["modelCalls"], 0);
    EXPECT_EQ(d["toolCalls"], 0);
  }
}

TEST_P(ClockChangeWindow, EventsCountOnTheirLocalDate) {
  const Scenario& s = GetParam();
  const auto& m = s.midnights;
  std::vector<int64_t> input(5, 0), output(5, 0), model_calls(5, 0), tool_calls(5, 0);

  // Just before the window: only firstAt sees it.
  add({.at = m[0] - 1, .kind = "model", .input = 1000, .output = 1000, .total = 2000});
  // The window's first instant counts on the first day.
  add({.at = m[0], .kind = "model", .input = 1, .output = 10});
  input[0] += 1, output[0] += 10, model_calls[0] += 1;
  for (std::size_t i = 0; i < 5; ++i) {
    // The last millisecond of each day stays on it; the next midnight starts the next day.
    add({.at = m[i + 1] - 1, .kind = "tool", .tool = "t"});
    tool_calls[i] += 1;
    // 23:30 local: already the next date in UTC.
    int64_t late = m[i + 1] - 30 * 60'000;
    ASSERT_NE(late / kDay, (m[i] + 12 * kHour) / kDay) << "23:30 local should fall on the next UTC date";
    add({.at = late, .kind = "model", .input = 100, .output = 7});
    input[i] += 100, output[i] += 7, model_calls[i] += 1;
  }
  // Every wall-clock hour of the day with the change, the repeated or skipped one included.
  for (int64_t h = 0; h < s.change_hours; ++h) {
    add({.at = m[s.change_day] + h * kHour, .kind = "model", .input = 2, .output = 3});
    input[s.change_day] += 2, output[s.change_day] += 3, model_calls[s.change_day] += 1;
  }
  // Kinds other than model and tool count in no day.
  add({.at = m[1] + kHour, .kind = "other", .input = 555});

  Json r = summary(5);
  EXPECT_EQ(r["since"], m[0]);
  EXPECT_EQ(r["firstAt"], m[0] - 1);
  ASSERT_EQ(dates_of(r), s.dates);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(s.dates[i]);
    const Json& d = r["days"][i];
    EXPECT_EQ(d["input"], input[i]);
    EXPECT_EQ(d["output"], output[i]);
    EXPECT_EQ(d["modelCalls"], model_calls[i]);
    EXPECT_EQ(d["toolCalls"], tool_calls[i]);
  }
  int64_t window_models = 1 + 5 + s.change_hours;
  EXPECT_EQ(r["totals"]["modelCalls"], window_models);
  EXPECT_EQ(r["totals"]["toolCalls"], 5);
  // The "other" row's tokens are not summed either.
  EXPECT_EQ(r["totals"]["input"], 1 + 500 + 2 * s.change_hours);
}

TEST_P(ClockChangeWindow, EventsAfterTodayCountInTotalsButInNoDay) {
  const Scenario& s = GetParam();
  add({.at = s.midnights[5], .kind = "model", .input = 1, .total = 1});  // tomorrow 00:00
  add({.at = at(9999, 12, 31, 12, 0, 0), .kind = "tool", .tool = "far"});
  // Beyond the calendar: skipped by the day pass, still summed by the queries.
  add({.at = std::numeric_limits<int64_t>::max(), .kind = "model", .input = 2, .total = 2});
  add({.at = s.midnights[4] + kHour, .kind = "model", .input = 4, .total = 4});  // today

  Json r = summary(5);
  EXPECT_EQ(r["totals"]["input"], 7);
  EXPECT_EQ(r["totals"]["modelCalls"], 3);
  EXPECT_EQ(r["totals"]["toolCalls"], 1);
  int64_t day_input = 0, day_models = 0, day_tools = 0;
  for (const auto& d : r["days"]) {
    day_input += d["input"].get<int64_t>();
    day_models += d["modelCalls"].get<int64_t>();
    day_tools += d["toolCalls"].get<int64_t>();
  }
  EXPECT_EQ(day_input, 4);
  EXPECT_EQ(day_models, 1);
  EXPECT_EQ(day_tools, 0);
  EXPECT_EQ(r["days"][4]["input"], 4);
  EXPECT_EQ(r["days"].size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(NewYork2024, ClockChangeWindow, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the length of the window ----

TEST(WindowDays, OneTo366UnchangedElseThirty) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 30},   {1, 1},       {2, 2},
                                                 {30, 30},  {365, 365},   {366, 366},
                                                 {367, 30}, {100000, 30}, {std::numeric_limits<uint64_t>::max(), 30}};
  for (auto [in, out] : cases) EXPECT_EQ(window_days(in), out) << in;
}

using WindowLength = UsageFixture;

TEST_F(WindowLength, DatesEndTodayAndStartAtTheFirstDaysLocalMidnight) {
  // Now: 2024-03-12 12:00 EDT.
  const struct {
    uint64_t days;
    std::size_t n;
    const char* first;
    int64_t since;
  } cases[] = {
      {1, 1, "2024-03-12", at(2024, 3, 12, 0, 0, kEdt)},
      {2, 2, "2024-03-11", at(2024, 3, 11, 0, 0, kEdt)},
      {3, 3, "2024-03-10", at(2024, 3, 10, 0, 0, kEst)},
      {0, 30, "2024-02-12", at(2024, 2, 12, 0, 0, kEst)},
      {30, 30, "2024-02-12", at(2024, 2, 12, 0, 0, kEst)},
      {366, 366, "2023-03-13", at(2023, 3, 13, 0, 0, kEdt)},  // 2024 is a leap year
      {367, 30, "2024-02-12", at(2024, 2, 12, 0, 0, kEst)},
      {std::numeric_limits<uint64_t>::max(), 30, "2024-02-12", at(2024, 2, 12, 0, 0, kEst)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    Json r = summary(c.days);
    auto dates = dates_of(r);
    ASSERT_EQ(dates.size(), c.n);
    EXPECT_EQ(dates.front(), c.first);
    EXPECT_EQ(dates.back(), "2024-03-12");
    EXPECT_EQ(r["since"], c.since);
    // Consecutive dates, no gap and no repeat.
    ptime::CivilDate d{2024, 3, 12};
    for (std::size_t i = dates.size(); i-- > 0; d = ptime::add_days(d, -1)) EXPECT_EQ(dates[i], ptime::format_date(d));
  }
}

TEST_F(WindowLength, TheLocalZoneIsReadOnEveryRequest) {
  clock_.set(at(2024, 3, 12, 20, 0, 0));  // 16:00 in New York, already the 13th in Tokyo
  EXPECT_EQ(dates_of(summary(1)), std::vector<std::string>{"2024-03-12"});
  setenv("TZ", "Asia/Tokyo", 1);
  Json r = summary(1);
  EXPECT_EQ(dates_of(r), std::vector<std::string>{"2024-03-13"});
  EXPECT_EQ(r["since"], at(2024, 3, 13, 0, 0, 9));
  setenv("TZ", "UTC", 1);
  r = summary(1);
  EXPECT_EQ(dates_of(r), std::vector<std::string>{"2024-03-12"});
  EXPECT_EQ(r["since"], at(2024, 3, 12, 0, 0, 0));
}

// ---- no database, no table, a broken database ----

using MissingData = UsageFixture;

void expect_zeros(const Json& r, std::size_t n) {
  EXPECT_EQ(r["firstAt"], 0);
  for (const auto& [key, value] : r["totals"].items()) EXPECT_EQ(value, 0) << key;
  for (const char* list : {"models", "tools", "skills", "sessions"}) {
    EXPECT_TRUE(r[list].is_array()) << list;
    EXPECT_TRUE(r[list].empty()) << list;
  }
  ASSERT_EQ(r["days"].size(), n);
  for (const auto& d : r["days"])
    for (const char* key : {"input", "output", "modelCalls", "toolCalls"}) EXPECT_EQ(d[key], 0) << key;
}

TEST_F(MissingData, WithoutTheFileZerosAndNothingIsCreated) {
  Json r = summary(7);
  expect_zeros(r, 7);
  EXPECT_EQ(r["since"], at(2024, 3, 6, 0, 0, kEst));
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

TEST_F(MissingData, WithoutTheTableZerosAndTheTableIsNotCreated) {
  {
    auto conn = sqlite::Connection::open(db_path(), sqlite::Open::ReadWriteCreate);
    ASSERT_TRUE(conn);
    check(conn->exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '')"));
  }
  expect_zeros(summary(3), 3);
  auto conn = sqlite::Connection::open(db_path(), sqlite::Open::ReadOnly);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->has_table("usage_events"));
  EXPECT_TRUE(conn->has_table("sessions"));
}

// An empty file is a database without tables: it gets the sessions table every reader of
// the store relies on, never the usage table, which only a recorded use makes.
TEST_F(MissingData, AnEmptyFileIsADatabaseWithoutTables) {
  std::ofstream(db_path()).close();
  expect_zeros(summary(2), 2);
  auto conn = sqlite::Connection::open(db_path(), sqlite::Open::ReadOnly);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->has_table("sessions"));
  EXPECT_FALSE(conn->has_table("usage_events"));
}

TEST_F(MissingData, EmptyTableGivesZeros) {
  db();
  expect_zeros(summary(30), 30);
}

// ---- failures ----

using Failures = UsageFixture;

TEST_F(Failures, AFileThatIsNoDatabaseFailsWithTheUserText) {
  // Met by this process before it was written over: a file the process first meets so is set
  // aside instead (tests/agent_server/app_server/start_test.cpp).
  db();
  expect_zeros(summary(7), 7);
  std::ofstream(db_path(), std::ios::binary | std::ios::in | std::ios::out) << std::string(4096, 'x');
  auto r = tovira_app_server::usage::query(home_.path(), 7, clock_);
  ASSERT_FALSE(r);
  const std::string prefix(tovira_app_server::usage::texts::kReadFailed);
  EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix);
  EXPECT_GT(r.error().message.size(), prefix.size());
}

TEST_F(Failures, AValueOfTheWrongTypeFailsTheWholeRequest) {
  const char* rows[] = {
      "INSERT INTO usage_events (at,kind) VALUES ('soon','model')",            // at as text
      "INSERT INTO usage_events (at,kind,model) VALUES (1e18,'model',x'00')",  // model as a blob
      "INSERT INTO usage_events (at,kind,input) VALUES (1e18,'model',1.5)",    // tokens as a float
      "INSERT INTO usage_events (at,kind,tool) VALUES (1e18,'tool',x'01')",    // tool name as a blob
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    check(db().exec("DELETE FROM usage_events"));
    check(db().exec(row));
    auto r = tovira_app_server::usage::query(home_.path(), 7, clock_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(tovira_app_server::usage::texts::kReadFailed)) << r.error();
  }
}

// The summary's own read of a file without the sessions table fails; the store opener makes
// the table before the request reads it.
TEST_F(Failures, WithoutTheSessionsTableTheSessionListCannotBeRead) {
  {
    auto conn = sqlite::Connection::open(db_path(), sqlite::Open::ReadWriteCreate);
    ASSERT_TRUE(conn);
    check(tovira_app_server::usage::ensure_table(*conn));
    // fill_summary stops at the failing query and leaves what it had filled.
    Json result = Json::object();
    result["models"] = "untouched";
    result["sessions"] = "untouched";
    auto filled = tovira_app_server::usage::fill_summary(*conn, 0, result);
    ASSERT_FALSE(filled);
    EXPECT_NE(filled.error().message.find("sessions"), std::string::npos) << filled.error().message;
    EXPECT_TRUE(result["models"].is_array());
    EXPECT_EQ(result["sessions"], "untouched");
  }
  expect_zeros(summary(7), 7);
  auto conn = sqlite::Connection::open(db_path(), sqlite::Open::ReadOnly);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->has_table("sessions"));
}

}  // namespace
}  // namespace usage_test
