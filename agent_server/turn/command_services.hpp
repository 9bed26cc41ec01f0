// What the run_command, ask_user and read_tool_output steps of a turn use beyond the
// general tool context: the runtime (shell pool, sandbox setting, question registry), the
// turn's approval state and default policy, and the AI reviewer's inputs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/approval/approvals.hpp"
#include "agent_server/turn/services.hpp"
#include "agent_server/turn/tool_context.hpp"

namespace tovira_app_server::chat_model {
class ChatModel;
}

namespace tovira_app_server::turn {

class GoalClock;

struct CommandServices {
  RuntimeServices runtime;
  std::shared_ptr<approval::TurnApproval> approval;
  approval::Policy turn_policy = approval::Policy::OnWrite;
  bool user_input = false;                          // questions may be shown
  bool sandbox_requested = true;                    // the session did not disable the sandbox
  bool network = true;                              // commands may use the network
  std::optional<std::string> model_key;             // masked in command output
  std::shared_ptr<chat_model::ChatModel> reviewer;  // the review client; none turns the reviewer off
  std::vector<std::string> recent_requests;         // the user's visible requests, oldest first
  GoalClock* goal = nullptr;
  std::chrono::milliseconds review_limit{8000};
};

// The seam of the tool context backed by the runtime's approvals: asks the page through
// the approval registry.
std::shared_ptr<Approvals> page_approvals(std::shared_ptr<approval::TurnApproval> approval,
                                          approval::Policy turn_policy, std::function<void(const Json&)> sink);

tovira::platform::async::Task<AdapterResult> run_command_adapter(ToolCallScope& scope);
tovira::platform::async::Task<AdapterResult> ask_user_adapter(ToolCallScope& scope);
tovira::platform::async::Task<AdapterResult> read_tool_output_adapter(ToolCallScope& scope);

}  // namespace tovira_app_server::turn
