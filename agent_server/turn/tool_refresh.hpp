// The one step that turns the turn's current tool sources (the session's built-in tools
// and the mounted MCP tools) into the list the model sees, and tells the page with
// "session/toolsUpdated".
#pragma once

#include "agent_server/code_mode/catalog.hpp"
#include "agent_server/turn/loop_services.hpp"
#include "agent_server/turn/sampling.hpp"
#include "agent_server/turn/turn.hpp"

namespace tovira_app_server::turn {

// Rebuilds the whole list, emits "session/toolsUpdated" when it tells the page something
// new for the session, and replaces the request's tools.
void refresh_tools(const Turn& turn, const McpMounted* mounted, chat_model::ChatModel& model, const Emitter& emitter);
// The definitions the model is offered without Code Mode: the built-in tools, then the
// mounted ones.
std::vector<Json> gathered_definitions(const Turn& turn, const McpMounted* mounted);

// What a Code Mode turn offers the model for `definitions` (gathered_definitions): the script
// tools and the context archive, with the catalog of the tools the scripts call and their
// names, as "session/toolsUpdated" gives them.
struct CodeModeTools {
  std::vector<Json> offered;
  code_mode::Catalog catalog;
  Json folded;
};
CodeModeTools code_mode_tools(const Turn& turn, std::vector<Json> definitions);

}  // namespace tovira_app_server::turn
