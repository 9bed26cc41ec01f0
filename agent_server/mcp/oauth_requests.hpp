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
inline constexpr const char* kNoUrl = "缺少 MCP OAuth 服务地址";
inline constexpr const char* kUnknownMethod = "未知的 MCP OAuth 操作";

bool is_oauth_method(std::string_view method);

// Whether a saved HTTP server with OAuth enabled answers to this resource key; the MCP
// configuration decides it from its rows.
using SavedServer = std::function<Outcome<bool>(const std::string& key)>;

// Whether the rows of "mcp-servers.json" hold one with `oauth` true, transport "http" and
// a `url` of this resource key (enabled or not).
bool has_oauth_row(const Json& rows, const std::string& key);

// The result object, or the message to answer with.
tovira::platform::async::Task<Outcome<Json>> oauth_request(Manager manager, std::string method, Json params,
                                                           SavedServer saved);

}  // namespace tovira_app_server::mcp::oauth
