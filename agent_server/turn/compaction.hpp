// Keeping a turn's request inside the model's context window: the due test, the
// compaction that replaces the conversation by a checkpoint around a handoff summary
// (stored as the session's working context and installed as the new request body), and
// the projection that rebuilds the request from the stored working context.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "agent_server/turn/loop_services.hpp"
#include "agent_server/turn/sampling.hpp"
#include "agent_server/turn/turn.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::turn {

// The turn around a compaction.
struct CompactionScope {
  const Path& home;
  const Emitter& emitter;  // its session, turn and the runtime's notification callback
  GoalClock* goal = nullptr;
  const std::atomic<bool>* stopped = nullptr;  // the turn was asked to stop
  tovira::platform::async::CancellationToken stop;
  Totals& totals;
  tovira::platform::async::Runtime* executor = nullptr;
};

// The request has reached 9/10 of a known window (by the larger of the reported input
// and the estimate of the body).
bool due(const Checkpoint& checkpoint, const chat_model::ChatModel& model);
// min(max(window / 8, 128), 4096); 4096 for an unknown window.
uint64_t summary_output_cap(uint64_t window);
// min(max(window / 3, 256), 30000); 4000 for an unknown window.
uint64_t excerpt_budget(uint64_t window);
Json compaction_notice();

// A notice item when a checkpoint was stored and installed; nothing when there was
// nothing to compact or the checkpoint would not be smaller; else the failure text.
using CompactOutcome = tovira::platform::Result<std::optional<Json>>;
tovira::platform::async::Task<CompactOutcome> compact(Checkpoint& checkpoint, chat_model::ChatModel& model,
                                                      const Json& current_message, CompactionScope scope);

// The request body rebuilt from the stored working context, the current message taking
// the turn's input; the caller installs it.
tovira::platform::Result<Json> project_context(const Checkpoint& checkpoint, const chat_model::ChatModel& model,
                                               const Path& home, std::string_view session_id, GoalClock* goal,
                                               const Json& current_message);

}  // namespace tovira_app_server::turn
