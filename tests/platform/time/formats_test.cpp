/*
 * Checks the text forms of an instant, RFC 3339 and the HTTP date, in both directions. Tables pair
 * texts with milliseconds since the epoch, lists of malformed texts must give an empty optional,
 * and long strides through time format an instant and parse it back. RFC 3339 keeps milliseconds,
 * so its round trip is exact; an HTTP date stops at the second, so its round trip is compared with
 * the instant floored to the second.
 */
#include "platform/time/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tt = tovira::platform::time;
using tt::Millis;

namespace {

constexpr Millis kNov1994 = 784'111'777'000;  // Sun, 06 Nov 1994 08:49:37 GMT

// Expected is optional so that it compares directly with the parser's result: a refused text then
// fails as a mismatch, with no empty value read.
struct ParseCase {
  const char* text;
  std::optional<Millis> expected;
};

}  // namespace

TEST(TimeRfc3339, ParsesValidForms) {
  // The offset is subtracted to reach UTC: 06:13:20+08:00 on the 15th is 22:13:20Z on the 14th.
  // Fraction digits count from the left, so .1 is 100 ms, and digits after the third are ignored.
  // The fraction is added forward before the epoch as well: 23:59:59.999 on 1969-12-31 is -1000 +
  // 999 = -1.
  const std::vector<ParseCase> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2023-11-14T22:13:20Z", 1'700'000'000'000},
      {"2023-11-14T22:13:20.123Z", 1'700'000'000'123},
      {"2023-11-14T22:13:20.1Z", 1'700'000'000'100},
      {"2023-11-14T22:13:20.12Z", 1'700'000'000'120},
      {"2023-11-14T22:13:20.123456789Z", 1'700'000'000'123},
      {"2023-11-14T22:13:20.9999999999999999999999Z", 1'700'000'000'999},  // cut, not rounded
      {"2023-11-14T22:13:20.000Z", 1'700'000'000'000},
      {"2023-11-15T06:13:20+08:00", 1'700'000'000'000},
      {"2023-11-14T17:13:20-05:00", 1'700'000'000'000},
      {"2023-11-15T03:43:20.5+05:30", 1'700'000'000'500},
      {"2023-11-14T22:13:20-00:00", 1'700'000'000'000},
      {"2023-11-14t22:13:20z", 1'700'000'000'000},
      {"2023-11-14 22:13:20Z", 1'700'000'000'000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"1969-12-31T23:59:59Z", -1000},
      {"1970-01-01T00:59:59+01:00", -1000},
      {"0000-01-01T00:00:00Z", -62'167'219'200'000},
      {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
      {"2024-02-29T12:00:00Z", 1'709'208'000'000},
      {"2016-12-31T23:59:60Z", 1'483'228'800'000},  // leap second reads as the next second
  };
  for (const auto& c : cases) EXPECT_EQ(tt::parse_rfc3339(c.text), c.expected) << c.text;
}

TEST(TimeRfc3339, RejectsMalformedText) {
  // The limits lie right beside accepted values: second 60 parses but 61 does not, and an offset
  // stops at 23 hours and 59 minutes. Surrounding white space is refused here, while
  // parse_http_date accepts it.
  for (const char* bad : {
           "",
           "2023-11-14",
           "2023-11-14T22:13:20",     // no offset
           "2023-11-14T22:13Z",       // no seconds
           "2023-11-14T22:13:20.Z",   // empty fraction
           "2023-11-14T22:13:20,5Z",  // comma fraction
           "2023-11-14T22:13:20+0800",
           "2023-11-14T22:13:20+08",
           "2023-11-14T22:13:20+24:00",
           "2023-11-14T22:13:20+08:60",
           "2023-02-29T00:00:00Z",  // not a leap year
           "2023-04-31T00:00:00Z",
           "2023-13-01T00:00:00Z",
           "2023-00-10T00:00:00Z",
           "2023-11-00T00:00:00Z",
           "2023-11-14T24:00:00Z",
           "2023-11-14T22:60:00Z",
           "2023-11-14T22:13:61Z",
           "23-11-14T22:13:20Z",
           "2023-1-14T22:13:20Z",
           "+2023-11-14T22:13:20Z",
           "2023-11-14X22:13:20Z",
           "2023-11-14T22:13:20Z ",
           " 2023-11-14T22:13:20Z",
           "2023-11-14T22:13:20ZZ",
           "2023-11-14T22:13:20UTC",
           "2023-11-14T2a:13:20Z",
       })
    EXPECT_FALSE(tt::parse_rfc3339(bad).has_value()) << bad;
}

TEST(TimeRfc3339, FormatsUtcWithMillisecondsOnlyWhenSet) {
  struct Case {
    Millis instant;
    const char* text;
  };
  // The fraction is either absent or exactly three digits, so 1 ms is written .001 and 100 ms is
  // .100. Instants before the epoch round down to the second: -1 is second 59 of the previous
  // minute plus 999 ms.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000'000, "2023-11-14T22:13:20Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {1'700'000'000'001, "2023-11-14T22:13:20.001Z"},
      {1'700'000'000'100, "2023-11-14T22:13:20.100Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(tt::format_rfc3339_utc(c.instant), c.text) << c.instant;
}

TEST(TimeRfc3339, FormatThenParseRoundTrips) {
  // The range keeps the year within the four digits the format has room for. The stride is about
  // 31 years and ends in 123 ms, so the date, time of day and milliseconds all shift between
  // samples.
  for (Millis t = -62'000'000'000'000; t < 253'000'000'000'000; t += 987'654'321'123)
    ASSERT_EQ(tt::parse_rfc3339(tt::format_rfc3339_utc(t)), t) << t;
}

TEST(TimeHttpDate, FormatsImfFixdate) {
  struct Case {
    Millis instant;
    const char* text;
  };
  // Dropping the milliseconds means rounding down, not towards zero: -1 belongs to 23:59:59 on
  // Wednesday 31 December 1969, not to the epoch second.
  const std::vector<Case> cases = {
      {kNov1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {kNov1994 + 999, "Sun, 06 Nov 1994 08:49:37 GMT"},  // milliseconds are dropped
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {1'700'000'000'000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {1'709'208'000'000, "Thu, 29 Feb 2024 12:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(tt::format_http_date(c.instant), c.text) << c.instant;
}

TEST(TimeHttpDate, ParsesAllThreeForms) {
  // The three forms are the fixed-length date, the older one with a full weekday and two-digit
  // year, and the C asctime layout, whose day may be padded with a space or a zero. Two-digit
  // years turn at 70: 70 is 1970 and 69 is 2069. Letter case does not matter.
  const std::vector<ParseCase> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"Sun Nov  6 08:49:37 1994", kNov1994},
      {"Wed Nov 16 08:49:37 1994", kNov1994 + 10 * 86'400'000},
      {"Sun Nov 06 08:49:37 1994", kNov1994},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", kNov1994},  // surrounding header white space
      {"sun, 06 nov 1994 08:49:37 gmt", kNov1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1000},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Tuesday, 01-Jan-69 00:00:00 GMT", 3'124'224'000'000},  // two-digit years below 70 are 20xx
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1'709'208'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(tt::parse_http_date(c.text), c.expected) << c.text;
}

TEST(TimeHttpDate, RejectsMalformedDates) {
  // Parts of different forms do not mix: a full weekday needs the dashed date with a two-digit
  // year, and a short weekday with a comma needs spaces and four digits. The asctime day fills two
  // columns, so a single space before 6 is refused.
  for (const char* bad : {
           "",
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun, 31 Feb 1994 08:49:37 GMT",
           "Sun, 06 Foo 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMT extra",
           "Sunday, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06-Nov-94 08:49:37 GMT",
           "Funday, 06-Nov-94 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994",
           "Sun Nov  6 08:49:37 94",
           "1994-11-06T08:49:37Z",
           "784111777",
       })
    EXPECT_FALSE(tt::parse_http_date(bad).has_value()) << bad;
}

TEST(TimeHttpDate, FormatThenParseRoundTripsToTheSecond) {
  for (Millis t = -2'000'000'000'000; t < 250'000'000'000'000; t += 123'456'789'987) {
    // Division truncates towards zero, so negative instants are first shifted by 999 to get the
    // floor: -1 becomes -1000 / 1000 * 1000 = -1000, and -1000 stays -1000.
    const Millis second = t >= 0 ? t / 1000 * 1000 : (t - 999) / 1000 * 1000;
    ASSERT_EQ(tt::parse_http_date(tt::format_http_date(t)), second) << t;
  }
}
