// The page's MCP requests: the server list (secrets only as set), saving it, and testing
// one server before or after it is saved. A test runs only because the user asked for it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/mcp/config.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp {

// "mcp/read": {"servers": [rows]} as the page may see them. The result, or its error message.
tovira::platform::async::Task<tovira::platform::Result<Json>> page_read(std::shared_ptr<Config> config);
// "mcp/write": `servers` (null when the page gave none) saved; the rows as "mcp/read" gives them.
// With `expected` (the rows as the page last read them), only while the stored rows are still
// those: a list read before another process (or window) saved its own is refused, never
// written over it. Without it, the list is replaced whatever it was.
tovira::platform::async::Task<tovira::platform::Result<Json>> page_write(std::shared_ptr<Config> config, Json servers,
                                                                         std::optional<Json> expected = std::nullopt);
// "mcp/probe": the test report of `server` (none, or not an object: not found).
tovira::platform::async::Task<tovira::platform::Result<Json>> page_probe(std::shared_ptr<Config> config,
                                                                         std::optional<Json> server, Json params);

}  // namespace tovira_app_server::mcp
