// The MCP server card: a proposal of the model about one MCP server becomes an editable
// card; the confirmed form becomes the stored server row. Credentials never come from the
// model, the card shows credential fields only as set or not set, and the card carries the
// revision of the row it was made from so that a row changed meanwhile is not overwritten.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/app_config/app_config.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::app_config::mcp_card {

// Accepts a JSON object whose values are all strings (an empty object included).
tovira::platform::Result<Json> string_map(const Json& value);
// The stored row (none for a new server) merged with the confirmed form and its optional
// import: the row to store, or the form's failure. Reads and writes nothing.
tovira::platform::Result<Json> draft(const std::optional<Json>& stored, const Json& answer, std::string_view id);
// URL-safe unpadded Base64 of the SHA-256 of the value's compact JSON text.
std::string revision(const Json& value);
// The row whose `id` equals the target exactly.
tovira::platform::Result<Json> find(const std::vector<Json>& rows, std::string_view target);
// The rows as the model may see them: no address, command, argument or credential.
Json list(const std::vector<Json>& rows);
// The card for a proposal (already read as category, operation, target and values).
tovira::platform::Result<Json> prepare(const std::vector<Json>& rows, std::string_view operation,
                                       const std::optional<std::string>& target, const Json& values,
                                       std::string_view session_id, std::string_view turn_id, int64_t now_ms);

}  // namespace tovira_app_server::app_config::mcp_card
