// The configuration cards of the runtime: the registry shared by every clone, the check
// that a card's turn is still the active one, and the page's answers.
#include "agent_server/app_config/app_config.hpp"
#include "agent_server/app_config/texts.hpp"
#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime {

Runtime Runtime::with_schedules(std::shared_ptr<const app_config::Schedules> schedules) && {
  auto cards = std::make_shared<app_config::Cards>();
  cards->schedules = std::move(schedules);
  cards->database = database_;
  // The cards outlive no runtime: a weak handle keeps them from holding its state alive.
  std::weak_ptr<Shared> weak = shared_;
  cards->active_turn = [weak](std::string_view session_id, std::string_view turn_id) {
    auto shared = weak.lock();
    if (!shared) return false;
    std::lock_guard lock(shared->active_turns_lock);
    auto it = shared->active_turns.find(session_id);
    return it != shared->active_turns.end() && it->second.turn_id == turn_id && !it->second.stopped->load() &&
           !it->second.retired->load();
  };
  cards_ = std::move(cards);
  return std::move(*this);
}

std::optional<Dispatch> Runtime::configuration_method(const Json& id, std::string_view method,
                                                      const Json& params) const {
  // The cards are the desktop's: elsewhere the methods fall through to the server front.
  if (!desktop_) return std::nullopt;
  if (method == "configuration/pending")
    return Dispatch{reply(id, cards_ ? cards_->registry.pending() : Json::array())};
  if (!cards_) return Dispatch{failure(id, rpc::ErrorCode::InvalidParams, app_config::texts::kNoSchedules)};
  auto answered = app_config::respond(*cards_, params);
  if (!answered) return Dispatch{failure(id, rpc::ErrorCode::InvalidParams, answered.error())};
  return Dispatch{reply(id, Json::object({{"text", *answered}}))};
}

}  // namespace tovira_app_server::runtime
