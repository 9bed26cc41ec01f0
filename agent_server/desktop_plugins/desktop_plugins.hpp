// Desktop plugins: a folder the user picks, copied into the application's plugin store
// beside the application database and recorded in its plugins, skills and mcp_servers
// tables (bundle::install, bundle::remove); the installed ones read back for the page's
// listing, the skill catalog and the MCP mounts (Installed), switched on and off (toggle);
// their settings read, written and handed to executable skills (settings). Every failure
// is one user-facing sentence; the system's own errors are never shown.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/skills.hpp"
#include "agent_server/workspace/links.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::desktop_plugins {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;
using Connection = tovira::platform::sqlite::Connection;

// ---- The database (the three tables and the shared helpers) ----

inline constexpr std::string_view kPluginsSchema = plugin_configs::kPluginsSchema;

inline constexpr std::string_view kContentSchema =
    "\nCREATE TABLE IF NOT EXISTS skills (\n"
    " id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL, plugin_uuid TEXT, name TEXT NOT NULL,\n"
    " description TEXT, instruction TEXT, source TEXT NOT NULL DEFAULT 'custom', slug TEXT, version TEXT,\n"
    " author TEXT, dir_name TEXT, install_dir TEXT, main_file TEXT, config TEXT, permissions TEXT,\n"
    " tool_defs TEXT, enabled NUMERIC NOT NULL, created_at DATETIME, updated_at DATETIME\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_skills_uuid ON skills(uuid);\n"
    "CREATE INDEX IF NOT EXISTS idx_skills_plugin_uuid ON skills(plugin_uuid);\n"
    "CREATE TABLE IF NOT EXISTS mcp_servers (\n"
    " id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL, plugin_uuid TEXT, name TEXT NOT NULL,\n"
    " description TEXT, transport TEXT NOT NULL, endpoint TEXT NOT NULL, args TEXT, env TEXT,\n"
    " headers TEXT, enabled NUMERIC NOT NULL, created_at DATETIME, updated_at DATETIME\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_mcp_servers_uuid ON mcp_servers(uuid);\n"
    "CREATE INDEX IF NOT EXISTS idx_mcp_servers_plugin_uuid ON mcp_servers(plugin_uuid);";

enum class Access { ReadOnly, ReadWrite };
// Opens the application database, never creating it: none when the file does not exist.
tovira::platform::Result<std::optional<Connection>> open(const Path& database, Access access);
tovira::platform::Result<bool> has_table(Connection& conn, std::string_view name);
// The text as JSON; null when absent or not JSON.
Json stored_json(const std::optional<std::string>& text);

// ---- Bundles ----

struct Plugin {
  std::string uuid, plugin_id, name, description, version;
  Path install_dir;
  Json manifest;
  bool enabled = false;

  // Whether this build can use the plugin: version, platform and kinds of extension.
  static bool supported(const Plugin& plugin);
};

// One declared MCP server, its texts as written.
struct Mcp {
  std::string command, url;
  std::vector<std::string> args;
  std::map<std::string, std::string> env, headers;
  bool http() const;  // streamable HTTP when the URL is not blank
  std::string transport() const;
  std::string endpoint() const;
};

namespace settings {
struct Field {
  std::string type, description;
  bool required = false, secret = false;
};
using Definitions = std::map<std::string, Field>;
// The "config" object of a manifest; absent or null declares none.
tovira::platform::Result<Definitions> definitions(const Json& manifest);
}  // namespace settings

namespace bundle {

struct BundleSkill {
  Path directory;  // relative to the bundle; empty for the bundle root
  std::string name, description, instruction;
  skills::executable::Manifest manifest;
  std::string entry_sha256;  // the entry file's digest; empty without an entry
};

struct Bundle {
  Plugin plugin;
  std::vector<BundleSkill> skills;
  std::map<std::string, Mcp> mcp_servers;

  // Reads and checks the bundle at `dir`, its skills' files against `protected_list`;
  // writes nothing.
  static tovira::platform::Result<Bundle> read(const Path& dir, std::string_view fallback_name,
                                               const std::vector<Path>& protected_list);
};

// The first candidate file below `dir` that exists, as JSON (a key given twice refused).
tovira::platform::Result<std::optional<Json>> first_json(const Path& dir,
                                                         const std::vector<std::string_view>& candidates);
tovira::platform::Result<std::vector<Path>> discover_skills(const Path& dir);
tovira::platform::Result<Path> relative_skill_dir(std::string_view dir);

struct CopyBudget {
  uint64_t entries = 8192;
  uint64_t bytes = 268'435'456;
};
inline constexpr unsigned kMaxDepth = 25;

// Copies the picked folder into the plugin store and records it, all disabled; the
// plugin's listing object. A protected file of `protected_list` found in the folder under
// another name (a hard link) is left out like a link; without the list, the one of the
// home directory and the database's folder is used.
tovira::platform::Result<Json> install(const Path& database, const Path& source,
                                       const std::vector<Path>& protected_list);
tovira::platform::Result<Json> install(const Path& database, const Path& source);
tovira::platform::Result<void> remove(const Path& database, std::string_view uuid);
// Copies the directory below `from` into `to` through the open descriptors, never
// following a link: links, devices, sockets and pipes are left out, and so is a file that
// the opener refuses by `linked` (a protected file under another name).
tovira::platform::Result<void> copy_bundle(int from, int to, unsigned depth, CopyBudget& budget,
                                           agent_tools::LinkedFiles& linked);
// The installation root of a database: "<database's folder>/plugins".
Path root_of(const Path& database);

}  // namespace bundle

// ---- Installed plugins ----

struct InstalledSkill {
  std::string plugin_name, plugin_uuid;
  Path dir, root;
};

struct Installed {
  std::vector<Json> plugins;
  std::vector<InstalledSkill> skills;
  std::vector<Json> mcp_servers;  // rows shaped as the MCP configuration's server rows

  static tovira::platform::Result<Installed> from_db(const Path& database, Connection& conn);
  static tovira::platform::Result<Installed> read(const Path& database);
  static Json list(Installed installed);
  Json contributions() const;
};

// Only the skills of Installed::read, without the page's listing.
tovira::platform::Result<std::vector<InstalledSkill>> installed_skills(const Path& database);
// Only the MCP server rows of Installed::read: what every turn's mount reads.
tovira::platform::Result<std::vector<Json>> installed_servers(const Path& database);

tovira::platform::Result<std::vector<Plugin>> plugins(Connection& conn);
// Whether a listed plugin had that uuid; enabling is refused while required settings are missing.
tovira::platform::Result<bool> toggle(const Path& database, std::string_view uuid, bool enabled);
// {"main", "config", "tools", "permissions", "sha256"} of an enabled executable skill row.
tovira::platform::Result<std::optional<Json>> executable_record(const Path& database, std::string_view plugin_uuid,
                                                                const Path& dir);

// ---- Settings ----

namespace settings {

struct Stored {
  std::string value;
  bool secret = false;
};

class Values {
 public:
  static tovira::platform::sqlite::Expected<Values> read_scope(Connection& conn, std::string_view plugin_uuid,
                                                               std::string_view connection_id,
                                                               const Definitions& definitions);
  std::optional<std::string> value(const Path& database, std::string_view name) const;
  Json fields(const Path& database, const Definitions& definitions) const;
  std::vector<std::string> missing(const Path& database, const Definitions& definitions) const;
  const Stored* stored(std::string_view name) const;

 private:
  std::map<std::string, Stored, std::less<>> values_;
};

tovira::platform::Result<void> write_scope(const Path& database, Connection& conn, std::string_view plugin_uuid,
                                           std::string_view connection_id, std::string_view key, std::string_view value,
                                           const Definitions& definitions, bool enabled);

tovira::platform::Result<std::optional<Plugin>> plugin(Connection& conn, std::string_view uuid);
tovira::platform::Result<std::optional<Json>> read(const Path& database, std::string_view uuid,
                                                   std::string_view connection_id);
tovira::platform::Result<void> set_many(const Path& database, std::string_view uuid, std::string_view connection_id,
                                        const std::vector<std::pair<std::string, std::string>>& entries);
tovira::platform::Result<skills::SkillValues> skill_values(const Path& database, std::string_view plugin_uuid,
                                                           const Json& config);

}  // namespace settings

// ---- The store as the rest of the server uses it ----

// The installed plugins of one application database, as the skills read them.
class Store final : public skills::Plugins {
 public:
  explicit Store(Path database) : database_(std::move(database)) {}
  tovira::platform::Result<std::vector<skills::PluginSkill>> installed() const override;
  tovira::platform::Result<std::optional<Json>> executable_record(std::string_view plugin_id,
                                                                  const Path& install_dir) const override;
  tovira::platform::Result<skills::SkillValues> skill_values(std::string_view plugin_id,
                                                             const Json& config) const override;
  std::optional<Path> root() const override;
  std::optional<Version> version() const override;
  const Path& database() const { return database_; }

 private:
  Path database_;
};

// The page's plugin requests over the installed plugins of the application database, each
// answering what the request of the same name answers.
// Whether `uuid` names an installed local plugin this build can run.
tovira::platform::Result<bool> owns(const Path& database, std::string_view uuid);
tovira::platform::Result<Json> list_view(const Path& database);  // {"plugins": [listings]}
tovira::platform::Result<Json> contributions_view(
    const Path& database);  // {mcpServers, mcpConflicts, skills, computerUse, email}
tovira::platform::Result<Json> install_view(const Path& database, std::string_view path,
                                            const std::vector<Path>& protected_list);
tovira::platform::Result<Json> delete_view(const Path& database, std::string_view uuid);  // {"ok": true}
// {"ok": true}; an installed plugin that cannot be switched (its settings unreadable) is refused.
tovira::platform::Result<Json> toggle_view(const Path& database, std::string_view uuid, bool enabled);
tovira::platform::Result<Json> config_view(const Path& database, std::string_view uuid, std::string_view connection_id);
tovira::platform::Result<Json> set_config_view(const Path& database, std::string_view uuid,
                                               std::string_view connection_id, std::string_view key,
                                               std::string_view value);  // {}

}  // namespace tovira_app_server::desktop_plugins
