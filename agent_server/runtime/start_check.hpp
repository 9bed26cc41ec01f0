// The databases a start of the application finds it cannot read: the application database
// and the sessions database are each read whole before anything opens them, and one SQLite
// calls no database or malformed is moved aside (kept, never deleted), so the start goes on
// with a fresh file in its place and everything else the user has kept stays as it was. The
// hosts report what was moved: the log, and the desktop's window.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace tovira_app_server::runtime {

using Path = std::filesystem::path;

struct UnreadableDatabase {
  std::string database;         // "application" or "sessions"
  Path path;                    // where it was found
  std::optional<Path> kept_as;  // where it is kept now; none when it could not be moved
  std::string detail;           // what SQLite found, and why it stayed when it could not be moved
};

// Checks the sessions database in `agent_home` and the application database `database`
// (when there is one), in that order, moving each unreadable one aside; what was found.
std::vector<UnreadableDatabase> set_aside_unreadable_databases(const Path& agent_home,
                                                               const std::optional<Path>& database,
                                                               std::time_t now = std::time(nullptr));

// The log's line for one of them.
std::string unreadable_line(const UnreadableDatabase& found);
// As the desktop's page reads it: {"kind" ("setAside", or "unreadable" when it could not be
// moved), "database", "path", "keptAs" (null when not moved), "detail"}.
tovira::platform::json::Json unreadable_json(const UnreadableDatabase& found);

}  // namespace tovira_app_server::runtime
