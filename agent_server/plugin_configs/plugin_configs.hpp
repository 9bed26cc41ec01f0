// The plugin settings table of the application database: one row per plugin, scope
// (plugin level '' or one connection) and key. Secret values are written sealed
// ("enc:v1:") and opened on reading; plain legacy values open unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sqlite/sqlite.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::plugin_configs {

using Path = std::filesystem::path;
using Connection = tovira::platform::sqlite::Connection;

// The address of one setting; never trimmed or checked here.
struct FieldKey {
  std::string_view plugin_uuid;
  std::string_view connection_id;  // '' for the plugin level
  std::string_view key;
};

inline constexpr std::string_view kSchema =
    "\nCREATE TABLE IF NOT EXISTS plugin_configs (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    plugin_uuid TEXT NOT NULL, connection_id TEXT NOT NULL DEFAULT '',\n"
    "    key TEXT NOT NULL, value TEXT, secret NUMERIC NOT NULL, updated_at DATETIME\n"
    ");";

// The plugins table beside it, as every part of the program that writes a plugins row makes
// it: one text, so the stored definition never depends on who wrote first.
inline constexpr std::string_view kPluginsSchema =
    "\nCREATE TABLE IF NOT EXISTS plugins (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL, plugin_id TEXT,\n"
    "    source TEXT NOT NULL DEFAULT 'local', name TEXT NOT NULL, description TEXT,\n"
    "    version TEXT, install_dir TEXT NOT NULL, manifest TEXT, enabled NUMERIC NOT NULL,\n"
    "    created_at DATETIME, updated_at DATETIME\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_plugins_uuid ON plugins(uuid);\n"
    "CREATE INDEX IF NOT EXISTS idx_plugins_plugin_id ON plugins(plugin_id);";

// Creates or migrates the table; run inside the caller's write transaction.
tovira::platform::Result<void> ensure_schema(Connection& conn);
// `create` true: read-write, the file and the table made when missing. `create` false:
// read-only, none when the file or the table does not exist.
tovira::platform::Result<std::optional<Connection>> open(const Path& database, bool create);
// The value of one row, opened; none when there is no row.
tovira::platform::Result<std::optional<std::string>> read(const Path& database, Connection& conn, const FieldKey& key);
// Inserts or replaces one row; with `secret` the value is sealed first.
tovira::platform::Result<void> write_field(const Path& database, Connection& conn, const FieldKey& key,
                                           std::string_view value, bool secret);
tovira::platform::Result<void> remove(Connection& conn, const FieldKey& key);
// Whether the table has its connection_id column (tables made before scopes lack it).
tovira::platform::sqlite::Expected<bool> connection_column(Connection& conn);
// The current UTC time as the stored rows write it: RFC 3339 with "+00:00".
std::string now_text();

}  // namespace tovira_app_server::plugin_configs
