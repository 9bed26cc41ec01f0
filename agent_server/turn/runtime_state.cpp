#include "agent_server/turn/runtime_state.hpp"

#include "agent_server/chat_model/model.hpp"
#include "agent_server/turn/sampling.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;

Json runtime_state(GoalClock* goal, const Path& home, std::string_view session_id,
                   std::chrono::steady_clock::time_point turn_start, const chat_model::ChatModel& model,
                   const chat_model::Tokens& totals, uint64_t window) {
  return runtime_state(goal, home, session_id, turn_start, model.request().estimate(), totals, window);
}

Json runtime_state(GoalClock* goal, const Path& home, std::string_view session_id,
                   std::chrono::steady_clock::time_point turn_start, uint64_t estimate,
                   const chat_model::Tokens& totals, uint64_t window) {
  Json budget;
  if (goal) {
    auto read = goal->read(home, session_id);
    if (read && *read) {
      auto status = json::get_str(**read, "status");
      if (status == "active" || status == "budget_exhausted") budget = goal->remaining_budget(**read);
    }
  }
  Json state = Json::object();
  state["estimatedTokens"] = estimate;
  state["window"] = window;
  state["usage"] = totals.to_json();
  state["elapsedMs"] = static_cast<uint64_t>(std::max<int64_t>(elapsed_ms(turn_start), 0));
  state["remainingBudget"] = std::move(budget);
  return state;
}

bool model_sees_runtime(bool offers_tools, bool goal_active, uint64_t round, uint64_t window, const Json& state) {
  if (!offers_tools) return false;
  if (goal_active || round % 5 == 0) return true;
  if (window == 0) return false;
  uint64_t scaled = window > UINT64_MAX / 7 ? UINT64_MAX : window * 7;
  const Json* estimate = json::get(state, "estimatedTokens");
  uint64_t tokens = estimate ? json::as_u64(*estimate).value_or(0) : 0;
  return tokens >= scaled / 10;
}

}  // namespace tovira_app_server::turn
