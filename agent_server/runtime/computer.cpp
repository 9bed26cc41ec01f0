// Computer-use control and status. The computer-use front end is attached by the desktop
// host; without it computer use is reported stopped and control requests are refused.
#include "agent_server/runtime/pending_turn.hpp"

namespace tovira_app_server::runtime {

std::expected<std::vector<std::string>, std::string> Runtime::control_computer(std::string_view) const {
  return std::unexpected(std::string(texts::kNoComputer));
}

std::vector<std::string> Runtime::interrupt_computer() const {
  std::vector<std::string> sessions;
  std::lock_guard lock(shared_->active_turns_lock);
  for (auto& [id, entry] : shared_->active_turns) {
    if (entry.activities->is_empty()) continue;
    if (entry.stop_turn()) sessions.push_back(id);
  }
  return sessions;
}

Json Runtime::computer_status() const {
  Json status = Json::object();
  status["mode"] = "stopped";
  status["active"] = nullptr;
  status["watching"] = 0;
  return status;
}

}  // namespace tovira_app_server::runtime
