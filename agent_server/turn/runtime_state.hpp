// Where a turn stands, once per round: the size of the request, the context window, the
// tokens used, the time spent and the goal's remaining budget. It goes to the page as
// "turn/runtime" and, when the round calls for it, to the model in a copy of the request,
// so the stored conversation never holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "agent_server/chat_model/usage.hpp"
#include "agent_server/turn/loop_services.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model {
class ChatModel;
}

namespace tovira_app_server::turn {

// {"estimatedTokens", "window", "usage", "elapsedMs", "remainingBudget"}
Json runtime_state(GoalClock* goal, const Path& home, std::string_view session_id,
                   std::chrono::steady_clock::time_point turn_start, const chat_model::ChatModel& model,
                   const chat_model::Tokens& totals, uint64_t window);
// The same with the request's estimate taken beforehand, for a caller that no longer holds
// the model (the turn's end on the blocking pool).
Json runtime_state(GoalClock* goal, const Path& home, std::string_view session_id,
                   std::chrono::steady_clock::time_point turn_start, uint64_t estimate,
                   const chat_model::Tokens& totals, uint64_t window);

// Whether the model sees the object this round: only with tools offered, and when the goal
// clock ran at the round start, the round is a multiple of 5, or the estimate reached 7/10
// of a known window.
bool model_sees_runtime(bool offers_tools, bool goal_active, uint64_t round, uint64_t window, const Json& state);

}  // namespace tovira_app_server::turn
