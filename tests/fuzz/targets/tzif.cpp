// Zone files (TZif) and the rule strings that close them, as the time layer reads them from
// the zone directory and the TZ variable: any bytes parse or are refused, a parsed zone's
// changes are ascending with one offset each, and its lookups take any time the layer asks.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/time/posix_tz.hpp"
#include "platform/time/tzif.hpp"
#include "tests/fuzz/support/target.hpp"

namespace detail = tovira::platform::time::detail;

namespace {

// The time layer clamps every second it looks up to this range.
constexpr int64_t kLimit = 1'000'000'000'000'000;

void look_up(const detail::TzifZone& zone, int64_t t) {
  t = std::clamp(t, -kLimit, kLimit);
  (void)zone.offset_at(t);
  (void)zone.instant_of_local(t);
  if (zone.footer) (void)detail::posix_offset_at(*zone.footer, t);
}

void rule(std::string_view text) {
  auto tz = detail::parse_posix_tz(text);
  if (!tz) return;
  for (int64_t t : {-kLimit, int64_t{-2208988800}, int64_t{0}, int64_t{1767225600}, int64_t{4102444800}, kLimit})
    (void)detail::posix_offset_at(*tz, t);
}

}  // namespace

TOVIRA_FUZZ_TARGET(tzif) {
  (void)detail::valid_zone_name(input);
  rule(input.substr(0, input.find('\n')));
  auto zone = detail::parse_tzif(input);
  if (!zone) return;
  if (zone->at.size() != zone->offset.size()) std::abort();
  for (std::size_t i = 1; i < zone->at.size(); ++i)
    if (zone->at[i] <= zone->at[i - 1]) std::abort();
  for (int32_t o : zone->offset)
    if (o < -89'999 || o > 93'599) std::abort();
  for (int64_t t : {std::numeric_limits<int64_t>::min(), int64_t{0}, std::numeric_limits<int64_t>::max()})
    look_up(*zone, t);
  // Around the first and the last changes, where the periods meet and the rule string starts.
  const std::size_t n = zone->at.size();
  for (std::size_t i = 0; i < n; i = i + 1 == 16 && n > 32 ? n - 16 : i + 1)
    for (int64_t d : {-86400, -1, 0, 1, 86400}) look_up(*zone, std::clamp(zone->at[i], -kLimit, kLimit) + d);
}
