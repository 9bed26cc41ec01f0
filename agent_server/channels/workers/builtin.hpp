// The supervisors of the five built-in channel kinds, as the channel runner starts them.
#pragma once

#include <vector>

#include "agent_server/channels/agent.hpp"

namespace tovira_app_server::channels::workers {

std::vector<Supervisor> builtin_supervisors();

}  // namespace tovira_app_server::channels::workers
