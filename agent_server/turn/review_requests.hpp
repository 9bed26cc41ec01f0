// What the user actually asked for, captured once per turn for the command reviewer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::turn {

using Json = tovira::platform::json::Json;

// The text of a stored message the user typed (shown, with an id, not agent-assigned).
std::optional<std::string> visible_request(const Json& message);

// Up to three earlier visible requests, oldest first, then the new message's text.
tovira::platform::sqlite::Expected<std::vector<std::string>> capture_command_review_requests(
    tovira::platform::sqlite::Connection& conn, std::string_view session_id, bool has_transcript,
    const std::vector<Json>& history, std::string_view new_text);

}  // namespace tovira_app_server::turn
