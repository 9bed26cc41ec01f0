#include "agent_server/goal/definitions.hpp"

#include "agent_server/goal/texts.hpp"

namespace tovira_app_server::goal {

using Json = tovira::platform::json::Json;

namespace {

Json steps_schema() {
  Json item = Json::object();
  item["type"] = "object";
  item["properties"] =
      Json::object({{"text", {{"type", "string"}}},
                    {"status", {{"type", "string"}, {"enum", Json::array({"pending", "in_progress", "completed"})}}}});
  item["required"] = Json::array({"text", "status"});
  return Json::object({{"type", "array"}, {"items", std::move(item)}});
}

Json tool(const char* name, const char* description, Json parameters) {
  Json d = Json::object();
  d["name"] = name;
  d["description"] = description;
  d["parameters"] = std::move(parameters);
  return d;
}

}  // namespace

Json definitions(bool changes) {
  Json list = Json::array();
  list.push_back(
      tool("get_goal", texts::kGetGoalDescription, Json::object({{"type", "object"}, {"properties", Json::object()}})));
  if (!changes) return list;
  static const Json steps = steps_schema();
  Json create = Json::object({{"type", "object"}});
  create["properties"] = Json::object({{"objective", {{"type", "string"}}},
                                       {"acceptance", {{"type", "string"}}},
                                       {"steps", steps},
                                       {"tokenBudget", {{"type", "integer"}, {"minimum", 0}}},
                                       {"timeBudgetMs", {{"type", "integer"}, {"minimum", 0}}}});
  create["required"] = Json::array({"objective", "acceptance"});
  list.push_back(tool("create_goal", texts::kCreateGoalDescription, std::move(create)));
  Json update = Json::object({{"type", "object"}});
  update["properties"] =
      Json::object({{"status", {{"type", "string"}, {"enum", Json::array({"paused", "blocked", "complete"})}}},
                    {"steps", steps},
                    {"evidence", {{"type", "string"}}}});
  list.push_back(tool("update_goal", texts::kUpdateGoalDescription, std::move(update)));
  return list;
}

}  // namespace tovira_app_server::goal
