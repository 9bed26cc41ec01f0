// The answer a round has streamed so far, kept while it streams, so that a turn cut off by
// a crash keeps what the user saw of it: one work_state row per session, of kind
// "streamed-answer", whose body is {"turnId", "message"} with the assistant record as the
// round would store it. The turn writes the row (turn/streamed.hpp); it stands for the
// round only while nothing stored that round: its turn's submission is still "running" or
// "uncertain" and its message is not in the transcript. Readers take it only then.
#pragma once

#include <optional>
#include <string_view>

#include "agent_server/history/message.hpp"

namespace tovira_app_server::history {

inline constexpr const char* kStreamedKind = "streamed-answer";

// The SQL condition on a work_state row `w` (of the kind above) under which it still stands
// for a round nobody stored.
inline constexpr const char* kStreamedStands =
    "EXISTS (SELECT 1 FROM submissions s WHERE s.session_id = w.session_id"
    " AND s.turn_id = json_extract(w.body, '$.turnId') AND s.state IN ('running', 'uncertain'))"
    " AND NOT EXISTS (SELECT 1 FROM transcript t WHERE t.session_id = w.session_id"
    " AND t.message_id = json_extract(w.body, '$.message.ID'))";

// The kept record of the session's cut-off round when it stands (of that turn only, with
// `turn_id`); nothing when there is none or the turn tables are not there. Inside the
// caller's transaction or snapshot.
Expected<std::optional<Json>> streamed_answer(tovira::platform::sqlite::Connection& conn, std::string_view session_id,
                                              std::optional<std::string_view> turn_id = std::nullopt);

}  // namespace tovira_app_server::history
