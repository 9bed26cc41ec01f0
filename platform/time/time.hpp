// Instants, civil dates and IANA time zones (tz database of the system), RFC 3339 and
// HTTP dates, and an injectable clock so tests never wait for real time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovira::platform::time {

using Millis = int64_t;  // milliseconds since the Unix epoch, UTC

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Millis now_ms() const = 0;
};

// The real clock.
const Clock& system_clock();

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Millis start) : now_(start) {}
  Millis now_ms() const override { return now_.load(); }
  void set(Millis t) { now_.store(t); }
  void advance(Millis d) { now_.fetch_add(d); }

 private:
  std::atomic<Millis> now_;
};

struct CivilDate {
  int32_t year = 1970;
  uint32_t month = 1;  // 1..12
  uint32_t day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

struct CivilTime {
  CivilDate date;
  uint32_t hour = 0, minute = 0, second = 0, millisecond = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// Days since 1970-01-01 and back (proleptic Gregorian).
int64_t days_from_civil(CivilDate d);
CivilDate civil_from_days(int64_t days);
CivilDate add_days(CivilDate d, int64_t n);
bool valid_date(CivilDate d);
// "YYYY-MM-DD"
std::string format_date(CivilDate d);

// A time zone: an IANA zone of the tz database, or a fixed offset from UTC.
class Zone {
 public:
  static Zone utc();
  static Zone fixed(int32_t offset_seconds);
  // A zone of the tz database by its IANA name ("America/New_York"); nullopt when unknown.
  static std::optional<Zone> named(std::string_view iana);
  // The process's local zone: the TZ variable when it names a zone (a leading ':' is
  // ignored; an offset rule such as "UTC0" is understood for the plain forms), else the
  // system zone (/etc/localtime), else UTC. Read anew on every call.
  static Zone local();

  // Offset from UTC, in seconds, in effect at the instant.
  int32_t offset_at(Millis instant) const;
  CivilTime to_local(Millis instant) const;
  // The instant of a local time. A time skipped by a clock change is moved forward by the
  // length of the change; one that occurs twice takes its earlier occurrence.
  Millis from_local(const CivilTime& t) const;
  // The IANA name, or "UTC" / "+05:30" for fixed zones.
  std::string name() const;
  bool is_fixed() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// RFC 3339 ("2023-11-14T22:13:20.123Z", offsets "+08:00"); fractions of any length are
// accepted and cut to milliseconds.
std::optional<Millis> parse_rfc3339(std::string_view text);
// UTC, "Z", milliseconds written only when not zero (three digits).
std::string format_rfc3339_utc(Millis instant);
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); parse also takes RFC 850 and asctime forms.
std::string format_http_date(Millis instant);
std::optional<Millis> parse_http_date(std::string_view text);

}  // namespace tovira::platform::time
