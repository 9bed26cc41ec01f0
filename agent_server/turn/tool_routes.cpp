#include "agent_server/turn/tool_routes.hpp"

#include <algorithm>

#include "agent_server/attachments/texts.hpp"
#include "agent_server/collaboration/spawn.hpp"
#include "agent_server/browser/browser.hpp"
#include "agent_server/computer/computer.hpp"
#include "agent_server/turn/code_context.hpp"
#include "agent_server/turn/command_services.hpp"
#include "agent_server/turn/loop_services.hpp"

namespace tovira_app_server::turn {

namespace {

// A turn that works for a paired phone reads its attachments there, not in the store.
bool phone_attachment(const ToolCallScope& scope) {
  return scope.call.name == "read_attachment" && scope.context.commands && scope.context.commands->runtime.mobile;
}

tovira::platform::async::Task<AdapterResult> phone_attachment_adapter(ToolCallScope& scope) {
  auto mobile = scope.context.commands->runtime.mobile;
  auto outcome = co_await mobile->read(scope.call.arguments, scope.context.session_id, scope.context.turn_id,
                                       scope.stop, scope.context.sink);
  if (auto* text = std::get_if<std::string>(&outcome)) co_return AdapterResult::success(std::move(*text));
  if (auto* no = std::get_if<attachments::mobile::Failure>(&outcome))
    co_return AdapterResult::failure(std::move(no->message));
  co_return AdapterResult::canceled(attachments::texts::kInterrupted);
}

}  // namespace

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
      {true, true, named({"transcribe_audio"}), transcribe_audio_adapter},
      {true, true, named({"read_tool_output"}), read_tool_output_adapter},
      {true, true, named({"run_command"}), run_command_adapter},
      {true, true, named({"ask_user"}), ask_user_adapter},
      {true, true, [](const ToolCallScope& scope) { return collaboration::matches(scope.call.name); },
       collaboration_adapter},
      {true, true, named({"web_search"}), web_search_adapter},
      {true, true, named({"generate_image", "speak"}), media_adapter},
      {true, true, claims_mail_tool, mail_adapter},
      {true, true, named({"schedule_list", "schedule_create", "schedule_delete", "schedule_report"}), schedule_adapter},
      {true, true,
       [](const ToolCallScope& scope) { return scope.context.computer && computer::is_computer_tool(scope.call.name); },
       computer_adapter},
      {true, true,
       [](const ToolCallScope& scope) { return scope.context.browser && browser::is_browser_tool(scope.call.name); },
       browser_adapter},
      {true, true, phone_attachment, phone_attachment_adapter},
      {true, true, named({"load_skill", "read_skill_file"}), skill_read_adapter},
      {true, true, claims_skill_tool, skill_run_adapter},
      {true, true, named({"app_config_list", "app_configure"}), configure_app_adapter},
      {true, true, named({"get_goal", "create_goal", "update_goal"}), goal_adapter},
      // A name the turn's mounted MCP servers offer; the lookup decides, not a prefix.
      {true, true,
       [](const ToolCallScope& scope) { return scope.context.mcp && scope.context.mcp->get(scope.call.name); },
       mcp_adapter},
      {true, true, [](const ToolCallScope&) { return true; }, workspace_read_adapter},
  };
  return routes;
}

}  // namespace tovira_app_server::turn
