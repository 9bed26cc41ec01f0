// The page's MCP requests: the server list (secrets only as set), saving it, and testing
// one server before or after it is saved. A test runs only because the user asked for it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agent_server/mcp/config.hpp"

namespace tovira_app_server::mcp {

bool is_page_method(std::string_view method);
// The result of the request, or its error message.
tovira::platform::async::Task<std::expected<Json, std::string>> page_request(std::shared_ptr<Config> config,
                                                                             std::string method, Json params);

}  // namespace tovira_app_server::mcp
