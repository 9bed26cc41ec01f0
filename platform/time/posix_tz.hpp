// POSIX TZ rule strings ("EST5EDT,M3.2.0,M11.1.0"): the form of the TZ variable and of the
// footer of a TZif file, which governs the times after the file's last listed transition.
// Internal to the time layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovira::platform::time::detail {

struct PosixTransition {
  enum class Kind { julian_no_leap, zero_based_day, month_week_day };  // "Jn", "n", "Mm.w.d"
  Kind kind = Kind::month_week_day;
  int32_t day = 0;                           // Jn: 1..365, n: 0..365
  int32_t month = 0, week = 0, weekday = 0;  // Mm.w.d: 1..12, 1..5 (5 = last), 0..6 (0 = Sunday)
  int32_t time = 2 * 3600;                   // local wall time of the change, seconds (may be <0 or >24h)
};

struct PosixDst {
  int32_t offset = 0;  // seconds east of UTC while daylight time is in effect
  PosixTransition start, end;
};

struct PosixTz {
  int32_t std_offset = 0;  // seconds east of UTC (the string itself counts west)
  std::optional<PosixDst> dst;
};

// nullopt when the text is not a well-formed rule string.
std::optional<PosixTz> parse_posix_tz(std::string_view text);

// Offset from UTC, in seconds, at the UTC second `t`.
int32_t posix_offset_at(const PosixTz& tz, int64_t t);

}  // namespace tovira::platform::time::detail
