// The goal tools the model sees: get_goal always, create_goal and update_goal when the turn
// may change the goal (its approval policy is not "never").
#pragma once

#include "platform/json/json.hpp"

namespace tovira_app_server::goal {

tovira::platform::json::Json definitions(bool changes);

}  // namespace tovira_app_server::goal
