// The configuration cards of the runtime: the registry shared by every clone, the check
// that a card's turn is still the active one, and the page's answers.
#include "agent_server/app_config/app_config.hpp"
#include "agent_server/app_config/texts.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime {

namespace {

// The plugin cards' requests over the application database's plugin store.
class PluginCardRequests final : public app_config::PluginRequests {
 public:
  explicit PluginCardRequests(std::filesystem::path database) : database_(std::move(database)) {}
  std::expected<Json, std::string> request(std::string_view method, const Json& params) const override {
    return desktop_plugins::handle_request(database_, method, params);
  }
  std::expected<void, std::string> save_fields(
      std::string_view uuid, std::string_view connection_id,
      const std::vector<std::pair<std::string, std::string>>& pairs) const override {
    return desktop_plugins::settings::set_many(database_, uuid, connection_id, pairs);
  }

 private:
  std::filesystem::path database_;
};

}  // namespace

Runtime Runtime::with_schedules(std::shared_ptr<const app_config::Schedules> schedules) && {
  ensure_cards();
  cards_->schedules = std::move(schedules);
  return std::move(*this);
}

void Runtime::ensure_plugin_cards() {
  if (!database_) return;
  ensure_cards();
  cards_->plugins = std::make_shared<const PluginCardRequests>(*database_);
}

void Runtime::ensure_cards() {
  if (cards_) return;
  auto cards = std::make_shared<app_config::Cards>();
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
