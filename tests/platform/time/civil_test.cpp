/*
 * Checks conversion between calendar dates and signed day counts from 1970-01-01, along with the
 * date arithmetic, validation and text built on it, and the two clocks. Known pairs fix the
 * numbering, then a day-by-day walk and inputs at the integer limits show that the two conversions
 * undo one another. Out-of-range months and days are accepted by days_from_civil, which carries
 * them, while valid_date rejects them. The tests share no state and can run in any order.
 */
#include "platform/time/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tt = tovira::platform::time;
using tt::CivilDate;

TEST(TimeCivil, DaysFromCivilKnownValues) {
  struct Case {
    CivilDate date;
    int64_t days;
  };
  // Year 0 exists and is a leap year: 0000-01-01 at -719528 to 0000-03-01 at -719468 is 60 days,
  // 31 + 29. Year -1 comes directly before it, so its last day is -719529.
  const std::vector<Case> cases = {
      {{1970, 1, 1}, 0},
      {{1969, 12, 31}, -1},
      {{1970, 1, 2}, 1},
      {{2000, 3, 1}, 11017},
      {{2024, 2, 29}, 19782},
      {{2023, 11, 14}, 19675},
      {{1, 1, 1}, -719162},
      {{0, 3, 1}, -719468},
      {{0, 1, 1}, -719528},
      {{-1, 12, 31}, -719529},
      {{1900, 3, 1}, -25508},
      {{275760, 9, 13}, 100'000'000},    // the far end of JavaScript's Date range
      {{-271821, 4, 20}, -100'000'000},  // and its near end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tt::days_from_civil(c.date), c.days) << tt::format_date(c.date);
    EXPECT_EQ(tt::civil_from_days(c.days), c.date) << c.days;
  }
}

// Walking day by day across many centuries on both sides of the epoch, every step must
// be the calendar successor and every date must map back to its day number.
TEST(TimeCivil, ConsecutiveDaysAreCalendarSuccessors) {
  // 800,000 days is about 2,190 years, so the walk begins in a negative year and passes through
  // year 0.
  CivilDate prev = tt::civil_from_days(-800'000);
  ASSERT_EQ(tt::days_from_civil(prev), -800'000);
  for (int64_t d = -799'999; d <= 800'000; ++d) {
    const CivilDate cur = tt::civil_from_days(d);
    ASSERT_TRUE(tt::valid_date(cur)) << d;
    ASSERT_EQ(tt::days_from_civil(cur), d);
    // A month that ran too long would still satisfy next_day, so it is the valid_date check above
    // that catches a 31 April.
    const bool next_day = cur.year == prev.year && cur.month == prev.month && cur.day == prev.day + 1;
    const bool next_month = cur.year == prev.year && cur.month == prev.month + 1 && cur.day == 1;
    const bool next_year = cur.year == prev.year + 1 && cur.month == 1 && cur.day == 1 && prev.month == 12;
    ASSERT_TRUE(next_day || next_month || next_year) << tt::format_date(prev) << " -> " << tt::format_date(cur);
    ASSERT_LT(prev, cur);
    prev = cur;
  }
}

TEST(TimeCivil, ExtremeInputsStayInRange) {
  // Day counts beyond the int32 years clamp to the last or first day of the outermost year instead
  // of wrapping.
  const CivilDate top = tt::civil_from_days(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(top, (CivilDate{std::numeric_limits<int32_t>::max(), 12, 31}));
  const CivilDate bottom = tt::civil_from_days(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(bottom, (CivilDate{std::numeric_limits<int32_t>::min(), 1, 1}));
  EXPECT_EQ(tt::civil_from_days(tt::days_from_civil(top)), top);
  EXPECT_EQ(tt::civil_from_days(tt::days_from_civil(bottom)), bottom);
  // Large but representable years round-trip exactly.
  for (int32_t y : {-1'000'000, -10'000, 10'000, 1'000'000, 100'000'000}) {
    const CivilDate d{y, 2, 29};
    // The listed years are multiples of 400 and so leap. For a common year 29 February would carry
    // to 1 March and not come back equal, hence the guard.
    if (tt::valid_date(d)) {
      EXPECT_EQ(tt::civil_from_days(tt::days_from_civil(d)), d) << y;
    }
    const CivilDate e{y, 12, 31};
    EXPECT_EQ(tt::civil_from_days(tt::days_from_civil(e)), e) << y;
  }
}

TEST(TimeCivil, OutOfRangeFieldsCarry) {
  // Carrying works in both directions: month 25 is 24 months after January 2024, so January 2026,
  // and day 0 is the day before the 1st.
  EXPECT_EQ(tt::civil_from_days(tt::days_from_civil({2024, 13, 1})), (CivilDate{2025, 1, 1}));
  EXPECT_EQ(tt::civil_from_days(tt::days_from_civil({2024, 3, 0})), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(tt::civil_from_days(tt::days_from_civil({2024, 1, 32})), (CivilDate{2024, 2, 1}));
  EXPECT_EQ(tt::civil_from_days(tt::days_from_civil({2024, 0, 1})), (CivilDate{2023, 12, 1}));
  EXPECT_EQ(tt::civil_from_days(tt::days_from_civil({2024, 25, 1})), (CivilDate{2026, 1, 1}));
}

TEST(TimeCivil, AddDays) {
  struct Case {
    CivilDate from;
    int64_t n;
    CivilDate to;
  };
  const std::vector<Case> cases = {
      {{2024, 2, 28}, 1, {2024, 2, 29}},  {{2023, 2, 28}, 1, {2023, 3, 1}},   {{2024, 12, 31}, 1, {2025, 1, 1}},
      {{1970, 1, 1}, -1, {1969, 12, 31}}, {{2000, 1, 31}, 30, {2000, 3, 1}},  {{2024, 3, 10}, 0, {2024, 3, 10}},
      {{2024, 1, 1}, 366, {2025, 1, 1}},  {{2023, 1, 1}, -365, {2022, 1, 1}}, {{1, 1, 1}, -1, {0, 12, 31}},
      {{2024, 3, 1}, -1, {2024, 2, 29}},  {{1900, 3, 1}, -1, {1900, 2, 28}},  {{2000, 3, 1}, -1, {2000, 2, 29}},
  };
  for (const auto& c : cases) EXPECT_EQ(tt::add_days(c.from, c.n), c.to) << tt::format_date(c.from) << " + " << c.n;
  // Saturates instead of overflowing.
  EXPECT_EQ(tt::add_days({2024, 1, 1}, std::numeric_limits<int64_t>::max()).year, std::numeric_limits<int32_t>::max());
}

TEST(TimeCivil, ValidDate) {
  struct Case {
    CivilDate d;
    bool valid;
  };
  // The century rule holds for negative years too: -4 is leap, -100 is not.
  const std::vector<Case> cases = {
      {{2024, 2, 29}, true}, {{2023, 2, 29}, false}, {{1900, 2, 29}, false}, {{2000, 2, 29}, true},
      {{2024, 4, 30}, true}, {{2024, 4, 31}, false}, {{2024, 12, 31}, true}, {{2024, 13, 1}, false},
      {{2024, 0, 1}, false}, {{2024, 1, 0}, false},  {{-4, 2, 29}, true},    {{-100, 2, 29}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tt::valid_date(c.d), c.valid) << tt::format_date(c.d);
}

TEST(TimeCivil, FormatDate) {
  // The year is padded to four digits after any minus sign, and a longer year is written in full
  // without a plus.
  EXPECT_EQ(tt::format_date({2024, 3, 9}), "2024-03-09");
  EXPECT_EQ(tt::format_date({1969, 12, 31}), "1969-12-31");
  EXPECT_EQ(tt::format_date({5, 1, 1}), "0005-01-01");
  EXPECT_EQ(tt::format_date({-44, 3, 15}), "-0044-03-15");
  EXPECT_EQ(tt::format_date({12345, 1, 1}), "12345-01-01");
}

TEST(TimeClock, SystemClockIsOneRealClock) {
  const tt::Clock& a = tt::system_clock();
  const tt::Clock& b = tt::system_clock();
  EXPECT_EQ(&a, &b);
  const tt::Millis t1 = a.now_ms();
  const tt::Millis t2 = a.now_ms();
  // Two reads may fall in the same millisecond, so equality has to pass.
  EXPECT_LE(t1, t2);
  // The bounds also catch a wrong unit: seconds would fall below them and microseconds above.
  EXPECT_GT(t1, 1'700'000'000'000);  // later than November 2023
  EXPECT_LT(t1, 7'258'118'400'000);  // earlier than 2200
}

TEST(TimeClock, ManualClockMovesOnlyWhenTold) {
  tt::ManualClock clock(1'000);
  const tt::Clock& c = clock;
  EXPECT_EQ(c.now_ms(), 1'000);
  clock.advance(250);
  EXPECT_EQ(c.now_ms(), 1'250);
  // Setting may move the clock backwards, even before the epoch.
  clock.set(-5);
  EXPECT_EQ(c.now_ms(), -5);
}
