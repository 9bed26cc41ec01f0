// The session a turn may run in, and the head of its system instructions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/turn/history_cache.hpp"
#include "agent_server/turn_error/error.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::turn {

using Json = tovira::platform::json::Json;

// The `config` and `messages` texts of a session that exists and is not archived, and its
// `workdir` and whether it has transcript rows where asked for (read with the same row).
// With `kept`, a `messages` text the history cache holds the parsed array of is taken from
// the cache, its array and lineage set in `kept`, instead of being copied out of the row; when
// the row's stamp is the one kept with it, the text is not read at all.
std::expected<std::pair<std::string, std::string>, TurnError> active_session(
    tovira::platform::sqlite::Connection& conn, std::string_view session_id, std::string* workdir = nullptr,
    bool* has_transcript = nullptr, std::optional<history_cache::Kept>* kept = nullptr);

// The session's own instructions (a stored system message, cleaned, or the configured
// text), the reply-language sentence and the local time of the request.
std::string session_instructions(const std::vector<Json>& history, const Json& config, std::string_view local_time,
                                 bool english);

// "{}" placeholders filled in order.
using tovira::platform::text::fill;

}  // namespace tovira_app_server::turn
