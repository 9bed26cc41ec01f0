// Text forms of instants: RFC 3339 timestamps and HTTP dates.
#include "platform/time/time.hpp"

#include <array>
#include <cstdio>

#include "platform/time/cursor.hpp"

namespace tovira::platform::time {
namespace {

constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

class Scanner : public detail::TextCursor {
 public:
  using TextCursor::TextCursor;

  // Exactly `n` decimal digits.
  std::optional<uint32_t> fixed(int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) {
      if (!digit()) return std::nullopt;
      v = v * 10 + static_cast<uint32_t>(s_[i_++] - '0');
    }
    return v;
  }

  // A run of ASCII letters.
  std::string_view word() {
    const std::size_t start = i_;
    while ((peek() >= 'a' && peek() <= 'z') || (peek() >= 'A' && peek() <= 'Z')) ++i_;
    return s_.substr(start, i_ - start);
  }
};

struct Clock3 {
  uint32_t hour, minute, second;
};

// "hh:mm:ss"; a leap second (60) is accepted and counts as the next second.
std::optional<Clock3> clock_time(Scanner& sc) {
  auto h = sc.fixed(2);
  if (!h || !sc.eat(':')) return std::nullopt;
  auto m = sc.fixed(2);
  if (!m || !sc.eat(':')) return std::nullopt;
  auto s = sc.fixed(2);
  if (!s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return Clock3{*h, *m, *s};
}

std::optional<Millis> utc_instant(CivilDate d, Clock3 c, int64_t ms, int64_t offset_seconds) {
  if (!valid_date(d)) return std::nullopt;
  const int64_t secs = days_from_civil(d) * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset_seconds;
  return secs * 1000 + ms;
}

std::optional<uint32_t> month_of(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (iequals(name, kMonths[i])) return static_cast<uint32_t>(i + 1);
  return std::nullopt;
}

bool is_weekday(std::string_view name, const std::array<const char*, 7>& names) {
  for (const char* n : names)
    if (iequals(name, n)) return true;
  return false;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" after the weekday and comma.
std::optional<Millis> imf_fixdate(Scanner& sc) {
  if (!sc.eat(' ')) return std::nullopt;
  auto day = sc.fixed(2);
  if (!day || !sc.eat(' ')) return std::nullopt;
  auto month = month_of(sc.word());
  if (!month || !sc.eat(' ')) return std::nullopt;
  auto year = sc.fixed(4);
  if (!year || !sc.eat(' ')) return std::nullopt;
  auto c = clock_time(sc);
  if (!c || !sc.eat(' ') || !iequals(sc.word(), "GMT") || !sc.done()) return std::nullopt;
  return utc_instant({static_cast<int32_t>(*year), *month, *day}, *c, 0, 0);
}

// "Sunday, 06-Nov-94 08:49:37 GMT" after the weekday and comma.
std::optional<Millis> rfc850_date(Scanner& sc) {
  if (!sc.eat(' ')) return std::nullopt;
  auto day = sc.fixed(2);
  if (!day || !sc.eat('-')) return std::nullopt;
  auto month = month_of(sc.word());
  if (!month || !sc.eat('-')) return std::nullopt;
  auto yy = sc.fixed(2);
  if (!yy || !sc.eat(' ')) return std::nullopt;
  auto c = clock_time(sc);
  if (!c || !sc.eat(' ') || !iequals(sc.word(), "GMT") || !sc.done()) return std::nullopt;
  // A fixed pivot rather than "within 50 years of now" keeps parsing independent of the clock.
  const int32_t year = static_cast<int32_t>(*yy) + (*yy < 70 ? 2000 : 1900);
  return utc_instant({year, *month, *day}, *c, 0, 0);
}

// "Sun Nov  6 08:49:37 1994" after the weekday.
std::optional<Millis> asctime_date(Scanner& sc) {
  if (!sc.eat(' ')) return std::nullopt;
  auto month = month_of(sc.word());
  if (!month || !sc.eat(' ')) return std::nullopt;
  std::optional<uint32_t> day;
  if (sc.eat(' '))
    day = sc.fixed(1);
  else
    day = sc.fixed(2);
  if (!day || !sc.eat(' ')) return std::nullopt;
  auto c = clock_time(sc);
  if (!c || !sc.eat(' ')) return std::nullopt;
  auto year = sc.fixed(4);
  if (!year || !sc.done()) return std::nullopt;
  return utc_instant({static_cast<int32_t>(*year), *month, *day}, *c, 0, 0);
}

}  // namespace

std::optional<Millis> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  auto year = sc.fixed(4);
  if (!year || !sc.eat('-')) return std::nullopt;
  auto month = sc.fixed(2);
  if (!month || !sc.eat('-')) return std::nullopt;
  auto day = sc.fixed(2);
  if (!day) return std::nullopt;
  if (!sc.eat('T') && !sc.eat('t') && !sc.eat(' ')) return std::nullopt;
  auto c = clock_time(sc);
  if (!c) return std::nullopt;
  int64_t ms = 0;
  if (sc.eat('.')) {
    if (!sc.digit()) return std::nullopt;
    int64_t scale = 100;
    while (sc.digit()) {
      ms += (sc.peek() - '0') * scale;  // digits past the third add nothing
      scale /= 10;
      sc.eat(sc.peek());
    }
  }
  int64_t offset = 0;
  if (!sc.eat('Z') && !sc.eat('z')) {
    int64_t sign;
    if (sc.eat('+'))
      sign = 1;
    else if (sc.eat('-'))
      sign = -1;
    else
      return std::nullopt;
    auto oh = sc.fixed(2);
    if (!oh || *oh > 23 || !sc.eat(':')) return std::nullopt;
    auto om = sc.fixed(2);
    if (!om || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  }
  if (!sc.done()) return std::nullopt;
  return utc_instant({static_cast<int32_t>(*year), *month, *day}, *c, ms, offset);
}

std::string format_rfc3339_utc(Millis instant) {
  const CivilTime t = Zone::utc().to_local(instant);
  const std::string date = format_date(t.date);
  char buf[64];
  if (t.millisecond != 0)
    std::snprintf(buf, sizeof buf, "%sT%02u:%02u:%02u.%03uZ", date.c_str(), t.hour, t.minute, t.second, t.millisecond);
  else
    std::snprintf(buf, sizeof buf, "%sT%02u:%02u:%02uZ", date.c_str(), t.hour, t.minute, t.second);
  return buf;
}

std::string format_http_date(Millis instant) {
  const CivilTime t = Zone::utc().to_local(instant);
  const int64_t days = floor_div(instant, 86'400'000);
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02u:%02u:%02u GMT", kWeekdays[weekday], t.date.day,
                kMonths[t.date.month - 1], t.date.year, t.hour, t.minute, t.second);
  return buf;
}

std::optional<Millis> parse_http_date(std::string_view text) {
  // The weekday is checked for form only: a wrong one does not make the date unclear.
  Scanner sc(trim_ows(text));
  const std::string_view weekday = sc.word();
  if (sc.eat(',')) {
    if (is_weekday(weekday, kWeekdays)) return imf_fixdate(sc);
    if (is_weekday(weekday, kLongWeekdays)) return rfc850_date(sc);
    return std::nullopt;
  }
  if (is_weekday(weekday, kWeekdays)) return asctime_date(sc);
  return std::nullopt;
}

}  // namespace tovira::platform::time
