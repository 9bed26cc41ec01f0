#include "agent_server/turn/tool_refresh.hpp"

#include "agent_server/chat_model/model.hpp"
#include "agent_server/turn/tools.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;

void refresh_tools(const Turn& turn, const McpMounted* mounted, chat_model::ChatModel& model, const Emitter& emitter) {
  std::vector<Json> definitions;
  if (turn.tools) {
    Json built_in = tool_definitions(*turn.tools, turn.ask_user, turn.has_schedules, turn.configuration_cards,
                                     turn.policy);
    for (Json& d : built_in) definitions.push_back(std::move(d));
  }
  Json failures = Json::object();
  if (mounted) {
    for (Json& d : mounted->definitions()) definitions.push_back(std::move(d));
    for (const auto& [name, message] : mounted->failures()) failures[name] = message;
  }
  // The Code Mode catalog folds these behind its four script tools once Code Mode
  // state reaches the turn; until then the model sees every definition directly.
  Json names = Json::array();
  for (const Json& d : definitions)
    if (auto name = json::get_str(d, "name")) names.push_back(*name);
  Json params = Json::object();
  params["tools"] = std::move(names);
  params["mcpStatus"] = std::move(failures);
  params["foldedTools"] = Json::array();
  emitter.emit("session/toolsUpdated", std::move(params));
  model.replace_tools(std::move(definitions));
}

}  // namespace tovira_app_server::turn
