// Turn preparation: an accepted message becomes a Turn inside the caller's transaction.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent_server/turn_error/error.hpp"
#include "agent_server/turn/input.hpp"
#include "agent_server/turn/services.hpp"
#include "agent_server/turn/turn.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::turn {

std::expected<Turn, TurnError> prepare_turn(tovira::platform::sqlite::Connection& conn,
                                            const std::filesystem::path& home,
                                            const std::optional<std::filesystem::path>& database, TurnServices services,
                                            Input input, const std::string& request_id, std::string turn_id);

}  // namespace tovira_app_server::turn
