// The runtime's MCP sign-in pieces, for its own sources.
#pragma once

#include <memory>
#include <optional>

#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime {

// The manager of "mcp-oauth.enc" beside the database (in the home without one).
std::shared_ptr<mcp::oauth::Manager> make_mcp_oauth(const Path& home, const std::optional<Path>& database,
                                                    tovira::platform::async::Runtime& executor);
// The interruption of all work ends the sign-ins too.
void stop_mcp_oauth(const std::shared_ptr<mcp::oauth::Manager>& manager);

}  // namespace tovira_app_server::runtime
