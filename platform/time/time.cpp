#include "platform/time/time.hpp"

#include "platform/time/posix_tz.hpp"
#include "platform/time/tzif.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tovira::platform::time {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;
// Zone lookups beyond about ±30 million years use the offset in effect at that bound; this
// keeps every intermediate sum far from overflow.
constexpr int64_t kSecondsLimit = 1'000'000'000'000'000;
constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo/";

constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t clamp_seconds(int64_t s) { return std::clamp(s, -kSecondsLimit, kSecondsLimit); }

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

constexpr int64_t days_from_civil_impl(int64_t y, int64_t m, int64_t d) {
  // Months outside 1..12 carry into the year, so the arithmetic stays well defined.
  y += floor_div(m - 1, 12);
  m = m - 1 - floor_div(m - 1, 12) * 12 + 1;
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr int64_t kMinDays = days_from_civil_impl(std::numeric_limits<int32_t>::min(), 1, 1);
constexpr int64_t kMaxDays = days_from_civil_impl(std::numeric_limits<int32_t>::max(), 12, 31);

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr std::array<uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::string offset_name(int32_t offset) {
  if (offset == 0) return "UTC";
  const char sign = offset < 0 ? '-' : '+';
  const int64_t a = offset < 0 ? -static_cast<int64_t>(offset) : offset;
  char buf[32];
  if (a % 60 != 0)
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                  static_cast<long long>(a / 60 % 60), static_cast<long long>(a % 60));
  else
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                  static_cast<long long>(a / 60 % 60));
  return buf;
}

// The instant of local second `local` under an offset function: the earlier of two
// readings, and the pre-change offset for a skipped time (which moves it forward).
template <typename OffsetFn>
int64_t resolve_local(int64_t local, OffsetFn&& offset_at) {
  const int64_t before = offset_at(local - 86400);
  const int64_t after = offset_at(local + 86400);
  const int64_t t1 = local - before, t2 = local - after;
  const bool ok1 = offset_at(t1) == before, ok2 = offset_at(t2) == after;
  if (ok1 && ok2) return std::min(t1, t2);
  if (ok2) return t2;
  return t1;
}

}  // namespace

namespace detail {

// What a Zone holds; Zone::Impl is this under the name the header declares.
struct ZoneData {
  enum class Kind { fixed, tzdb, rule };
  Kind kind = Kind::fixed;
  std::string name;
  int32_t fixed_offset = 0;
  TzifZone table;
  // For Kind::rule the whole zone; for Kind::tzdb the file's footer, which takes over from
  // `rule_from` (the last transition the file lists) so far-future dates keep their DST.
  std::optional<PosixTz> rule;
  int64_t rule_from = std::numeric_limits<int64_t>::max();

  int32_t offset_seconds(int64_t t) const {
    t = clamp_seconds(t);
    switch (kind) {
      case Kind::fixed: return fixed_offset;
      case Kind::rule: return posix_offset_at(*rule, t);
      case Kind::tzdb:
        if (rule && t >= rule_from) return posix_offset_at(*rule, t);
        return table.offset_at(t);
    }
    return 0;
  }

  int64_t instant_of_local(int64_t local) const {
    local = clamp_seconds(local);
    switch (kind) {
      case Kind::fixed: return local - fixed_offset;
      case Kind::rule: return resolve_local(local, [this](int64_t t) { return offset_seconds(t); });
      case Kind::tzdb:
        // Well past the last listed transition only the footer rule can change the offset.
        if (rule && local - 3 * 86400 > rule_from)
          return resolve_local(local, [this](int64_t t) { return offset_seconds(t); });
        return table.instant_of_local(local);
    }
    return local;
  }
};

}  // namespace detail

struct Zone::Impl : detail::ZoneData {};

namespace {

using Kind = detail::ZoneData::Kind;

// The helpers below are templates over the implementation type because Zone::Impl is a
// private name: Zone's members supply it as the argument.
template <typename I>
std::shared_ptr<const I> make_fixed(int32_t offset) {
  auto impl = std::make_shared<I>();
  impl->kind = Kind::fixed;
  impl->fixed_offset = offset;
  impl->name = offset_name(offset);
  return impl;
}

template <typename I>
const std::shared_ptr<const I>& utc_impl() {
  static const std::shared_ptr<const I> impl = make_fixed<I>(0);
  return impl;
}

template <typename I>
std::shared_ptr<const I> load_named(const std::string& name) {
  auto table = detail::load_zone(kZoneInfoDir, name);
  if (!table) return nullptr;
  auto impl = std::make_shared<I>();
  impl->kind = Kind::tzdb;
  impl->name = name;
  if (table->footer && table->footer->dst) {
    impl->rule = table->footer;
    impl->rule_from = table->at.empty() ? std::numeric_limits<int64_t>::min() : table->at.back();
  }
  impl->table = std::move(*table);
  return impl;
}

// Zone lookups by name, unknown names included, so repeated calls stay cheap.
template <typename I>
class ZoneCache {
 public:
  using ImplPtr = std::shared_ptr<const I>;

  ImplPtr named(std::string_view name) {
    std::lock_guard lock(mu_);
    auto key = std::string(name);
    if (auto it = named_.find(key); it != named_.end()) return it->second;
    ImplPtr impl = load_named<I>(key);
    if (named_.size() > kMaxEntries) named_.clear();  // bounds the memory odd inputs can take
    named_.emplace(std::move(key), impl);
    return impl;
  }

  // The zone a TZ value stands for, or nullptr when it names none.
  ImplPtr from_tz_value(std::string_view value) {
    {
      std::lock_guard lock(mu_);
      if (auto it = tz_values_.find(std::string(value)); it != tz_values_.end()) return it->second;
    }
    ImplPtr impl = resolve_tz_value(value);
    std::lock_guard lock(mu_);
    if (tz_values_.size() > kMaxEntries) tz_values_.clear();
    tz_values_.emplace(std::string(value), impl);
    return impl;
  }

  ImplPtr system() {
    std::call_once(system_once_, [this] {
      ImplPtr impl;
      if (auto name = detail::system_zone_name("/etc/localtime", "/etc/timezone")) impl = named(*name);
      system_ = impl ? impl : utc_impl<I>();
    });
    return system_;
  }

 private:
  static constexpr std::size_t kMaxEntries = 256;

  ImplPtr resolve_tz_value(std::string_view v) {
    if (v.empty()) return nullptr;
    if (v.front() == '/') {
      // An absolute path into the zone directory, e.g. "/usr/share/zoneinfo/Europe/Paris".
      const std::string_view marker = "/zoneinfo/";
      const auto at = v.rfind(marker);
      return at == std::string_view::npos ? nullptr : named(v.substr(at + marker.size()));
    }
    if (ImplPtr impl = named(v)) return impl;
    if (v == "UTC" || v == "GMT") return utc_impl<I>();
    auto rule = detail::parse_posix_tz(v);
    if (!rule) return nullptr;
    if (!rule->dst) return rule->std_offset == 0 ? utc_impl<I>() : make_fixed<I>(rule->std_offset);
    auto impl = std::make_shared<I>();
    impl->kind = Kind::rule;
    impl->name = std::string(v);
    impl->rule = rule;
    return impl;
  }

  std::mutex mu_;
  std::unordered_map<std::string, ImplPtr> named_;
  std::unordered_map<std::string, ImplPtr> tz_values_;
  std::once_flag system_once_;
  ImplPtr system_;
};

template <typename I>
ZoneCache<I>& cache() {
  static ZoneCache<I>* c = new ZoneCache<I>();  // never destroyed: zones may be used during exit
  return *c;
}

class SystemClock final : public Clock {
 public:
  Millis now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

int64_t days_from_civil(CivilDate d) { return days_from_civil_impl(d.year, d.month, d.day); }

CivilDate civil_from_days(int64_t days) {
  int64_t z = std::clamp(days, kMinDays, kMaxDays) + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  return CivilDate{static_cast<int32_t>(year), static_cast<uint32_t>(month), static_cast<uint32_t>(day)};
}

CivilDate add_days(CivilDate d, int64_t n) { return civil_from_days(saturating_add(days_from_civil(d), n)); }

bool valid_date(CivilDate d) {
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month);
}

std::string format_date(CivilDate d) {
  char buf[40];
  const long long y = d.year;
  if (y < 0)
    std::snprintf(buf, sizeof buf, "-%04lld-%02u-%02u", -y, d.month, d.day);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", y, d.month, d.day);
  return buf;
}

Zone Zone::utc() {
  Zone z;
  z.impl_ = utc_impl<Impl>();
  return z;
}

Zone Zone::fixed(int32_t offset_seconds) {
  // Real offsets stay within a day; anything wider is an input error we bound rather than trust.
  offset_seconds = std::clamp(offset_seconds, -86'399, 86'399);
  Zone z;
  z.impl_ = offset_seconds == 0 ? utc_impl<Impl>() : make_fixed<Impl>(offset_seconds);
  return z;
}

std::optional<Zone> Zone::named(std::string_view iana) {
  if (iana.empty()) return std::nullopt;
  auto impl = cache<Impl>().named(iana);
  if (!impl) return std::nullopt;
  Zone z;
  z.impl_ = std::move(impl);
  return z;
}

Zone Zone::local() {
  Zone z;
  const char* env = std::getenv("TZ");
  if (env != nullptr) {
    std::string_view v(env);
    if (!v.empty() && v.front() == ':') v.remove_prefix(1);
    z.impl_ = cache<Impl>().from_tz_value(v);
  }
  if (!z.impl_) z.impl_ = cache<Impl>().system();
  return z;
}

int32_t Zone::offset_at(Millis instant) const {
  if (!impl_) return 0;
  return impl_->offset_seconds(floor_div(instant, 1000));
}

CivilTime Zone::to_local(Millis instant) const {
  const int64_t local_ms = saturating_add(instant, static_cast<int64_t>(offset_at(instant)) * 1000);
  // Floor division written so that even the extreme instants cannot overflow.
  int64_t days = local_ms / kMsPerDay;
  int64_t rem = local_ms % kMsPerDay;
  if (rem < 0) {
    rem += kMsPerDay;
    --days;
  }
  CivilTime t;
  t.date = civil_from_days(days);
  t.millisecond = static_cast<uint32_t>(rem % 1000);
  rem /= 1000;
  t.second = static_cast<uint32_t>(rem % 60);
  rem /= 60;
  t.minute = static_cast<uint32_t>(rem % 60);
  t.hour = static_cast<uint32_t>(rem / 60);
  return t;
}

Millis Zone::from_local(const CivilTime& t) const {
  const int64_t local = days_from_civil(t.date) * 86400 + static_cast<int64_t>(t.hour) * 3600 +
                        static_cast<int64_t>(t.minute) * 60 + t.second;
  const int64_t instant = impl_ ? impl_->instant_of_local(local) : clamp_seconds(local);
  return instant * 1000 + t.millisecond;
}

std::string Zone::name() const { return impl_ ? impl_->name : std::string("UTC"); }

bool Zone::is_fixed() const { return !impl_ || impl_->kind == Kind::fixed; }

}  // namespace tovira::platform::time
