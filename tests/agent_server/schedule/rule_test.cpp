// Schedule rules: time texts, normalization, the JSON form and fire times across zone changes.
#include "agent_server/schedule/texts.hpp"
#include "tests/agent_server/schedule/fixture.hpp"

namespace tovira_app_server::schedule::testing {
namespace {

Rule parse(const Json& j) { return *Rule::from_json(j); }

TEST(ScheduleRule, TimeTexts) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {{"9:05", "09:05"},   {" 23:59 ", "23:59"},         {"0:00", "00:00"},
               {"24:00", nullptr},  {"12:60", nullptr},           {"9:5", nullptr},
               {"009:00", nullptr}, {"09:00:00", nullptr},        {"09.00", nullptr},
               {"+9:00", nullptr},  {"\xef\xbc\x99:00", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    std::string t = c.in;
    auto r = normalize_time(t);
    if (c.out) {
      EXPECT_TRUE(r) << c.in;
      EXPECT_EQ(t, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), texts::kBadTime);
      EXPECT_EQ(t, c.in);
    }
  }
}

TEST(ScheduleRule, Normalization) {
  Rule weekly = parse(Json::parse(R"({"kind":"weekly","time":"9:00","days":[5,1,3,1]})"));
  ASSERT_TRUE(weekly.normalize());
  EXPECT_EQ(weekly.days, (std::vector<uint32_t>{1, 3, 5}));
  for (const char* days : {"[]", "[7]"}) {
    Rule r = parse(Json::parse(std::string(R"({"kind":"weekly","time":"9:00","days":)") + days + "}"));
    EXPECT_EQ(r.normalize().error(), texts::kBadDays);
  }
  Rule both = parse(Json::parse(R"({"kind":"weekly","time":"25:00","days":[]})"));
  EXPECT_EQ(both.normalize().error(), texts::kBadTime);

  struct Interval {
    double in;
    std::optional<double> out;
  } intervals[] = {{5, 5.0},
                   {5.5, 6.0},
                   {4.6, {}},
                   {0, {}},
                   {-10, {}},
                   {1e300, {}},
                   {153722867280913.0, {}},
                   {153722867280912.0, 153722867280912.0},
                   {std::nan(""), {}}};
  for (const auto& c : intervals) {
    Rule r;
    r.kind = Rule::Kind::Interval;
    r.every_minutes = c.in;
    auto ok = r.normalize();
    if (c.out) {
      EXPECT_TRUE(ok) << c.in;
      EXPECT_EQ(r.every_minutes, *c.out);
    } else {
      ASSERT_FALSE(ok) << c.in;
      EXPECT_EQ(ok.error(), texts::kBadInterval);
    }
  }
}

TEST(ScheduleRule, JsonForm) {
  struct Case {
    const char* in;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"time":"09:00"})", "missing field `kind`"},
      {R"({"kind":"hourly"})",
       "unknown variant `hourly`, expected one of `daily`, `weekdays`, `weekly`, `interval`, `once`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"("daily")", "invalid type: string \"daily\", expected internally tagged enum Rule"},
      {R"({"kind":"weekly","days":[1]})", "missing field `time`"},
      {R"({"kind":"weekly","time":"09:00","days":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"interval","everyMinutes":"5"})", "invalid type: string \"5\", expected f64"},
      {R"(["weekly","09:00"])", "invalid length 2, expected struct variant Rule::Weekly with 2 elements"},
      {R"({"kind":"daily","time":"09:00","note":"x"})", nullptr},
      {R"(["weekly","09:00",[1,3]])", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Rule::from_json(Json::parse(c.in));
    if (c.error) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << c.in << ": " << r.error();
    }
  }
  EXPECT_EQ(parse(Json::parse(R"({"kind":"interval","everyMinutes":30})")).to_json().dump(),
            R"({"kind":"interval","everyMinutes":30.0})");
  EXPECT_EQ(parse(Json::parse(R"({"kind":"once","at":"2026-01-05T09:00:00.5+08:00"})")).to_json().dump(),
            R"({"kind":"once","at":"2026-01-05T01:00:00.500Z"})");
}

TEST(ScheduleRule, OnceInstantSpellings) {
  struct Case {
    const char* at;
    bool reads;
  } cases[] = {
      {"2026-01-05T09:00:00+08:00", true},
      {"2026-01-05 09:00:00+08:00", true},
      {"2026-01-05t09:00:00+08:00", true},
      {"2026-01-05T09:00:00+08:00 ", true},
      {"2026-01-05T09:00:00+08:00\\t\\n", true},
      {"2026-01-05T09:00:00+08:00\\u3000", true},
      {"2026-01-05T09:00:00+08:00x", false},
      {" 2026-01-05T09:00:00+08:00", false},
      {"2026-01-05T09:00:00", false},
  };
  for (const auto& c : cases) {
    auto r = Rule::from_json(Json::parse(std::string(R"({"kind":"once","at":")") + c.at + "\"}"));
    ASSERT_EQ(r.has_value(), c.reads) << c.at;
    if (c.reads) {
      EXPECT_EQ(r->to_json()["at"], "2026-01-05T01:00:00Z") << c.at;
    }
  }
}

TEST(ScheduleRule, ClockRulesInAZone) {
  Zone shanghai = *Zone::named("Asia/Shanghai");
  Rule daily = parse(Json::parse(R"({"kind":"daily","time":"09:00"})"));
  EXPECT_EQ(daily.next(at("2026-01-05T00:30:00Z"), 0, shanghai), at("2026-01-05T01:00:00Z"));
  EXPECT_EQ(daily.next(at("2026-01-05T01:00:00Z"), 0, shanghai), at("2026-01-06T01:00:00Z"));
  Rule weekdays = parse(Json::parse(R"({"kind":"weekdays","time":"09:00"})"));
  EXPECT_EQ(weekdays.next(at("2026-01-03T02:00:00Z"), 0, shanghai), at("2026-01-05T01:00:00Z"));
  Rule sunday = parse(Json::parse(R"({"kind":"weekly","time":"09:00","days":[0]})"));
  EXPECT_EQ(sunday.next(at("2026-01-04T02:00:00Z"), 0, shanghai), at("2026-01-11T01:00:00Z"));
  Rule none = sunday;
  none.days = {7};
  EXPECT_EQ(none.next(at("2026-01-04T02:00:00Z"), 0, shanghai), std::nullopt);
  EXPECT_EQ(daily.next(at("2026-01-05T00:30:00Z"), 0, Zone::utc()), at("2026-01-05T09:00:00Z"));
}

TEST(ScheduleRule, DaylightSavingChangesInBerlin) {
  Zone berlin = *Zone::named("Europe/Berlin");
  Rule r = parse(Json::parse(R"({"kind":"daily","time":"02:30"})"));
  // 02:30 does not exist on the spring night: it fires at 03:30 new time.
  EXPECT_EQ(r.next(at("2026-03-28T12:00:00Z"), 0, berlin), at("2026-03-29T01:30:00Z"));
  // 02:30 happens twice on the autumn night: only the first one fires.
  auto first = r.next(at("2026-10-24T12:00:00Z"), 0, berlin);
  EXPECT_EQ(first, at("2026-10-25T00:30:00Z"));
  EXPECT_EQ(r.next(*first, 0, berlin), at("2026-10-26T01:30:00Z"));
}

TEST(ScheduleRule, IntervalGridAndDueStates) {
  Rule r;
  r.kind = Rule::Kind::Interval;
  r.every_minutes = 30;
  Millis anchor = at("2026-01-05T10:00:00Z");
  Zone z = Zone::utc();
  EXPECT_EQ(r.next(at("2026-01-05T09:00:00Z"), anchor, z), anchor);
  EXPECT_EQ(r.next(anchor, anchor, z), at("2026-01-05T10:30:00Z"));
  EXPECT_EQ(r.next(at("2026-01-05T10:45:00Z"), anchor, z), at("2026-01-05T11:00:00Z"));
  EXPECT_EQ(r.next(at("2026-01-05T10:30:00Z"), anchor, z), at("2026-01-05T11:00:00Z"));
  r.every_minutes = 60;
  anchor = at("2026-01-05T08:00:00Z");
  EXPECT_EQ(r.due(anchor, at("2026-01-05T08:59:59Z"), z), DueState::NotDue);
  EXPECT_EQ(r.due(anchor, at("2026-01-05T09:00:00Z"), z), DueState::Due);
  EXPECT_EQ(r.due(anchor, at("2026-01-05T21:00:00Z"), z), DueState::Due);
  EXPECT_EQ(r.due(anchor, at("2026-01-05T21:00:00.001Z"), z), DueState::Missed);

  Rule once;
  once.kind = Rule::Kind::Once;
  once.at = at("2020-01-01T00:00:00Z");
  EXPECT_TRUE(once.normalize());
  EXPECT_EQ(once.next(once.at, 0, z), std::nullopt);
  EXPECT_EQ(once.due(once.at, at("2026-01-01T00:00:00Z"), z), DueState::NotDue);
}

}  // namespace
}  // namespace tovira_app_server::schedule::testing
