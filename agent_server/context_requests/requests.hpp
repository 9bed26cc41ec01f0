// The runtime's "session/context" handler: the report of context::status with the tool
// set a turn of the session would really offer.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "agent_server/turn_error/error.hpp"
#include "agent_server/turn/services.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::context {

// What the runtime hands in: its agent home, its database override and the services its
// turns get.
std::expected<tovira::platform::json::Json, turn::TurnError> session_context(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& database,
    turn::TurnServices services, std::string_view session_id);

}  // namespace tovira_app_server::context
