// The page's sign-in requests for an HTTP MCP server: "mcp/oauth/login" (starts the browser
// login of a saved server that has OAuth on), "mcp/oauth/status" and "mcp/oauth/logout"
// (the sign-in state of the server whose address is the `url` param).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent_server/mcp/oauth_manager.hpp"

namespace tovira_app_server::mcp::oauth {

inline constexpr const char* kNotSaved = "请先保存启用 OAuth 的 MCP 服务配置";

bool is_oauth_method(std::string_view method);

// Whether a saved HTTP server with OAuth enabled answers to this resource key; the MCP
// configuration decides it from its rows.
using SavedServer = std::function<bool(const std::string& key)>;

// The result object, or the message to answer with.
tovira::platform::async::Task<Outcome<Json>> oauth_request(Manager manager, std::string method, Json params,
                                                           SavedServer saved);

}  // namespace tovira_app_server::mcp::oauth
