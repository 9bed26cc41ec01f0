// The OAuth manager as the MCP client's bearer source: each connection to an HTTP server
// with OAuth on takes its token here, and a refused one is reported back through it.
#pragma once

#include <memory>

#include "agent_server/mcp/bearer.hpp"
#include "agent_server/mcp/oauth_manager.hpp"

namespace tovira_app_server::mcp::oauth {

std::shared_ptr<BearerSource> bearer_source(Manager manager);

}  // namespace tovira_app_server::mcp::oauth
