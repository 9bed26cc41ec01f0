// The runtime's "session/context" handler: the report of context::status with the tool
// set a turn of the session would really offer.
#pragma once

#include <expected>

#include "agent_server/turn/error.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::runtime {
class Runtime;
}

namespace tovira_app_server::context {

std::expected<tovira::platform::json::Json, turn::TurnError> session_context(
    const runtime::Runtime& runtime, const tovira::platform::json::Json& params);

}  // namespace tovira_app_server::context
