// The stamp of each session's stored conversation: a random number that changes whenever the
// row's `messages` (or its id) is written, by whichever writer. The database's own triggers
// set it, in the writing transaction, so a process that knows the stamp of the text it kept
// knows the row still holds that text without reading megabytes to compare them. Another
// process, an earlier build of this one or the sqlite3 shell fire the same triggers; a file
// whose triggers are gone gives no stamp at all, and a stamp is never read as matching then.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::turn {

// Makes the stamps table and its triggers where they are missing. Stamps kept while any
// trigger was missing may belong to texts written since; they are dropped before the
// triggers come back. Needs the sessions table.
tovira::platform::sqlite::Expected<void> ensure_history_stamps(tovira::platform::sqlite::Connection& conn);

// The session's stamp as the connection's transaction sees it; nullopt when it is not known
// (a file made before stamps existed, a trigger missing, a session never written since).
std::optional<int64_t> history_stamp(tovira::platform::sqlite::Connection& conn, std::string_view session_id);

}  // namespace tovira_app_server::turn
