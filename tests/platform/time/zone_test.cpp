/*
 * Checks Zone, which turns an instant into a local civil time and back using a fixed offset, a tz
 * database zone or a POSIX rule string. Expected instants come from day arithmetic in utc_ms or
 * from literals, so they do not depend on the zone code under test. The conversions are probed at
 * offset changes, where a local time may be missing or occur twice, then in years that only a
 * zone's rule describes, and against the C library. Tests that change TZ use a fixture that
 * restores it, because the variable belongs to the whole process. The last test runs lookups from
 * several threads at once.
 */
#include "platform/time/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tt = tovira::platform::time;
using tt::CivilDate;
using tt::CivilTime;
using tt::Millis;
using tt::Zone;

namespace {

constexpr Millis kHour = 3'600'000;

// Builds the instant from days to hours to minutes, then adds seconds and milliseconds. It holds
// before the epoch because the day count is negative while the other fields still count forward:
// 1969-12-31 23:59:59.999 is -86,400,000 + 86,399,999 = -1.
Millis utc_ms(int32_t y, uint32_t mo, uint32_t d, uint32_t h = 0, uint32_t mi = 0, uint32_t s = 0, uint32_t ms = 0) {
  return ((tt::days_from_civil({y, mo, d}) * 24 + h) * 60 + mi) * 60'000 + s * 1000 + ms;
}

CivilTime civil(int32_t y, uint32_t mo, uint32_t d, uint32_t h = 0, uint32_t mi = 0, uint32_t s = 0, uint32_t ms = 0) {
  return CivilTime{{y, mo, d}, h, mi, s, ms};
}

// A missing zone is recorded as a failure without stopping the test, since gtest's fatal
// assertions cannot be used in a function that returns a value. UTC stands in so that the caller
// still has a usable zone.
Zone zone(const char* name) {
  auto z = Zone::named(name);
  if (!z) ADD_FAILURE() << "zone missing from the tz database: " << name;
  return z.value_or(Zone::utc());
}

// Where a zone skips midnight, from_local moves forward by the gap, so this gives the first
// instant of that day: in Santiago on 2024-09-08 it reads 01:00.
Millis local_midnight(const Zone& z, CivilDate d) { return z.from_local(CivilTime{d, 0, 0, 0, 0}); }

// Steps to the next calendar date and subtracts the two instants, so the result is elapsed time
// and comes out as 23 or 25 hours when the clocks change.
Millis day_length(const Zone& z, CivilDate d) { return local_midnight(z, tt::add_days(d, 1)) - local_midnight(z, d); }

// Sets TZ for one test and puts the previous value back afterwards.
class TzEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied, because a later setenv may invalidate the pointer getenv returned.
    if (const char* v = std::getenv("TZ")) saved_ = v;
  }
  // Runs even when an ASSERT ended the test body early, so a failing test does not leave its TZ to
  // the next one.
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void set_tz(const char* v) {
    setenv("TZ", v, 1);
    // localtime_r is not required to reread TZ, so the C library has to be told of the change.
    tzset();
  }

 private:
  // Empty means TZ was not set at all, which must be restored with unsetenv and not with an empty
  // value.
  std::optional<std::string> saved_;
};

}  // namespace

TEST(TimeZone, UtcAndFixedOffsets) {
  const Zone utc = Zone::utc();
  EXPECT_EQ(utc.name(), "UTC");
  EXPECT_TRUE(utc.is_fixed());
  EXPECT_EQ(utc.offset_at(0), 0);

  struct Case {
    int32_t offset;
    const char* name;
  };
  // A fixed zone takes its name from its offset, with seconds added when they are not zero: 3601
  // is +01:00:01. The sign covers the whole offset, so -12600 is -(3 h 30 min), or -03:30.
  const std::vector<Case> cases = {
      {0, "UTC"},         {19800, "+05:30"},   {-12600, "-03:30"}, {28800, "+08:00"},
      {-36000, "-10:00"}, {3601, "+01:00:01"}, {45900, "+12:45"},
  };
  for (const auto& c : cases) {
    const Zone z = Zone::fixed(c.offset);
    EXPECT_EQ(z.name(), c.name);
    EXPECT_TRUE(z.is_fixed());
    EXPECT_EQ(z.offset_at(utc_ms(2024, 7, 1)), c.offset);
    // A fixed zone has no missing or repeated local times, so the round trip is exact for any of
    // these offsets.
    EXPECT_EQ(z.from_local(z.to_local(1'700'000'000'123)), 1'700'000'000'123) << c.name;
  }
  EXPECT_EQ(Zone::fixed(19800).to_local(0), civil(1970, 1, 1, 5, 30));
}

TEST(TimeZone, NegativeInstantsUseFloorDivision) {
  const Zone utc = Zone::utc();
  // Division towards zero would put -1 on day 0 with a negative time of day. Rounding down gives
  // day -1 with 86,399,999 ms left, which is 23:59:59.999.
  EXPECT_EQ(utc.to_local(-1), civil(1969, 12, 31, 23, 59, 59, 999));
  EXPECT_EQ(utc.to_local(-1000), civil(1969, 12, 31, 23, 59, 59, 0));
  EXPECT_EQ(utc.to_local(-1001), civil(1969, 12, 31, 23, 59, 58, 999));
  EXPECT_EQ(utc.to_local(-86'400'000), civil(1969, 12, 31));
  EXPECT_EQ(utc.to_local(-86'400'001), civil(1969, 12, 30, 23, 59, 59, 999));
  EXPECT_EQ(utc.from_local(civil(1969, 12, 31, 23, 59, 59, 999)), -1);
  EXPECT_EQ(utc.to_local(utc_ms(1, 1, 1)), civil(1, 1, 1));
  EXPECT_EQ(utc.to_local(utc_ms(-500, 6, 15, 12, 0, 0, 1)), civil(-500, 6, 15, 12, 0, 0, 1));
  // The offset is added before the split into day and time, so an instant can land on the other
  // side of the epoch: 0 at -01:00 is 23:00 the day before, and -1 in Shanghai is already 1
  // January 1970.
  EXPECT_EQ(Zone::fixed(-3600).to_local(0), civil(1969, 12, 31, 23));
  EXPECT_EQ(zone("Asia/Shanghai").to_local(-1), civil(1970, 1, 1, 7, 59, 59, 999));
}

TEST(TimeZone, NamedZonesAndUnknownNames) {
  const Zone ny = zone("America/New_York");
  EXPECT_EQ(ny.name(), "America/New_York");
  EXPECT_FALSE(ny.is_fixed());
  // A name has to match as a whole: a trailing space or slash, an absolute path and a climb out of
  // the directory all give an empty optional, as does an unknown name.
  for (const char* bad : {"", "Nowhere/Special", "america/new_york ", "../../etc/passwd", "/etc/localtime",
                          "America/New_York/", "Mars/Olympus_Mons"})
    EXPECT_FALSE(Zone::named(bad).has_value()) << bad;
  // Repeated lookups of the same names, known and unknown, keep answering the same.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Zone::named("Asia/Shanghai").has_value());
    EXPECT_FALSE(Zone::named("Nowhere/Special").has_value());
  }
}

TEST(TimeZone, ShanghaiIsEightHoursAheadAllYear) {
  const Zone sh = zone("Asia/Shanghai");
  for (uint32_t month = 1; month <= 12; ++month) EXPECT_EQ(sh.offset_at(utc_ms(2024, month, 15)), 8 * 3600);
  EXPECT_EQ(sh.to_local(utc_ms(2024, 1, 1, 16)), civil(2024, 1, 2, 0));
  EXPECT_EQ(sh.from_local(civil(2024, 1, 2)), utc_ms(2024, 1, 1, 16));
  EXPECT_EQ(day_length(sh, {2024, 3, 10}), 24 * kHour);
  EXPECT_EQ(sh.offset_at(utc_ms(2050, 7, 1)), 8 * 3600);
}

TEST(TimeZone, NewYorkSpringForwardDayIs23Hours) {
  const Zone ny = zone("America/New_York");
  // Local midnight is 05:00Z on the 10th and 04:00Z on the 11th, 23 hours apart. The days on
  // either side keep 24, so the missing hour is charged to the day of the change alone.
  EXPECT_EQ(local_midnight(ny, {2024, 3, 10}), 1'710'046'800'000);  // 05:00Z, EST
  EXPECT_EQ(local_midnight(ny, {2024, 3, 11}), 1'710'129'600'000);  // 04:00Z, EDT
  EXPECT_EQ(day_length(ny, {2024, 3, 10}), 23 * kHour);
  EXPECT_EQ(day_length(ny, {2024, 3, 9}), 24 * kHour);
  EXPECT_EQ(day_length(ny, {2024, 3, 11}), 24 * kHour);

  const Millis change = utc_ms(2024, 3, 10, 7);  // 02:00 EST becomes 03:00 EDT
  // The new offset applies from the instant of the change itself, and the millisecond before still
  // has the old one. The local clock therefore steps from 01:59:59.999 straight to 03:00.
  EXPECT_EQ(ny.offset_at(change - 1), -5 * 3600);
  EXPECT_EQ(ny.offset_at(change), -4 * 3600);
  EXPECT_EQ(ny.to_local(change - 1), civil(2024, 3, 10, 1, 59, 59, 999));
  EXPECT_EQ(ny.to_local(change), civil(2024, 3, 10, 3));
}

TEST(TimeZone, NewYorkFallBackDayIs25Hours) {
  const Zone ny = zone("America/New_York");
  EXPECT_EQ(local_midnight(ny, {2024, 11, 3}), 1'730'606'400'000);  // 04:00Z, EDT
  EXPECT_EQ(local_midnight(ny, {2024, 11, 4}), 1'730'696'400'000);  // 05:00Z, EST
  EXPECT_EQ(day_length(ny, {2024, 11, 3}), 25 * kHour);

  const Millis change = utc_ms(2024, 11, 3, 6);  // 02:00 EDT becomes 01:00 EST
  EXPECT_EQ(ny.offset_at(change - 1), -4 * 3600);
  EXPECT_EQ(ny.offset_at(change), -5 * 3600);
  // The local clock goes back from 01:59:59.999 to 01:00, so two instants an hour apart share one
  // reading and from_local has to choose between them.
  EXPECT_EQ(ny.to_local(change - 1), civil(2024, 11, 3, 1, 59, 59, 999));
  EXPECT_EQ(ny.to_local(change), civil(2024, 11, 3, 1));
}

// Skipped local times move forward by the gap; repeated ones take the earlier instant.
TEST(TimeZone, GapAndFoldResolution) {
  // reads_back differs from local exactly where the local time was skipped; a repeated time reads
  // back unchanged.
  struct Case {
    const char* zone;
    CivilTime local;
    Millis instant;
    CivilTime reads_back;
  };
  // A skipped time is read with the offset from before the gap: 02:30 at -05:00 is 07:30Z, which
  // the new offset shows as 03:30. A repeated time also takes the earlier offset: 01:30 at -04:00
  // is 05:30Z. The shift equals the size of the gap, so on Lord Howe Island 02:15 becomes 02:45.
  const std::vector<Case> cases = {
      // New York, spring 2024: 02:00..02:59 do not exist.
      {"America/New_York", civil(2024, 3, 10, 2, 30), 1'710'055'800'000, civil(2024, 3, 10, 3, 30)},
      {"America/New_York", civil(2024, 3, 10, 2, 0), utc_ms(2024, 3, 10, 7), civil(2024, 3, 10, 3, 0)},
      {"America/New_York", civil(2024, 3, 10, 2, 59, 59, 999), utc_ms(2024, 3, 10, 7, 59, 59, 999),
       civil(2024, 3, 10, 3, 59, 59, 999)},
      {"America/New_York", civil(2024, 3, 10, 1, 59, 59, 999), utc_ms(2024, 3, 10, 6, 59, 59, 999),
       civil(2024, 3, 10, 1, 59, 59, 999)},
      {"America/New_York", civil(2024, 3, 10, 3, 0), utc_ms(2024, 3, 10, 7), civil(2024, 3, 10, 3, 0)},
      // New York, autumn 2024: 01:00..01:59 happen twice; EDT (the first) wins.
      {"America/New_York", civil(2024, 11, 3, 1, 30), 1'730'611'800'000, civil(2024, 11, 3, 1, 30)},
      {"America/New_York", civil(2024, 11, 3, 1, 0, 0, 250), utc_ms(2024, 11, 3, 5, 0, 0, 250),
       civil(2024, 11, 3, 1, 0, 0, 250)},
      {"America/New_York", civil(2024, 11, 3, 2, 0), utc_ms(2024, 11, 3, 7), civil(2024, 11, 3, 2, 0)},
      // Santiago skips local midnight itself.
      {"America/Santiago", civil(2024, 9, 8, 0, 0), utc_ms(2024, 9, 8, 4), civil(2024, 9, 8, 1, 0)},
      // Lord Howe Island shifts by half an hour.
      {"Australia/Lord_Howe", civil(2024, 10, 6, 2, 15), utc_ms(2024, 10, 5, 15, 45), civil(2024, 10, 6, 2, 45)},
      {"Australia/Lord_Howe", civil(2024, 4, 7, 1, 45), utc_ms(2024, 4, 6, 14, 45), civil(2024, 4, 7, 1, 45)},
      // Past the last transition the database lists, the zone's rule still applies.
      {"America/New_York", civil(2040, 3, 11, 2, 30), utc_ms(2040, 3, 11, 7, 30), civil(2040, 3, 11, 3, 30)},
      {"America/New_York", civil(2040, 11, 4, 1, 30), utc_ms(2040, 11, 4, 5, 30), civil(2040, 11, 4, 1, 30)},
      {"Australia/Sydney", civil(2045, 10, 1, 2, 30), utc_ms(2045, 9, 30, 16, 30), civil(2045, 10, 1, 3, 30)},
  };
  for (const auto& c : cases) {
    const Zone z = zone(c.zone);
    const Millis got = z.from_local(c.local);
    EXPECT_EQ(got, c.instant) << c.zone << " " << tt::format_rfc3339_utc(got);
    EXPECT_EQ(z.to_local(got), c.reads_back) << c.zone;
  }
}

TEST(TimeZone, DaylightTimeContinuesPastTheListedTransitions) {
  struct Case {
    const char* zone;
    Millis at;
    int32_t offset;
  };
  // What is compared is the total offset, not which half of the year counts as daylight time. The
  // two instants around 2040-03-11 07:00Z pin the change computed from the rule to the
  // millisecond.
  const std::vector<Case> cases = {
      {"America/New_York", utc_ms(2036, 7, 1), -4 * 3600},
      {"America/New_York", utc_ms(2040, 7, 1), -4 * 3600},
      {"America/New_York", utc_ms(2040, 1, 1), -5 * 3600},
      {"America/New_York", utc_ms(2099, 7, 1), -4 * 3600},
      {"America/New_York", utc_ms(2040, 3, 11, 7) - 1, -5 * 3600},
      {"America/New_York", utc_ms(2040, 3, 11, 7), -4 * 3600},
      {"Australia/Sydney", utc_ms(2040, 1, 1), 11 * 3600},
      {"Australia/Sydney", utc_ms(2040, 7, 1), 10 * 3600},
      {"Europe/Dublin", utc_ms(2040, 7, 1), 3600},
      {"Europe/Dublin", utc_ms(2040, 1, 1), 0},
      {"America/Nuuk", utc_ms(2040, 7, 1), -3600},
      {"America/Nuuk", utc_ms(2040, 1, 1), -7200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zone(c.zone).offset_at(c.at), c.offset) << c.zone << " " << tt::format_rfc3339_utc(c.at);
}

// glibc reads the same tz database independently; offsets must agree over two centuries,
// including the long tail that only the rule at the end of each zone file describes.
TEST_F(TzEnv, OffsetsAgreeWithTheCLibrary) {
  const std::vector<const char*> zones = {
      "America/New_York", "Europe/London",    "Europe/Dublin",     "Australia/Sydney",  "Australia/Lord_Howe",
      "Pacific/Chatham",  "America/Santiago", "America/Nuuk",      "America/St_Johns",  "Antarctica/Troll",
      "Asia/Shanghai",    "Asia/Kolkata",     "America/Sao_Paulo", "Africa/Casablanca",
  };
  // The loop counts in seconds because localtime_r does, while offset_at takes milliseconds, hence
  // the factor of 1000 below.
  const int64_t from = utc_ms(1900, 1, 1) / 1000, to = utc_ms(2100, 1, 1) / 1000;
  const int64_t step = 11 * 3600 + 13 * 60 + 7;  // odd, so samples drift through the hours
  for (const char* name : zones) {
    const Zone z = zone(name);
    // TZ is set for the C library's sake; z was looked up by name and does not depend on it.
    set_tz(name);
    int mismatches = 0;
    // About 156,000 samples are taken per zone. Stopping after five mismatches keeps one wrong
    // zone from flooding the output, and the next zone is still checked.
    for (int64_t t = from; t < to && mismatches < 5; t += step) {
      const std::time_t tt_c = static_cast<std::time_t>(t);
      std::tm tm{};
      ASSERT_NE(localtime_r(&tt_c, &tm), nullptr);
      // tm_gmtoff is in seconds east of UTC with daylight time included, the same unit and sign as
      // offset_at.
      if (z.offset_at(t * 1000) != tm.tm_gmtoff) {
        ++mismatches;
        ADD_FAILURE() << name << " at " << tt::format_rfc3339_utc(t * 1000) << ": " << z.offset_at(t * 1000) << " vs "
                      << tm.tm_gmtoff;
      }
    }
  }
}

// Reading an instant as local time and back returns it, except in the second pass of a
// repeated hour, which resolves to the first.
TEST(TimeZone, LocalRoundTripAcrossTheYears) {
  for (const char* name : {"America/New_York", "Europe/Dublin", "Australia/Lord_Howe", "America/Nuuk"}) {
    const Zone z = zone(name);
    int failures = 0;
    // The stride moves the hour, the second and the millisecond, so samples also fall inside the
    // repeated hours.
    for (Millis t = utc_ms(1960, 1, 1); t < utc_ms(2080, 1, 1) && failures < 5; t += 7 * kHour + 12'345) {
      const CivilTime local = z.to_local(t);
      const Millis back = z.from_local(local);
      if (back == t) continue;
      // Both conditions are needed: an earlier result is acceptable only if it shows the same
      // local time. For New York, 2024-11-03 06:30Z reads 01:30 and comes back as 05:30Z, which
      // reads 01:30 as well.
      if (back < t && z.to_local(back) == local) continue;  // a repeated time: earlier reading
      ++failures;
      ADD_FAILURE() << name << " " << tt::format_rfc3339_utc(t) << " came back as " << tt::format_rfc3339_utc(back);
    }
  }
}

TEST_F(TzEnv, LocalFollowsTzOnEveryCall) {
  set_tz("Asia/Shanghai");
  EXPECT_EQ(Zone::local().name(), "Asia/Shanghai");
  EXPECT_EQ(Zone::local().offset_at(0), 8 * 3600);

  // A leading colon is dropped before the name is looked up, so it does not appear in name().
  set_tz(":America/New_York");
  // This zone is kept across the next change of TZ to show that it holds its own rules and does
  // not consult the variable again.
  const Zone ny = Zone::local();
  EXPECT_EQ(ny.name(), "America/New_York");
  EXPECT_EQ(day_length(ny, {2024, 3, 10}), 23 * kHour);
  EXPECT_EQ(day_length(ny, {2024, 11, 3}), 25 * kHour);
  EXPECT_EQ(local_midnight(ny, {2024, 3, 10}), 1'710'046'800'000);

  set_tz("Asia/Shanghai");
  EXPECT_EQ(Zone::local().name(), "Asia/Shanghai");
  // A zone obtained earlier is unaffected by the switch.
  EXPECT_EQ(ny.offset_at(utc_ms(2024, 7, 1)), -4 * 3600);
}

TEST_F(TzEnv, LocalUnderstandsPlainPosixForms) {
  struct Case {
    const char* tz;
    int32_t offset;
    const char* name;
    bool fixed;
  };
  // POSIX offsets count west as positive, so JST-9 is nine hours ahead of UTC and XYZ+5 is five
  // behind. Such a zone is named after its offset, not its abbreviation. Database names win over
  // the POSIX reading, which is why GMT0 keeps its name and is not fixed, and why UTC and UTC0
  // differ in is_fixed. An absolute path into the zone directory is reduced to the zone's name,
  // though Zone::named refuses absolute paths.
  const std::vector<Case> cases = {
      {"UTC0", 0, "UTC", true},
      {":UTC0", 0, "UTC", true},
      {"GMT0", 0, "GMT0", false},  // a zone of its own in the database
      {"UTC", 0, "UTC", false},
      {"JST-9", 9 * 3600, "+09:00", true},
      {"<+0330>-3:30", 12600, "+03:30", true},
      {"XYZ+5", -5 * 3600, "-05:00", true},
      {"/usr/share/zoneinfo/Asia/Kolkata", 19800, "Asia/Kolkata", false},
  };
  for (const auto& c : cases) {
    set_tz(c.tz);
    const Zone z = Zone::local();
    EXPECT_EQ(z.offset_at(utc_ms(2024, 1, 15)), c.offset) << c.tz;
    EXPECT_EQ(z.name(), c.name) << c.tz;
    EXPECT_EQ(z.is_fixed(), c.fixed) << c.tz;
  }
}

TEST_F(TzEnv, LocalUnderstandsRuleStrings) {
  // Daylight time runs from the second Sunday of March to the first Sunday of November, with both
  // changes at the default 02:00. In 2024 those are 10 March and 3 November, so the instants match
  // the New York cases above.
  set_tz("EST5EDT,M3.2.0,M11.1.0");
  const Zone rule = Zone::local();
  EXPECT_FALSE(rule.is_fixed());
  EXPECT_EQ(rule.from_local(civil(2024, 3, 10, 2, 30)), 1'710'055'800'000);
  EXPECT_EQ(rule.from_local(civil(2024, 11, 3, 1, 30)), 1'730'611'800'000);
  EXPECT_EQ(day_length(rule, {2024, 3, 10}), 23 * kHour);
  // Since the 2007 rule change New York and the bare rule agree everywhere.
  const Zone ny = zone("America/New_York");
  // The extra 17 ms keep the samples from settling on whole hours, and the first mismatch ends the
  // test.
  for (Millis t = utc_ms(2008, 1, 1); t < utc_ms(2060, 1, 1); t += 5 * kHour + 17)
    ASSERT_EQ(rule.offset_at(t), ny.offset_at(t)) << tt::format_rfc3339_utc(t);

  // Southern hemisphere: daylight time wraps the turn of the year.
  set_tz("AEST-10AEDT,M10.1.0,M4.1.0/3");
  // The start in October comes later in the year than the end in April, so daylight time covers
  // both 1 January and 31 December, and a plain start-to-end comparison within one year would
  // invert it.
  const Zone syd = Zone::local();
  EXPECT_EQ(syd.offset_at(utc_ms(2030, 1, 1)), 11 * 3600);
  EXPECT_EQ(syd.offset_at(utc_ms(2030, 7, 1)), 10 * 3600);
  EXPECT_EQ(syd.offset_at(utc_ms(2030, 12, 31)), 11 * 3600);

  // Daylight time all year long.
  set_tz("<-03>3<-02>,0/0,J365/25");
  // Daylight time starts at 00:00 on 1 January and ends at hour 25 of 31 December. That end is
  // 01:00 daylight time on 1 January, which is 00:00 standard time, so one year's period meets the
  // next without a break.
  const Zone perm = Zone::local();
  for (uint32_t m = 1; m <= 12; ++m) EXPECT_EQ(perm.offset_at(utc_ms(2030, m, 1)), -2 * 3600) << m;
  // The two periods meet at 03:00Z on 1 January. This instant is half an hour earlier, so it still
  // belongs to the period that began in 2030.
  EXPECT_EQ(perm.offset_at(utc_ms(2031, 1, 1, 2, 30)), -2 * 3600);
}

TEST_F(TzEnv, UnknownOrMissingTzFallsBackToTheSystemZone) {
  unsetenv("TZ");
  // The system zone differs between machines, so its name is read once with TZ unset and used as
  // the reference for the rest of the test.
  const std::string system = Zone::local().name();
  EXPECT_FALSE(system.empty());
  // A value that cannot be read in full is ignored as a whole: EST5EDT,M3 does not fall back to
  // its readable first part. The text +05:30 is refused as well, although Zone::fixed uses that
  // form as a name.
  for (const char* bad : {"Bogus/Zone", ":Nowhere", "", "EST5EDT,M3", "+05:30", "/tmp/not-a-zone"}) {
    set_tz(bad);
    EXPECT_EQ(Zone::local().name(), system) << bad;
  }
  // A fallback does not stick: a valid TZ takes effect on the next call, and unsetting it brings
  // the system zone back.
  set_tz("Asia/Shanghai");
  EXPECT_EQ(Zone::local().name(), "Asia/Shanghai");
  unsetenv("TZ");
  EXPECT_EQ(Zone::local().name(), system);
}

TEST(TimeZone, DefaultConstructedZoneBehavesAsUtc) {
  // A default-constructed zone needs no further setup and converts in both directions like
  // Zone::utc().
  const Zone z;
  EXPECT_EQ(z.name(), "UTC");
  EXPECT_EQ(z.offset_at(123), 0);
  EXPECT_EQ(z.to_local(-1), civil(1969, 12, 31, 23, 59, 59, 999));
  EXPECT_EQ(z.from_local(civil(1970, 1, 1, 0, 0, 1)), 1000);
}

TEST(TimeZone, ExtremeInstantsDoNotOverflow) {
  const Zone ny = zone("America/New_York");
  // Adding New York's negative offset to the smallest instant would pass the end of int64, so the
  // conversion has to limit the result and still give a real date and hour. Converting back is
  // only required to return, as the limited time need not map to t.
  for (Millis t : {std::numeric_limits<Millis>::max(), std::numeric_limits<Millis>::min(), Millis{0}}) {
    const CivilTime local = ny.to_local(t);
    EXPECT_TRUE(tt::valid_date(local.date));
    EXPECT_LT(local.hour, 24u);
    (void)ny.from_local(local);
  }
  // A year far beyond the listed transitions but within range is converted exactly, not clamped.
  EXPECT_EQ(ny.to_local(utc_ms(100'000, 7, 1, 12)).date, (CivilDate{100'000, 7, 1}));
}

// Lookups share one cache; parallel callers must all see consistent zones.
TEST(TimeZone, ConcurrentLookupsAgree) {
  const std::vector<const char*> names = {"America/New_York", "Asia/Shanghai", "Europe/Dublin", "Nowhere/Special",
                                          "Australia/Sydney"};
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed, and the counts are read after the
  // threads are joined.
  std::vector<int> bad(8, 0);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // i is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        // Starting at i spreads the threads over different names, and with eight threads on five
        // names some also ask for the same one at the same step. The unknown name is included so
        // that failed lookups run alongside successful ones.
        const char* name = names[(i + k) % names.size()];
        auto z = Zone::named(name);
        if (z.has_value() != (std::string(name) != "Nowhere/Special")) ++bad[i];
        if (z && z->name() != name) ++bad[i];
        // 2040 lies past the listed transitions, so this also checks that a zone obtained during
        // parallel lookups has its later years right.
        if (z && std::string(name) == "Asia/Shanghai" && z->offset_at(utc_ms(2040, 7, 1)) != 8 * 3600) ++bad[i];
        (void)Zone::local().offset_at(k);
      }
    });
  }
  // Joining comes first because it makes the counts visible to this thread, and because destroying
  // a thread that is still joinable ends the program.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(bad[i], 0) << "thread " << i;
}
