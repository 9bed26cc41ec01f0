/*
 * Renders a tool context's time in its own zone, picks the configured audio model and assembles
 * tool definitions as JSON. Both the clock text and the memory date ask `now_source` again on each
 * call, so replacing that clock moves both together.
 */
#include "agent_server/agent_tools/tools.hpp"

#include "agent_server/agent_tools/texts.hpp"

#include <cstdio>

namespace tovira_app_server::agent_tools {

namespace ptime = tovira::platform::time;
using tovira::platform::Result;

namespace {
constexpr const char* kWeekdays[] = {"Thursday", "Friday", "Saturday", "Sunday", "Monday", "Tuesday", "Wednesday"};
}

std::string format_clock(const ptime::Zone& zone, ptime::Millis now) {
  auto local = zone.to_local(now);
  int32_t offset = zone.offset_at(now);
  int64_t days = ptime::days_from_civil(local.date);
  // C++ keeps the sign of a negative remainder, so the second step is needed before 1970: day -1
  // gives (-1 + 7) % 7 = 6, Wednesday.
  int64_t weekday = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  // The sign is printed apart from the digits: -12600 seconds becomes 12600 here and reads
  // UTC-03:30.
  int32_t a = offset < 0 ? -offset : offset;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %s %02u:%02u (UTC%c%02d:%02d)", ptime::format_date(local.date).c_str(),
                kWeekdays[weekday], local.hour, local.minute, offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return buf;
}

std::string Tools::clock() const { return format_clock(time_zone, now_source->now_ms()); }

std::string Tools::memory_date() const { return ptime::format_date(time_zone.to_local(now_source->now_ms()).date); }

Result<providers::RoleModel> Tools::audio_role(std::string_view role) const {
  if (role == "stt") {
    if (stt_role) return *stt_role;
    return std::unexpected(std::string(texts::kNoSttModel));
  }
  // Any role other than "stt" ends here and is answered with the speech model.
  if (tts_role) return *tts_role;
  return std::unexpected(std::string(texts::kNoSpeechModel));
}

Json definition(std::string_view name, std::string_view description, Json properties,
                std::vector<std::string> required) {
  Json parameters = Json::object();
  parameters["type"] = "object";
  // Anything but an object, null included, becomes an empty property set.
  parameters["properties"] = properties.is_object() ? std::move(properties) : Json::object();
  parameters["required"] = required;
  parameters["additionalProperties"] = false;
  Json out = Json::object();
  out["name"] = name;
  out["description"] = description;
  out["parameters"] = std::move(parameters);
  return out;
}

}  // namespace tovira_app_server::agent_tools
