#include "agent_server/turn/runtime_state.hpp"

#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/native.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "agent_server/turn/sampling.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;
using chat_model::WireProtocol;

Json runtime_state(GoalClock* goal, const Path& home, std::string_view session_id,
                   std::chrono::steady_clock::time_point turn_start, const chat_model::ChatModel& model,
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
  state["estimatedTokens"] = model.estimate();
  state["window"] = window;
  state["usage"] = totals.to_json();
  state["elapsedMs"] = static_cast<uint64_t>(std::max<int64_t>(elapsed_ms(turn_start), 0));
  state["remainingBudget"] = std::move(budget);
  return state;
}

std::string runtime_text(const Json& state) { return chat_model::texts::fill(chat_model::texts::kRuntimeNote, json::dump(state)); }

bool model_sees_runtime(bool offers_tools, bool goal_active, uint64_t round, uint64_t window, const Json& state) {
  if (!offers_tools) return false;
  if (goal_active || round % 5 == 0) return true;
  if (window == 0) return false;
  uint64_t scaled = window > UINT64_MAX / 7 ? UINT64_MAX : window * 7;
  const Json* estimate = json::get(state, "estimatedTokens");
  uint64_t tokens = estimate ? json::as_u64(*estimate).value_or(0) : 0;
  return tokens >= scaled / 10;
}

Json body_with_runtime(WireProtocol protocol, const Json& body, const Json& state) {
  Json copy = body;
  if (!copy.is_object()) return copy;
  auto found = copy.find(std::string(chat_model::list_key(protocol)));
  if (found == copy.end() || !found->is_array()) return copy;
  Json* list = &*found;
  const char* content_key = protocol == WireProtocol::Gemini ? "parts" : "content";
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (json::get_str(*it, "role") != "user") continue;
    if (!it->is_object() || !it->contains(content_key)) return copy;
    Json& content = (*it)[content_key];
    std::string text = runtime_text(state);
    if (content.is_string()) {
      content = content.get<std::string>() + "\n\n" + text;
    } else if (content.is_array()) {
      if (chat_model::is_native(protocol)) {
        for (Json& part : chat_model::native::text_parts(protocol, text)) content.push_back(std::move(part));
      } else {
        Json part = Json::object();
        part["type"] = protocol == WireProtocol::Responses ? "input_text" : "text";
        part["text"] = text;
        content.push_back(std::move(part));
      }
    }
    return copy;
  }
  return copy;
}

}  // namespace tovira_app_server::turn
