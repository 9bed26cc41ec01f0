// The provider list: the public view of every row, ascending id. A view never carries a
// key, a stored credential or the cached metadata.
#pragma once

#include <optional>

#include "agent_server/providers/provider.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::providers {

// No database configured fails; a missing file or table is an empty list; one unreadable
// row fails the whole list.
tovira::platform::Result<std::vector<Json>> list(const std::optional<Path>& database);

}  // namespace tovira_app_server::providers
