// Schedule rules: their JSON form, normalization and fire times in a time zone.
#include <algorithm>
#include <cmath>
#include <limits>

#include "agent_server/schedule/schedule.hpp"
#include "agent_server/schedule/texts.hpp"
#include "platform/text/text.hpp"

using tovira::platform::Result;

namespace tovira_app_server::schedule {

namespace json = tovira::platform::json;
namespace ptime = tovira::platform::time;
using tovira::platform::text::fill;

std::optional<TimeOfDay> parse_time(std::string_view text) {
  text = tovira::platform::text::trim(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view h = text.substr(0, colon), m = text.substr(colon + 1);
  if (h.empty() || h.size() > 2 || m.size() != 2) return std::nullopt;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(h) || !digits(m)) return std::nullopt;
  uint32_t hour = 0, minute = 0;
  for (char c : h) hour = hour * 10 + uint32_t(c - '0');
  for (char c : m) minute = minute * 10 + uint32_t(c - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return TimeOfDay{hour, minute};
}

Result<void> normalize_time(std::string& text) {
  auto t = parse_time(text);
  if (!t) return std::unexpected(std::string(texts::kBadTime));
  char buf[6] = {char('0' + t->hour / 10),   char('0' + t->hour % 10),   ':',
                 char('0' + t->minute / 10), char('0' + t->minute % 10), 0};
  text = buf;
  return {};
}

std::string format_instant(Millis t) { return ptime::format_rfc3339_utc(t); }

namespace rule {

namespace {

constexpr double kMaxEveryMinutes = 153722867280912.0;
constexpr const char* kKinds[] = {"daily", "weekdays", "weekly", "interval", "once"};

std::unexpected<std::string> bad(std::string s) { return std::unexpected(std::move(s)); }

// One member of an object rule or one position of an array rule; a key given twice fails.
struct Reader {
  const Json& value;
  Result<const Json*> get(std::string_view name, std::size_t position) const {
    if (value.is_array()) return position < value.size() ? &value[position] : nullptr;
    const Json* found = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it.key() == name) {
        if (found) return bad(fill("duplicate field `{}`", name));
        found = &it.value();
      }
    return found;
  }
};

Result<std::string> read_time(const Reader& r, std::size_t pos) {
  const Json* v = TRY(r.get("time", pos));
  if (!v) return bad("missing field `time`");
  if (!v->is_string()) return bad(json::invalid_type(*v, "a string"));
  return v->get<std::string>();
}

}  // namespace

Result<Rule> Rule::from_json(const Json& value) {
  if (!value.is_object() && !value.is_array()) return bad(json::invalid_type(value, "internally tagged enum Rule"));
  Reader r{value};
  const Json* kind = TRY(r.get("kind", 0));
  if (!kind) return bad("missing field `kind`");
  if (!kind->is_string()) return bad(json::invalid_type(*kind, "variant identifier"));
  std::string name = kind->get<std::string>();
  Rule rule;
  auto at = std::find(std::begin(kKinds), std::end(kKinds), name);
  if (at == std::end(kKinds))
    return bad(fill("unknown variant `{}`, expected one of `daily`, `weekdays`, `weekly`, `interval`, `once`", name));
  rule.kind = Kind(at - std::begin(kKinds));
  auto too_short = [&](const char* what) -> Result<Rule> {
    return bad(fill("invalid length {}, expected struct variant {}", {std::to_string(value.size()), what}));
  };
  switch (rule.kind) {
    case Kind::Daily:
    case Kind::Weekdays:
      if (value.is_array() && value.size() < 2)
        return too_short(rule.kind == Kind::Daily ? "Rule::Daily with 1 element" : "Rule::Weekdays with 1 element");
      rule.time = TRY(read_time(r, 1));
      break;
    case Kind::Weekly: {
      if (value.is_array() && value.size() < 3) return too_short("Rule::Weekly with 2 elements");
      rule.time = TRY(read_time(r, 1));
      const Json* days = TRY(r.get("days", 2));
      if (!days) return bad("missing field `days`");
      if (!days->is_array()) return bad(json::invalid_type(*days, "a sequence"));
      for (const auto& d : *days) {
        if (!json::is_integer(d)) return bad(json::invalid_type(d, "u8"));
        auto n = json::as_i64(d);
        if (!n || *n < 0 || *n > 255) return bad(fill("invalid value: {}, expected u8", json::describe(d)));
        rule.days.push_back(uint32_t(*n));
      }
      break;
    }
    case Kind::Interval: {
      if (value.is_array() && value.size() < 2) return too_short("Rule::Interval with 1 element");
      const Json* every = TRY(r.get("everyMinutes", 1));
      if (!every) return bad("missing field `everyMinutes`");
      if (!every->is_number()) return bad(json::invalid_type(*every, "f64"));
      rule.every_minutes = every->get<double>();
      break;
    }
    case Kind::Once: {
      if (value.is_array() && value.size() < 2) return too_short("Rule::Once with 1 element");
      const Json* a = TRY(r.get("at", 1));
      if (!a) return bad("missing field `at`");
      if (!a->is_string()) return bad(json::invalid_type(*a, "an RFC 3339 formatted date and time string"));
      // White space after the instant is taken as it comes from a hand-edited file or a
      // model's argument; anything else after it is not.
      auto parsed = ptime::parse_rfc3339(tovira::platform::text::trim_end(a->get_ref<const std::string&>()));
      if (!parsed) return bad("input contains invalid characters");
      rule.at = *parsed;
      break;
    }
  }
  return rule;
}

Json Rule::to_json() const {
  Json out = Json::object();
  out["kind"] = kKinds[int(kind)];
  switch (kind) {
    case Kind::Daily:
    case Kind::Weekdays: out["time"] = time; break;
    case Kind::Weekly:
      out["time"] = time;
      out["days"] = days;
      break;
    case Kind::Interval:
      out["everyMinutes"] = every_minutes;  // a float, so a whole number is written "30.0"
      break;
    case Kind::Once: out["at"] = format_instant(at); break;
  }
  return out;
}

Result<void> Rule::normalize() {
  switch (kind) {
    case Kind::Daily:
    case Kind::Weekdays: return normalize_time(time);
    case Kind::Weekly: {
      TRY(normalize_time(time));
      if (days.empty() || std::any_of(days.begin(), days.end(), [](uint32_t d) { return d > 6; }))
        return bad(texts::kBadDays);
      std::sort(days.begin(), days.end());
      days.erase(std::unique(days.begin(), days.end()), days.end());
      return {};
    }
    case Kind::Interval:
      if (!std::isfinite(every_minutes) || every_minutes < 5 || every_minutes > kMaxEveryMinutes)
        return bad(texts::kBadInterval);
      every_minutes = std::round(every_minutes);
      return {};
    case Kind::Once: return {};
  }
  return {};
}

namespace {

// The range the zone arithmetic covers: -9999-01-02T01:59:59Z to 9999-12-30T22:00:00Z.
constexpr Millis kMinZoned = -377705023201000;
constexpr Millis kMaxZoned = 253402207200000;

std::optional<Millis> next_clock(const Rule& r, Millis after, const Zone& zone) {
  auto tod = parse_time(r.time);
  if (!tod) return std::nullopt;
  bool set[7] = {};
  if (r.kind == Rule::Kind::Daily)
    std::fill(std::begin(set), std::end(set), true);
  else if (r.kind == Rule::Kind::Weekdays)
    for (int d = 1; d <= 5; ++d) set[d] = true;
  else
    for (uint32_t d : r.days)
      if (d <= 6) set[d] = true;
  if (after < kMinZoned || after > kMaxZoned) return std::nullopt;
  ptime::CivilDate today = zone.to_local(after).date;
  for (int i = 0; i < 9; ++i) {
    ptime::CivilDate d = ptime::add_days(today, i);
    if (d.year > 9999) return std::nullopt;
    int64_t days = ptime::days_from_civil(d);
    int w = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    if (!set[w]) continue;
    Millis at = zone.from_local(ptime::CivilTime{d, tod->hour, tod->minute, 0, 0});
    if (at > after) return at;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Millis> Rule::next(Millis after, Millis anchor, const Zone& zone) const {
  switch (kind) {
    case Kind::Once:
      if (at > after) return at;
      return std::nullopt;
    case Kind::Interval: {
      double period = every_minutes * 60000.0;
      if (!(period >= 1) || period >= 9.2e18) return std::nullopt;
      int64_t p = int64_t(period);
      if (after < anchor) return anchor;
      __int128 k = (__int128(after) - anchor) / p + 1;
      __int128 result = __int128(anchor) + k * p;
      if (k * p > std::numeric_limits<int64_t>::max() || result > kMaxZoned) return std::nullopt;
      return Millis(result);
    }
    default: return next_clock(*this, after, zone);
  }
}

DueState Rule::due(Millis anchor, Millis now, const Zone& zone) const {
  auto n = next(anchor, anchor, zone);
  if (!n || *n > now) return DueState::NotDue;
  return now - *n <= kMissedAfter ? DueState::Due : DueState::Missed;
}

}  // namespace rule
}  // namespace tovira_app_server::schedule
