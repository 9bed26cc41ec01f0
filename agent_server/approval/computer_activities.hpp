// The computer-use actions a turn is performing: the turn's computer actions add and
// replace them, the runtime's status shows the one that matters most.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/json/json.hpp"

namespace tovira_app_server::approval {

using Json = tovira::platform::json::Json;

// The computer-use actions a turn is performing, newest last.
class ComputerActivities {
 public:
  void begin(Json activity);
  void end(const Json& activity);
  // Puts `now` in the place of `before` (the first equal entry), keeping its age.
  void replace(const Json& before, Json now);
  bool is_empty() const;
  // The activity to show: the highest phase ("controlling" > "observing" > "awaitingApproval"),
  // the newest among equals.
  std::optional<Json> current() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Json> list_;
};

}  // namespace tovira_app_server::approval
