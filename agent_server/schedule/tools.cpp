// The model's schedule tools: their definitions and the save request a create call makes.
#include "agent_server/schedule/schedule.hpp"
#include "agent_server/schedule/texts.hpp"

namespace tovira_app_server::schedule {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

// Describes the schedule tools to the model and turns a create call's arguments into a save
// request. `definitions` builds each tool's parameter schema from the small helpers above it, and
// `model_input` maps the snake_case argument names to the camelCase members of the request. The
// schema is a description for the model, so `model_input` checks types and values itself, and
// tries the rule through `Rule` before it hands the request back.
Json type(const char* t) { return Json::object({{"type", t}}); }

// Closes the schema with `additionalProperties` false, so an argument has to be listed in
// `properties` to be allowed.
Json tool(const char* name, const char* description, Json properties, Json required) {
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(properties);
  params["required"] = std::move(required);
  params["additionalProperties"] = false;
  Json d = Json::object();
  d["name"] = name;
  d["description"] = description;
  d["parameters"] = std::move(params);
  return d;
}

}  // namespace

Json definitions(bool allow_changes) {
  Json list = Json::array();
  list.push_back(tool("schedule_list", texts::kListDescription, Json::object(), Json::array()));
  Json report = Json::object();
  report["id"] = type("string");
  report["run_id"] = type("string");
  report["result"] = type("string");
  report["result_key"] = type("string");
  report["complete"] = type("boolean");
  list.push_back(tool("schedule_report", texts::kReportDescription, std::move(report),
                      Json::array({"id", "run_id", "result", "result_key"})));
  // Without permission to change tasks the model gets just the list and report tools, so a run can
  // still record its result.
  if (!allow_changes) return list;
  Json create = Json::object();
  create["name"] = type("string");
  create["prompt"] = type("string");
  Json kind = type("string");
  // The kinds named here are the ones `model_input` sorts members for; a new kind needs a branch
  // there as well, or its members never reach the rule check.
  kind["enum"] = Json::array({"daily", "weekdays", "weekly", "interval", "once"});
  create["kind"] = kind;
  create["time"] = type("string");
  Json days = type("array");
  Json item = type("integer");
  item["minimum"] = 0;
  item["maximum"] = 6;
  days["items"] = item;
  create["days"] = days;
  Json every = type("integer");
  every["minimum"] = 5;
  create["every_minutes"] = every;
  Json at = type("string");
  at["description"] = texts::kAtDescription;
  create["at"] = at;
  Json mode = type("string");
  mode["enum"] = Json::array({"cron", "followup"});
  create["mode"] = mode;
  Json policy = type("string");
  policy["enum"] = Json::array({"changes", "all"});
  create["notification_policy"] = policy;
  create["stop_when"] = type("string");
  create["use_workspace"] = type("boolean");
  // Just the members common to all kinds are required. What a kind needs besides, such as `time`
  // for "daily", can't be seen from this list and is checked in `model_input`.
  list.push_back(
      tool("schedule_create", texts::kCreateDescription, std::move(create), Json::array({"name", "prompt", "kind"})));
  Json del = Json::object();
  del["id"] = type("string");
  list.push_back(tool("schedule_delete", texts::kDeleteDescription, std::move(del), Json::array({"id"})));
  return list;
}

Result<Json> model_input(const Json& arguments, std::string_view session_id, std::string_view workspace) {
  // An absent argument becomes null, so the checks below handle missing and null alike.
  auto arg = [&](const char* k) {
    const Json* v = json::get(arguments, k);
    return v ? *v : Json(nullptr);
  };
  Json req = Json::object();
  req["name"] = arg("name");
  req["prompt"] = arg("prompt");
  Json mode = arg("mode");
  // A mode that isn't a string falls back to "followup" without an error; a string with another
  // name is refused further down.
  req["mode"] = mode.is_string() ? mode : Json("followup");
  // Session and workspace come from the caller, not from the arguments, so the model can't point a
  // task at another chat or folder.
  req["sessionId"] = session_id;
  Json use = arg("use_workspace");
  // Just an explicit false drops the workspace. A missing flag, or the string "false", keeps it.
  req["workspace"] = use.is_boolean() && !use.get<bool>() ? std::string() : std::string(workspace);
  req["notificationPolicy"] = arg("notification_policy");
  req["stopWhen"] = arg("stop_when");
  Json rule = Json::object();
  rule["kind"] = arg("kind");
  rule["time"] = arg("time");
  rule["days"] = arg("days");
  rule["at"] = arg("at");
  rule["everyMinutes"] = arg("every_minutes");
  req["rule"] = rule;

  auto bad = [] { return std::unexpected(std::string(texts::kBadInput)); };
  if (!req["name"].is_string() || !req["prompt"].is_string()) return bad();
  if (!req["mode"].is_string() || (req["mode"] != "cron" && req["mode"] != "followup")) return bad();
  const Json& policy = req["notificationPolicy"];
  if (!policy.is_null() && (!policy.is_string() || (policy != "all" && policy != "changes"))) return bad();
  if (!req["stopWhen"].is_null() && !req["stopWhen"].is_string()) return bad();
  // Each kind reads only its own members, so the others' nulls do no harm.
  Json own = Json::object();
  // An unknown kind passes on with nothing but its name, which leaves the verdict to
  // `Rule::from_json`.
  own["kind"] = rule["kind"];
  if (rule["kind"].is_string()) {
    std::string k = rule["kind"].get<std::string>();
    if (k == "daily" || k == "weekdays") own["time"] = rule["time"];
    if (k == "weekly") own["time"] = rule["time"], own["days"] = rule["days"];
    if (k == "interval") own["everyMinutes"] = rule["everyMinutes"];
    if (k == "once") own["at"] = rule["at"];
  }
  // Catches what the chosen kind lacks: "weekly" with a time but no days leaves `days` null and is
  // refused, while "daily" is accepted without them.
  for (auto it = own.begin(); it != own.end(); ++it)
    if (it.value().is_null()) return bad();
  auto parsed = Rule::from_json(own);
  if (!parsed) return bad();
  // Run for its error alone: the request returned below carries the rule as it was given, not the
  // normalised copy.
  TRY(parsed->normalize());
  return req;
}

}  // namespace tovira_app_server::schedule
