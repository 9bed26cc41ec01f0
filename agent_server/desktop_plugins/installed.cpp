// The installed local plugins read back: the page's listing, the skills and MCP servers
// of the active ones (enabled, with every required setting filled), switching them on and
// off, and the executable record of an installed skill.
#include <algorithm>
#include <set>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/desktop_plugins/texts.hpp"
#include "agent_server/credentials/credentials.hpp"
#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "platform/sqlite/stamp.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::desktop_plugins {

namespace sqlite = tovira::platform::sqlite;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

std::optional<Path> canonical_of(const Path& p) {
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  Path c = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool within(const Path& inner, const Path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : common::texts::kListSeparator) + n;
  return out;
}

// Ends the transaction unless it was committed.
struct Rollback {
  Connection& conn;
  ~Rollback() {
    // Refused, the transaction still ends with the connection.
    if (conn.in_transaction()) tovira::platform::discard(conn.exec("ROLLBACK"));
  }
};

}  // namespace

Result<std::vector<Plugin>> plugins(Connection& conn) {
  std::vector<Plugin> out;
  if (!TRY(has_table(conn, "plugins"))) return out;
  auto st = conn.prepare(
      "SELECT uuid, COALESCE(plugin_id,''), name, COALESCE(description,''), COALESCE(version,''),\n"
      "                install_dir, enabled, COALESCE(manifest,'')\n"
      "         FROM plugins WHERE source='local' ORDER BY name,id");
  if (!st) return fail(texts::kDatabase);
  while (true) {
    auto row = st->step();
    if (!row) return fail(texts::kDatabase);
    if (!*row) break;
    Plugin p;
    p.uuid = st->text(0);
    p.plugin_id = st->text(1);
    p.name = st->text(2);
    p.description = st->text(3);
    p.version = st->text(4);
    p.install_dir = st->text(5);
    p.enabled = st->i64(6) != 0;
    p.manifest = stored_json(st->text(7));
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// What the database holds of one supported plugin, as the installed view reads it; the file
// system's part (where its folders really are) is looked at again every time.
struct PluginRows {
  Plugin plugin;
  bool active = false;
  std::vector<std::string> missing;
  std::set<std::string> permissions;
  std::vector<Path> skill_dirs;  // of the enabled skill rows, when the plugin is active
  std::vector<Json> servers;     // the enabled servers, when the plugin is active
  int64_t skill_rows = 0, server_rows = 0;
};

Result<std::vector<PluginRows>> rows_of(const Path& database, Connection& conn) {
  bool with_skills = TRY(has_table(conn, "skills"));
  bool with_servers = TRY(has_table(conn, "mcp_servers"));
  std::vector<PluginRows> out;
  for (const Plugin& p : TRY(desktop_plugins::plugins(conn))) {
    if (!Plugin::supported(p)) continue;
    auto definitions = settings::definitions(p.manifest);
    if (!definitions) continue;
    auto values = settings::Values::read_scope(conn, p.uuid, "", *definitions);
    if (!values) return fail(texts::kDatabase);
    PluginRows rows;
    rows.plugin = p;
    rows.missing = values->missing(database, *definitions);
    rows.active = p.enabled && rows.missing.empty();
    if (const Json* declared = tovira::platform::json::get(p.manifest, "permissions"); declared && declared->is_array())
      for (const Json& e : *declared)
        if (e.is_string()) rows.permissions.insert(e.get<std::string>());
    if (with_skills) {
      auto st =
          conn.prepare("SELECT install_dir,enabled,permissions FROM skills WHERE plugin_uuid=?1 ORDER BY name,id");
      if (!st || !st->bind(1, p.uuid)) return fail(texts::kDatabase);
      while (true) {
        auto row = st->step();
        if (!row) return fail(texts::kDatabase);
        if (!*row) break;
        Json granted = stored_json(st->get_opt_text(2).value_or(std::nullopt));
        if (granted.is_array())
          for (const Json& e : granted)
            if (e.is_string()) rows.permissions.insert(e.get<std::string>());
        ++rows.skill_rows;
        if (!rows.active || st->i64(1) == 0 || st->is_null(0)) continue;
        rows.skill_dirs.push_back(st->text(0));
      }
    }
    if (with_servers) {
      auto st = conn.prepare(
          "SELECT uuid,name,transport,endpoint,args,env,headers,enabled\n"
          "                 FROM mcp_servers WHERE plugin_uuid=?1 ORDER BY id");
      if (!st || !st->bind(1, p.uuid)) return fail(texts::kDatabase);
      while (true) {
        auto row = st->step();
        if (!row) return fail(texts::kDatabase);
        if (!*row) break;
        std::string transport = st->text(2);
        bool http = transport == "streamable_http";
        if (!http && transport != "stdio") continue;
        rows.permissions.insert(http ? "network.access" : "process.execute");
        ++rows.server_rows;
        if (!rows.active || st->i64(7) == 0) continue;
        Json server = Json::object();
        server["id"] = "plugin:" + st->text(0);
        server["label"] = st->text(1);
        server["transport"] = http ? "http" : "stdio";
        server["enabled"] = true;
        server[http ? "url" : "command"] = st->text(3);
        for (auto [column, key] : {std::pair{4, "args"}, std::pair{5, "env"}, std::pair{6, "headers"}}) {
          Json v = stored_json(st->get_opt_text(column).value_or(std::nullopt));
          if (!v.is_null()) server[key] = std::move(v);
        }
        rows.servers.push_back(std::move(server));
      }
    }
    if (rows.skill_rows == 0 && rows.server_rows == 0) continue;
    out.push_back(std::move(rows));
  }
  return out;
}

// The skills of the rows as the file system has their folders now: a skill counts only
// where its folder really lies within its plugin's.
void add_skills(const PluginRows& rows, std::vector<InstalledSkill>& out) {
  if (rows.skill_dirs.empty()) return;
  const Plugin& p = rows.plugin;
  std::optional<Path> root = canonical_of(p.install_dir);
  for (const Path& dir : rows.skill_dirs) {
    auto real = canonical_of(dir);
    if (root && real && within(*real, *root)) out.push_back({p.name, p.uuid, dir, *real});
  }
}

// The whole view of the rows: the listing, the skills and the servers.
Installed assemble(const std::vector<PluginRows>& all) {
  Installed out;
  for (const PluginRows& rows : all) {
    const Plugin& p = rows.plugin;
    add_skills(rows, out.skills);
    for (const Json& server : rows.servers) out.mcp_servers.push_back(server);
    Json listing = Json::object();
    listing["uuid"] = p.uuid;
    listing["pluginId"] = p.plugin_id;
    listing["name"] = p.name;
    listing["description"] = p.description;
    listing["version"] = p.version;
    listing["source"] = "local";
    listing["enabled"] = p.enabled;
    listing["permissions"] = std::vector<std::string>(rows.permissions.begin(), rows.permissions.end());
    listing["skills"] = rows.skill_rows;
    listing["mcp"] = rows.server_rows;
    listing["tools"] = 0;
    listing["channels"] = 0;
    listing["connections"] = Json::array();
    listing["missingConfig"] = rows.missing;
    out.plugins.push_back(std::move(listing));
  }
  return out;
}

using SharedRows = std::shared_ptr<const std::vector<PluginRows>>;

// Every turn reads the installed plugins (their skills, their servers), so what the database
// holds of them is kept until something is committed to it or the key that opens their
// secret settings changes; shared, never copied.
Result<SharedRows> kept_rows(const Path& database) {
  static sqlite::ReadCache<SharedRows> kept(8);
  return kept.get(database.native(), credentials::store_version(database), [&]() -> Result<SharedRows> {
    auto conn = TRY(open(database, Access::ReadOnly));
    if (!conn) return std::make_shared<const std::vector<PluginRows>>();
    if (!conn->exec("BEGIN DEFERRED")) return fail(texts::kDatabase);
    Rollback end{*conn};
    auto out = rows_of(database, *conn);
    if (!out) return fail(texts::kDatabase);
    return std::make_shared<const std::vector<PluginRows>>(std::move(*out));
  });
}

}  // namespace

Result<Installed> Installed::from_db(const Path& database, Connection& conn) {
  return assemble(TRY(rows_of(database, conn)));
}

Result<Installed> Installed::read(const Path& database) {
  auto rows = TRY(kept_rows(database));
  return assemble(*rows);
}

Result<std::vector<InstalledSkill>> installed_skills(const Path& database) {
  auto rows = TRY(kept_rows(database));
  std::vector<InstalledSkill> out;
  for (const PluginRows& r : *rows) add_skills(r, out);
  return out;
}

Result<std::vector<Json>> installed_servers(const Path& database) {
  auto rows = TRY(kept_rows(database));
  std::vector<Json> out;
  for (const PluginRows& r : *rows)
    for (const Json& server : r.servers) out.push_back(server);
  return out;
}

Json Installed::list(Installed installed) { return Json(std::move(installed.plugins)); }

Json Installed::contributions() const {
  Json out = Json::array();
  for (const auto& s : skills)
    out.push_back({{"dir", s.dir.string()}, {"pluginName", s.plugin_name}, {"pluginUuid", s.plugin_uuid}});
  return out;
}

Result<bool> toggle(const Path& database, std::string_view uuid, bool enabled) {
  auto conn = TRY(open(database, Access::ReadWrite));
  if (!conn) return false;
  if (!conn->exec("BEGIN IMMEDIATE")) return fail(texts::kDatabase);
  Rollback end{*conn};
  auto installed = Installed::from_db(database, *conn);
  if (!installed) return fail(texts::kDatabase);
  const Json* found = nullptr;
  for (const Json& listing : installed->plugins)
    if (listing.value("uuid", "") == uuid) found = &listing;
  if (!found) return false;
  if (enabled) {
    std::vector<std::string> missing;
    for (const Json& m : (*found)["missingConfig"])
      if (m.is_string()) missing.push_back(m.get<std::string>());
    if (!missing.empty()) {
      return std::unexpected(tovira::platform::text::fill(texts::kFillRequired, join_names(missing)));
    }
  }
  std::string now = plugin_configs::now_text();
  int64_t state = enabled ? 1 : 0;
  if (!conn->execute("UPDATE plugins SET enabled=?1,updated_at=?2 WHERE uuid=?3", state, now, uuid))
    return fail(texts::kDatabase);
  if (TRY(has_table(*conn, "skills")) &&
      !conn->execute("UPDATE skills SET enabled=?1,updated_at=?2 WHERE plugin_uuid=?3", state, now, uuid))
    return fail(texts::kDatabase);
  if (TRY(has_table(*conn, "mcp_servers")) &&
      !conn->execute("UPDATE mcp_servers SET enabled=?1,updated_at=?2 WHERE plugin_uuid=?3\n"
                     "           AND transport IN ('stdio','streamable_http')",
                     state, now, uuid))
    return fail(texts::kDatabase);
  if (!conn->exec("COMMIT")) return fail(texts::kDatabase);
  return true;
}

namespace {

Result<std::optional<Json>> read_executable_record(const Path& database, std::string_view plugin_uuid,
                                                   const Path& dir) {
  auto conn = TRY(open(database, Access::ReadOnly));
  if (!conn) return std::optional<Json>();
  auto check = conn->prepare(
      "SELECT count(*)=5 FROM pragma_table_info('skills')\n"
      "           WHERE name IN ('main_file','config','tool_defs','permissions','main_sha256')");
  if (!check) return fail(texts::kDatabase);
  auto row = check->step();
  if (!row || !*row) return fail(texts::kDatabase);
  if (check->i64(0) == 0) return std::optional<Json>();
  std::string dir_text = dir.string();
  if (!tovira::platform::text::valid_utf8(dir_text)) return fail(texts::kBadSkillPath);
  auto st = conn->prepare(
      "SELECT main_file, config, tool_defs, permissions, main_sha256 FROM skills\n"
      "           WHERE plugin_uuid=?1 AND install_dir=?2 AND enabled AND COALESCE(main_file,'')<>'' ORDER BY id LIMIT "
      "1");
  if (!st || !st->bind_all(plugin_uuid, dir_text)) return fail(texts::kDatabase);
  row = st->step();
  if (!row) return fail(texts::kDatabase);
  if (!*row) return std::optional<Json>();
  Json record = Json::object();
  record["main"] = st->text(0);
  record["config"] = stored_json(st->get_opt_text(1).value_or(std::nullopt));
  record["tools"] = stored_json(st->get_opt_text(2).value_or(std::nullopt));
  record["permissions"] = stored_json(st->get_opt_text(3).value_or(std::nullopt));
  // A row without its digest was recorded before digests were kept: no digest, no run.
  if (!st->is_null(4)) record["sha256"] = st->text(4);
  return std::optional<Json>(std::move(record));
}

}  // namespace

Result<std::optional<Json>> executable_record(const Path& database, std::string_view plugin_uuid, const Path& dir) {
  // Asked for each executable skill of every turn; the record is the database's alone.
  static sqlite::ReadCache<std::optional<Json>> kept(64);
  std::string key = database.native();
  key += '\0';
  key += plugin_uuid;
  key += '\0';
  key += dir.native();
  return kept.get(key, sqlite::database_version(database),
                  [&] { return read_executable_record(database, plugin_uuid, dir); });
}

}  // namespace tovira_app_server::desktop_plugins
