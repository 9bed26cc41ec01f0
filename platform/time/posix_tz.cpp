#include "platform/time/posix_tz.hpp"

#include "platform/time/cursor.hpp"

#include "platform/time/time.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tovira::platform::time::detail {
namespace {

class Cursor : public TextCursor {
 public:
  using TextCursor::TextCursor;

  // An unsigned decimal of 1..max_digits digits.
  std::optional<int32_t> number(int max_digits) {
    int32_t v = 0;
    int n = 0;
    while (digit() && n < max_digits) {
      v = v * 10 + (s_[i_++] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  }

  // A zone abbreviation: three or more letters, or anything alphanumeric/+/- in <...>.
  bool name() {
    if (eat('<')) {
      std::size_t n = 0;
      while (!done() && peek() != '>') {
        const char c = peek();
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') return false;
        ++i_;
        ++n;
      }
      return eat('>') && n >= 3;
    }
    std::size_t n = 0;
    while (std::isalpha(static_cast<unsigned char>(peek()))) {
      ++i_;
      ++n;
    }
    return n >= 3;
  }

  // [+|-]hh[:mm[:ss]] with hh up to `max_hours`; the sign is returned applied.
  std::optional<int32_t> hms(int32_t max_hours) {
    int32_t sign = 1;
    if (eat('-'))
      sign = -1;
    else
      eat('+');
    auto h = number(3);
    if (!h || *h > max_hours) return std::nullopt;
    int32_t m = 0, sec = 0;
    if (eat(':')) {
      auto mm = number(2);
      if (!mm || *mm > 59) return std::nullopt;
      m = *mm;
      if (eat(':')) {
        auto ss = number(2);
        if (!ss || *ss > 59) return std::nullopt;
        sec = *ss;
      }
    }
    return sign * (*h * 3600 + m * 60 + sec);
  }

  std::optional<PosixTransition> transition() {
    PosixTransition t;
    if (eat('J')) {
      auto d = number(3);
      if (!d || *d < 1 || *d > 365) return std::nullopt;
      t.kind = PosixTransition::Kind::julian_no_leap;
      t.day = *d;
    } else if (eat('M')) {
      auto m = number(2);
      if (!m || *m < 1 || *m > 12 || !eat('.')) return std::nullopt;
      auto w = number(1);
      if (!w || *w < 1 || *w > 5 || !eat('.')) return std::nullopt;
      auto d = number(1);
      if (!d || *d > 6) return std::nullopt;
      t.kind = PosixTransition::Kind::month_week_day;
      t.month = *m;
      t.week = *w;
      t.weekday = *d;
    } else {
      auto d = number(3);
      if (!d || *d > 365) return std::nullopt;
      t.kind = PosixTransition::Kind::zero_based_day;
      t.day = *d;
    }
    if (eat('/')) {
      // TZif footers may use -167..167 hours so a change can be given relative to another day.
      auto tm = hms(167);
      if (!tm) return std::nullopt;
      t.time = *tm;
    }
    return t;
  }
};

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr std::array<uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// 1970-01-01 was a Thursday; 0 = Sunday.
int32_t weekday_of(int64_t days) { return static_cast<int32_t>(((days % 7) + 7 + 4) % 7); }

// Days since the epoch of the rule's date in `year`.
int64_t transition_day(const PosixTransition& t, int32_t year) {
  const int64_t jan1 = days_from_civil({year, 1, 1});
  switch (t.kind) {
    case PosixTransition::Kind::julian_no_leap: return jan1 + t.day - 1 + (is_leap(year) && t.day >= 60 ? 1 : 0);
    case PosixTransition::Kind::zero_based_day: return jan1 + t.day;
    case PosixTransition::Kind::month_week_day: {
      const uint32_t month = static_cast<uint32_t>(t.month);
      const int64_t first = days_from_civil({year, month, 1});
      int64_t day = first + (t.weekday - weekday_of(first) + 7) % 7 + (t.week - 1) * 7;
      const int64_t last = first + days_in_month(year, month) - 1;
      while (day > last) day -= 7;
      return day;
    }
  }
  return jan1;
}

}  // namespace

std::optional<PosixTz> parse_posix_tz(std::string_view text) {
  Cursor c(text);
  PosixTz tz;
  if (!c.name()) return std::nullopt;
  auto std_off = c.hms(24);
  if (!std_off) return std::nullopt;
  tz.std_offset = -*std_off;
  if (c.done()) return tz;

  if (!c.name()) return std::nullopt;
  PosixDst dst;
  dst.offset = tz.std_offset + 3600;
  if (c.digit() || c.peek() == '+' || c.peek() == '-') {
    auto off = c.hms(24);
    if (!off) return std::nullopt;
    dst.offset = -*off;
  }
  if (c.eat(',')) {
    auto start = c.transition();
    if (!start || !c.eat(',')) return std::nullopt;
    auto end = c.transition();
    if (!end) return std::nullopt;
    dst.start = *start;
    dst.end = *end;
  } else {
    // No rule given: like glibc, take the United States rules.
    dst.start = PosixTransition{PosixTransition::Kind::month_week_day, 0, 3, 2, 0, 7200};
    dst.end = PosixTransition{PosixTransition::Kind::month_week_day, 0, 11, 1, 0, 7200};
  }
  if (!c.done()) return std::nullopt;
  tz.dst = dst;
  return tz;
}

int32_t posix_offset_at(const PosixTz& tz, int64_t t) {
  if (!tz.dst) return tz.std_offset;
  const PosixDst& dst = *tz.dst;
  const int64_t local_day =
      (t + tz.std_offset) >= 0 ? (t + tz.std_offset) / 86400 : -((-(t + tz.std_offset) + 86399) / 86400);
  const int32_t year = civil_from_days(local_day).year;

  // The changes of the neighbouring years too: transition times beyond 24 hours or below 0
  // can move a change across the turn of the year.
  struct Change {
    int64_t at;
    bool to_dst;
  };
  std::array<Change, 6> changes{};
  std::size_t n = 0;
  for (int32_t y : {year - 1, year, year + 1}) {
    // The start is given in standard time, the end in daylight time.
    changes[n++] = {transition_day(dst.start, y) * 86400 + dst.start.time - tz.std_offset, true};
    changes[n++] = {transition_day(dst.end, y) * 86400 + dst.end.time - dst.offset, false};
  }
  // At equal times the end sorts first, so a rule that ends a year exactly where the next
  // one starts (permanent daylight time, "0/0,J365/25") stays in daylight time.
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.at != b.at ? a.at < b.at : (!a.to_dst && b.to_dst); });
  bool in_dst = !changes.front().to_dst;
  for (const Change& ch : changes) {
    if (ch.at > t) break;
    in_dst = ch.to_dst;
  }
  return in_dst ? dst.offset : tz.std_offset;
}

}  // namespace tovira::platform::time::detail
