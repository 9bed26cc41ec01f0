#include "agent_server/turn/tool_refresh.hpp"

#include "agent_server/chat_model/model.hpp"
#include "agent_server/turn/code_context.hpp"
#include "agent_server/turn/tools.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;

void refresh_tools(const Turn& turn, const McpMounted* mounted, chat_model::ChatModel& model, const Emitter& emitter) {
  std::vector<Json> definitions;
  if (turn.tools) {
    Json built_in =
        tool_definitions(*turn.tools, turn.ask_user, turn.schedules.has_value(), turn.configuration_cards, turn.policy);
    for (Json& d : built_in) definitions.push_back(std::move(d));
  }
  Json failures = Json::object();
  if (mounted) {
    for (Json& d : mounted->definitions()) definitions.push_back(std::move(d));
    for (const auto& [name, message] : mounted->failures()) failures[name] = message;
  }
  Json folded = Json::array();
  if (turn.code) {
    // Code Mode folds every tool behind the script tools; the model keeps only these.
    std::optional<Json> archive, read_output;
    std::vector<Json> catalog_defs;
    for (Json& d : definitions) {
      auto name = json::get_str(d, "name");
      if (name == "context_archive") {
        archive = std::move(d);
        continue;
      }
      if (name == "read_tool_output") read_output = d;
      catalog_defs.push_back(std::move(d));
    }
    bool images = turn.checkpoint.direct_images;
    auto catalog = code_mode::Catalog::make(std::move(catalog_defs),
                                            [images](std::string_view n) { return parallel_code_read(n, images); });
    for (const auto& n : catalog.names()) folded.push_back(n);
    std::vector<Json> offered;
    for (Json& d : code_mode::Catalog::definitions(read_output.value_or(Json())))
      if (!d.is_null()) offered.push_back(std::move(d));
    if (archive) offered.push_back(std::move(*archive));
    turn.code->set_catalog(std::move(catalog));
    definitions = std::move(offered);
  }
  Json names = Json::array();
  for (const Json& d : definitions)
    if (auto name = json::get_str(d, "name")) names.push_back(*name);
  Json params = Json::object();
  params["tools"] = std::move(names);
  params["mcpStatus"] = std::move(failures);
  params["foldedTools"] = std::move(folded);
  emitter.emit("session/toolsUpdated", std::move(params));
  model.replace_tools(std::move(definitions));
}

}  // namespace tovira_app_server::turn
