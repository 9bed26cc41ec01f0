// Turn preparation: an accepted message becomes a Turn inside the caller's transaction.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent_server/turn_error/error.hpp"
#include "agent_server/turn/input.hpp"
#include "agent_server/turn/services.hpp"
#include "agent_server/turn/turn.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::turn {

// `ahead`, when given, runs with the prepared turn before its message joins the stored
// conversation, the transaction's last writes, so that what it starts overlaps them; the
// turn is dropped if they or the commit fail.
// With `resume`, the turn goes on from the conversation as stored when its last user message
// is this request's own (a turn cut off before its end): nothing joins the conversation, and
// the model reads that message where it stands, with what its turn stored after it.
std::expected<Turn, TurnError> prepare_turn(tovira::platform::sqlite::Connection& conn,
                                            const std::filesystem::path& home,
                                            const std::optional<std::filesystem::path>& database, TurnServices services,
                                            Input input, const std::string& request_id, std::string turn_id,
                                            bool resume = false, const std::function<void(Turn&)>* ahead = nullptr);

}  // namespace tovira_app_server::turn
