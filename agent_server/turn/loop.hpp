// The rounds of one turn: each sends the conversation to the model (with retries,
// compaction checkpoints and the runtime state), checks the answer, runs the tools it
// asks for one after another and stores the round, until an answer asks for no tool,
// the model fails for good, a limit is reached or the turn is interrupted.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_server/chat_model/tool_calls.hpp"
#include "agent_server/turn/finish.hpp"
#include "agent_server/turn/loop_services.hpp"
#include "agent_server/turn/sampling.hpp"
#include "agent_server/turn/streamed.hpp"
#include "agent_server/turn/tool_context.hpp"
#include "agent_server/turn/turn.hpp"
#include "agent_server/usage/event.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::turn {

inline constexpr uint64_t kMaxRounds = 64;
inline constexpr uint64_t kToolRoundLimit = 8;
inline constexpr uint64_t kGoalToolRoundLimit = 64;
inline constexpr int kMaxCompactions = 2;
inline constexpr std::size_t kPreviewsPerRound = 2;

// What a turn's rounds need around them.
struct RoundInputs {
  Turn& turn;
  const Emitter& emitter;
  tovira::platform::async::CancellationToken stop;
  const std::atomic<bool>* stopped = nullptr;
  tovira::platform::async::Runtime* executor = nullptr;
  GoalClock* goal = nullptr;
  const MailIntake* mail = nullptr;
  McpMounted* mounted = nullptr;
  std::chrono::steady_clock::time_point turn_start;
  // The turn's approval state; without one the policy decides alone.
  std::shared_ptr<Approvals> approvals = nullptr;
  // Whether a session has a live turn (the thread tools report it).
  std::function<bool(std::string_view)> session_live;
  std::shared_ptr<CommandServices> commands = nullptr;  // run_command, ask_user, read_tool_output
  std::shared_ptr<Collaborators> collaborators;         // the sub-agent tools
  std::shared_ptr<Transcriber> transcriber;             // transcribe_audio
  std::shared_ptr<VisionDescriber> vision;              // tool images for a model without image input
};

// The turn's state across rounds, handed to the turn's end.
struct RoundState {
  Totals totals;
  uint64_t seq = 0;
  uint64_t reply_bytes = 0;
  int compactions = 0;
  std::vector<std::string> mail_contexts;
  std::optional<int64_t> goal_revision;
  int goal_unchanged = 0;
  std::optional<std::string> recorded_error;
  std::optional<std::string> error_code;
  // The last model request's outcome: an accepted round or an error text.
  std::variant<std::monostate, chat_model::Round, std::string> last;
  bool goal_stop = false;
  // The last round's messages and events, not yet stored.
  std::vector<Json> messages;
  std::vector<usage::Event> events;
  // The rounds ended the turn themselves and already stored what they had.
  bool exited = false;
  // The context usage of the round that ended the turn, written by the turn's final save.
  std::optional<ContextUsage> context_usage;
  // A pool thread woken for the final save as soon as the last round's answer was in.
  tovira::platform::async::Standby standby;
  // Keeps what a round streams in the store while it streams.
  AnswerKeeper keeper;
};

tovira::platform::async::Task<void> run_rounds(RoundInputs in, RoundState& state);

// The submission of a turn whose save failed is never left 'running': a small write of
// its own marks it "uncertain".
void mark_uncertain(const Path& home, std::string_view session_id, std::string_view turn_id);

// "保存会话失败：{}"
std::string save_failed(std::string_view cause);

}  // namespace tovira_app_server::turn
