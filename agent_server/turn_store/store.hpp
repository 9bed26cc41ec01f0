// The turn store tables beside `sessions` in "sessions.db": submissions (admitted
// messages and their states), transcript (stored message records in order) and work_state
// (small per-session records other modules keep between turns).
#pragma once

#include <expected>
#include <filesystem>

#include "agent_server/common/texts.hpp"
#include "agent_server/turn_error/error.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::turn {

using common::texts::kNoSuchSession;

// Opens the existing sessions database (never creates it) and makes sure the three
// tables exist. A missing file is the refusal "会话不存在".
std::expected<tovira::platform::sqlite::Connection, TurnError> submission_db(const std::filesystem::path& home);

// The table batch, for callers that already hold a connection.
extern const char* const kTurnTables;

}  // namespace tovira_app_server::turn
