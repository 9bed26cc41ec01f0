// The writer side of `usage_events`: one record per model request or tool call of a turn,
// collected while the turn runs and written inside the turn's own store transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::usage {

// A model request: the token counts the provider reported (0 when it did not) and the
// model that served it.
struct ModelUse {
  int64_t input = 0;
  int64_t output = 0;
  int64_t total = 0;
  std::string model;
  std::string source;  // "approval-review" for the command reviewer, else ""
  bool operator==(const ModelUse&) const = default;
};

// A tool call: the name the model called it by and where the tool came from ("builtin",
// "mcp:{label}").
struct ToolUse {
  std::string tool;
  std::string source;
  bool operator==(const ToolUse&) const = default;
};

using Operation = std::variant<ModelUse, ToolUse>;

struct Event {
  Operation operation;
  std::string detail;  // "vision", "compact", a skill name, or ""
  int64_t at = 0;      // wall-clock start, Unix milliseconds
  int64_t duration_ms = 0;
  bool failed = false;
  bool operator==(const Event&) const = default;
};

// The exact schema script run before every batch of rows; the table comes into being
// with the first turn that records usage.
inline constexpr std::string_view kEventsSchema =
    "\nCREATE TABLE IF NOT EXISTS usage_events (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    at INTEGER NOT NULL,\n"
    "    session_id TEXT NOT NULL DEFAULT '',\n"
    "    kind TEXT NOT NULL,\n"
    "    model TEXT NOT NULL DEFAULT '',\n"
    "    input INTEGER NOT NULL DEFAULT 0,\n"
    "    output INTEGER NOT NULL DEFAULT 0,\n"
    "    total INTEGER NOT NULL DEFAULT 0,\n"
    "    tool TEXT NOT NULL DEFAULT '',\n"
    "    source TEXT NOT NULL DEFAULT '',\n"
    "    detail TEXT NOT NULL DEFAULT '',\n"
    "    failed INTEGER NOT NULL DEFAULT 0,\n"
    "    duration_ms INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS usage_events_at ON usage_events(at);\n";

// Creates the table when missing and inserts the events in order with one prepared
// statement. Runs inside the caller's transaction or savepoint; the first failure ends it.
tovira::platform::sqlite::Expected<void> write_events(tovira::platform::sqlite::Connection& conn,
                                                      std::string_view session_id, std::span<const Event> events);

}  // namespace tovira_app_server::usage
