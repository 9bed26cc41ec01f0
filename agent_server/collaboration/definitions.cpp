#include "agent_server/collaboration/spawn.hpp"

namespace tovira_app_server::collaboration {

namespace {

Json tool(const char* name, const char* description, Json properties, Json required = Json()) {
  Json parameters = Json::object({{"type", "object"}, {"properties", std::move(properties)}});
  if (!required.is_null()) parameters["required"] = std::move(required);
  parameters["additionalProperties"] = false;
  return Json::object({{"name", name}, {"description", description}, {"parameters", std::move(parameters)}});
}

Json typed(const char* type, const char* description = nullptr) {
  Json j = Json::object({{"type", type}});
  if (description) j["description"] = description;
  return j;
}

}  // namespace

Json definitions() {
  Json list = Json::array();
  Json model = Json::object({{"type", "object"}});
  model["properties"] =
      Json::object({{"providerId", {{"type", "integer"}, {"minimum", 1}}}, {"model", {{"type", "string"}}}});
  model["required"] = Json::array({"providerId", "model"});
  model["additionalProperties"] = false;
  list.push_back(
      tool("spawn_agent",
           "Start a background sub-agent when the user or a selected skill explicitly asks for delegation "
           "or parallel work. Give it a self-contained, non-overlapping task. It inherits the workspace "
           "and model unless you choose an enabled model from list_agent_models. Use wait_agent if you "
           "need its result.",
           Json::object(
               {{"task_name", typed("string", "Up to 40 lowercase letters, digits and underscores")},
                {"message", typed("string", "Plain-text task and background")},
                {"model", std::move(model)},
                {"reasoning_effort", typed("string", "One of the selected model\u2019s supported reasoning levels")},
                {"fork_turns", typed("string", "all (default), none, or a positive integer string")}}),
           Json::array({"task_name", "message"})));
  list.push_back(tool("list_agent_models",
                      "List enabled chat model routes for sub-agents. Use nextOffset to browse subsequent pages.",
                      Json::object({{"offset", {{"type", "integer"}, {"minimum", 0}}}})));
  list.push_back(tool("list_agents",
                      "List agents in the current collaboration tree, optionally filtered by canonical path.",
                      Json::object({{"path_prefix", typed("string")}})));
  list.push_back(tool(
      "wait_agent", "Wait for a direct child agent's result. Returns on completion, timeout, or a user interruption.",
      Json::object({{"timeout_ms", typed("integer", "Default 120000 milliseconds, range 10000 to 1800000")}})));
  Json pair = Json::object({{"target", typed("string")}, {"message", typed("string")}});
  list.push_back(tool("send_message",
                      "Send a message to an agent in the current tree. It does not start a new turn for an idle agent.",
                      pair, Json::array({"target", "message"})));
  list.push_back(tool("followup_task",
                      "Give a sub-agent another task. It can pick it up before its next model request, or continue "
                      "in its existing session after the active turn.",
                      pair, Json::array({"target", "message"})));
  list.push_back(tool("interrupt_agent", "Stop a sub-agent's current turn and its running descendants.",
                      Json::object({{"target", typed("string", "Task name or canonical agent path")}}),
                      Json::array({"target"})));
  return list;
}

}  // namespace tovira_app_server::collaboration
