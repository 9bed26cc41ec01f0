// The routing table of the tool dispatcher: every tool name a model or a Code Mode cell
// may call reaches exactly one adapter through the first row that claims it. A subsystem
// joins the dispatcher by adding its row in tool_routes.cpp at the place its rank asks.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/providers/resolve.hpp"
#include "agent_server/turn/tool_context.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {

struct ToolRoute {
  bool from_model = true;      // offered to calls the model made
  bool from_code_mode = true;  // offered to calls of Code Mode cells
  std::function<bool(const ToolCallScope&)> claims;
  Adapter adapter;
};

// The rows in the order they are tried; the last row takes every name.
const std::vector<ToolRoute>& tool_routes();

// Row helpers.
std::function<bool(const ToolCallScope&)> named(std::vector<std::string> names);

// What an adapter answers whose text comes from one job (`job`, made with guarded_on_pool or
// on_pool), raced against the call's stop: a stop marks the turn interrupted and answers
// "interrupted" (as a cancel when `stop_cancels`, else as a failure); a job that threw, the
// tool's failure text; else the job's own failure or its text.
tovira::platform::async::Task<AdapterResult> raced_text_answer(
    ToolCallScope& scope, tovira::platform::async::Task<std::optional<tovira::platform::Result<std::string>>> job,
    bool stop_cancels);

// The adapters of the workspace tools.
tovira::platform::async::Task<AdapterResult> workspace_read_adapter(ToolCallScope& scope);
tovira::platform::async::Task<AdapterResult> write_adapter(ToolCallScope& scope);
tovira::platform::async::Task<AdapterResult> collaboration_adapter(ToolCallScope& scope);
tovira::platform::async::Task<AdapterResult> view_image_adapter(ToolCallScope& scope);
tovira::platform::async::Task<AdapterResult> web_search_adapter(ToolCallScope& scope);
// transcribe_audio.
tovira::platform::async::Task<AdapterResult> transcribe_audio_adapter(ToolCallScope& scope);
// The adapters of the conversation tools.
tovira::platform::async::Task<AdapterResult> context_archive_adapter(ToolCallScope& scope);
tovira::platform::async::Task<AdapterResult> remember_adapter(ToolCallScope& scope);
tovira::platform::async::Task<AdapterResult> thread_adapter(ToolCallScope& scope);
// get_goal, create_goal and update_goal.
tovira::platform::async::Task<AdapterResult> goal_adapter(ToolCallScope& scope);
// The schedule tools (schedule_list, schedule_create, schedule_delete, schedule_report).
tovira::platform::async::Task<AdapterResult> schedule_adapter(ToolCallScope& scope);
// The adapters of the skills.
tovira::platform::async::Task<AdapterResult> skill_read_adapter(ToolCallScope& scope);
bool claims_skill_tool(const ToolCallScope& scope);
tovira::platform::async::Task<AdapterResult> skill_run_adapter(ToolCallScope& scope);
// The adapter of the configuration cards.
tovira::platform::async::Task<AdapterResult> configure_app_adapter(ToolCallScope& scope);
// The adapter of the tools of mounted MCP servers.
tovira::platform::async::Task<AdapterResult> mcp_adapter(ToolCallScope& scope);
// The mail tools of a conversation with a mail account; `mail_tool_served` names those
// this build runs, the only ones offered.
tovira::platform::async::Task<AdapterResult> mail_adapter(ToolCallScope& scope);
bool claims_mail_tool(const ToolCallScope& scope);
bool mail_tool_served(std::string_view name);
// generate_image and speak, through the image and speech models.
tovira::platform::async::Task<AdapterResult> media_adapter(ToolCallScope& scope);
// The computer tools.
tovira::platform::async::Task<AdapterResult> computer_adapter(ToolCallScope& scope);
// The browser tools, served by the desktop's browser host.
tovira::platform::async::Task<AdapterResult> browser_adapter(ToolCallScope& scope);
// A captured PNG as the model receives it, titled `title`: a preview with the tool result, or
// the vision model's description of it for a model that takes no images.
tovira::platform::async::Task<AdapterResult> show_capture(ToolCallScope& scope, std::string png, const char* title,
                                                          std::optional<providers::RoleModel> vision);

}  // namespace tovira_app_server::turn
