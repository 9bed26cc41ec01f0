// Header and environment values of the server rows are credentials: the file keeps them
// sealed, the page sees only whether each is set (the marker in its place), and a value the
// page sends back as the marker keeps the stored one. Connections open the sealed values.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_server/mcp/server.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp {

// Stands for a stored value in what the page reads and sends back.
inline constexpr const char* kKeptSecret = "••••••••";

// The row as the page sees it.
Json row_for_page(const Json& row);
// The page's row made storable: the marker takes the stored value of the same row and
// name, every other non-empty value is sealed. `store` names the key file's place.
tovira::platform::Result<Json> row_from_page(const Json& row, const std::vector<Json>& stored,
                                             const std::filesystem::path& store);
// The server with its sealed values opened.
tovira::platform::Result<Server> opened(Server server, const std::filesystem::path& store);

}  // namespace tovira_app_server::mcp
