// The page's sign-in requests for an HTTP MCP server: "mcp/oauth/login" (starts the browser
// login of a saved server that has OAuth on), "mcp/oauth/status" and "mcp/oauth/logout"
// (the sign-in state of the server whose address is the `url` param).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent_server/mcp/oauth_manager.hpp"
#include "agent_server/mcp/oauth_texts.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp::oauth {

inline constexpr const char* kNotSaved = texts::kNotSaved;
inline constexpr const char* kNoUrl = texts::kNoUrl;

// Whether a saved HTTP server with OAuth enabled answers to this resource key; the MCP
// configuration decides it from its rows.
using SavedServer = std::function<tovira::platform::Result<bool>(const std::string& key)>;

// Whether the rows of "mcp-servers.json" hold one with `oauth` true, transport "http" and
// a `url` of this resource key (enabled or not).
bool has_oauth_row(const Json& rows, const std::string& key);

// The server a request names: its `url` param, a text (kNoUrl otherwise).
tovira::platform::Result<std::string> server_address(const Json& params);

// The page's three requests, each for the server whose address is `params.url`: the result
// object, or the message to answer with. A login starts only for a saved server.
tovira::platform::Result<Json> oauth_status(Manager& manager, const Json& params);
tovira::platform::Result<Json> oauth_logout(Manager& manager, const Json& params);
tovira::platform::async::Task<tovira::platform::Result<Json>> oauth_login(Manager manager, Json params,
                                                                          SavedServer saved);

}  // namespace tovira_app_server::mcp::oauth
