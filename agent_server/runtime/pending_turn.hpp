// What a pending turn holds until it runs or is dropped.
#pragma once

#include <string>

#include "agent_server/runtime/dispatch.hpp"

namespace tovira_app_server::runtime {

struct PendingTurn::Impl {
  std::string session_id;
  std::string turn_id;
};

}  // namespace tovira_app_server::runtime
