#include "agent_server/approval/computer_activities.hpp"

#include <algorithm>

namespace tovira_app_server::approval {

namespace json = tovira::platform::json;

namespace {
int phase_rank(const Json& activity) {
  auto phase = json::get_str(activity, "phase");
  if (phase == "controlling") return 3;
  if (phase == "observing") return 2;
  if (phase == "awaitingApproval") return 1;
  return 0;
}
}  // namespace

void ComputerActivities::begin(Json activity) {
  std::lock_guard lock(mutex_);
  list_.push_back(std::move(activity));
}

void ComputerActivities::end(const Json& activity) {
  std::lock_guard lock(mutex_);
  if (auto it = std::find(list_.begin(), list_.end(), activity); it != list_.end()) list_.erase(it);
}

void ComputerActivities::replace(const Json& before, Json now) {
  std::lock_guard lock(mutex_);
  if (auto it = std::find(list_.begin(), list_.end(), before); it != list_.end()) *it = std::move(now);
}

bool ComputerActivities::is_empty() const {
  std::lock_guard lock(mutex_);
  return list_.empty();
}

std::optional<Json> ComputerActivities::current() const {
  std::lock_guard lock(mutex_);
  const Json* best = nullptr;
  for (const auto& a : list_)
    if (!best || phase_rank(a) >= phase_rank(*best)) best = &a;
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace tovira_app_server::approval
