// The writes a delivery makes to its pending row as its work goes on, each a transaction of
// its own: the answer's cut (with its first piece marked as on its way), each piece the chat
// took (with the next one marked), and the end of the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent_server/channels/channels.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::delivery {

tovira::platform::Result<void> answered(const Store& store, std::int64_t id, const std::vector<std::string>& pieces);
tovira::platform::Result<void> progress(const Store& store, std::int64_t id, std::size_t delivered, bool sending);
tovira::platform::Result<void> forget(const Store& store, std::int64_t id);

}  // namespace tovira_app_server::channels::delivery
