// The one step that turns the turn's current tool sources (the session's built-in tools
// and the mounted MCP tools) into the list the model sees, and tells the page with
// "session/toolsUpdated".
#pragma once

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

// The list refresh_tools offers the model from the turn's tools and `mounted`, folded behind
// Code Mode's script tools when `fold`, and what the page is told of it.
struct OfferedList {
  std::vector<Json> definitions;
  ToolList shown;
};
OfferedList offered_list(const Turn& turn, const McpMounted* mounted, bool fold);
// Emits "session/toolsUpdated" for `shown` when it tells the page something new for the
// session, and hands a Code Mode turn its catalog: for a list the request already offers.
void announce_tools(const Turn& turn, ToolList shown, const Emitter& emitter);

}  // namespace tovira_app_server::turn
