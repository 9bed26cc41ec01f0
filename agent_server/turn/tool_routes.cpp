#include "agent_server/turn/tool_routes.hpp"

#include <algorithm>

#include "agent_server/turn/code_context.hpp"
#include "agent_server/turn/command_services.hpp"

namespace tovira_app_server::turn {

std::function<bool(const ToolCallScope&)> named(std::vector<std::string> names) {
  return [names = std::move(names)](const ToolCallScope& scope) {
    return std::find(names.begin(), names.end(), scope.call.name) != names.end();
  };
}

const std::vector<ToolRoute>& tool_routes() {
  // Calls of the model first meet context_archive, read_tool_output, tool_search and
  // tool_describe, then (with Code Mode on) the Code Mode run; Code Mode cells meet
  // read_tool_output and then the named rows. Rows of subsystems not built are absent, so
  // their names fall through to the read tools, which answer an unknown name.
  static const std::vector<ToolRoute> routes = {
      // A Code Mode turn's own calls: everything but context_archive and read_tool_output
      // goes to the code bridge, which serves exec, wait and the catalog queries.
      {true, false,
       [](const ToolCallScope& scope) {
         return scope.context.code && scope.call.name != "context_archive" && scope.call.name != "read_tool_output";
       },
       code_adapter},
      {true, false, named({"context_archive"}), context_archive_adapter},
      {true, true, named({"remember"}), remember_adapter},
      {true, true, named({"read_thread", "list_threads"}), thread_adapter},
      {true, true, named({"edit_file", "edit_docx", "write_file", "write_docx", "write_xlsx", "write_pptx"}),
       write_adapter},
      {true, true, named({"view_image"}), view_image_adapter},
      {true, true, named({"read_tool_output"}), read_tool_output_adapter},
      {true, true, named({"run_command"}), run_command_adapter},
      {true, true, named({"ask_user"}), ask_user_adapter},
      {true, true, named({"web_search"}), web_search_adapter},
      {true, true, named({"get_goal", "create_goal", "update_goal"}), goal_adapter},
      {true, true, [](const ToolCallScope&) { return true; }, workspace_read_adapter},
  };
  return routes;
}

}  // namespace tovira_app_server::turn
