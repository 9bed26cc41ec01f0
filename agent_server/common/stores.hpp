// The application's SQLite stores, each opened only through the store opener
// (platform/sqlite/store.hpp): the sessions database in the agent home and the application
// database. A store's tables are those every reader of it relies on; the tables of one
// module's own are made by that module's writers.
#pragma once

#include "platform/sqlite/store.hpp"

namespace tovira_app_server::common::stores {

inline constexpr const char* kSessionsFile = "sessions.db";

// The conversations: the table every session operation reads.
inline constexpr const char* kSessionsTables =
    "CREATE TABLE IF NOT EXISTS sessions ("
    " id TEXT PRIMARY KEY,"
    " title TEXT NOT NULL DEFAULT '',"
    " created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL,"
    " workdir TEXT NOT NULL DEFAULT '',"
    " model TEXT NOT NULL DEFAULT '',"
    " turn_count INTEGER NOT NULL DEFAULT 0,"
    " config TEXT NOT NULL DEFAULT '{}',"
    " messages TEXT NOT NULL DEFAULT '[]',"
    " archived_at INTEGER NOT NULL DEFAULT 0,"
    " manual_title TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS sessions_updated_at ON sessions (updated_at DESC);";

inline constexpr tovira::platform::sqlite::Store kSessions{"sessions", kSessionsTables};
// Model services, plugins, skills, chat channels and search engines: each module makes the
// tables it writes, and its readers take a missing table for an empty one.
inline constexpr tovira::platform::sqlite::Store kApplication{"application", ""};

}  // namespace tovira_app_server::common::stores
