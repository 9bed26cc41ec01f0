// The plugin store as the skills and the page reach it.
#include <set>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/desktop_plugins/texts.hpp"
#include "agent_server/credentials/credentials.hpp"

namespace tovira_app_server::desktop_plugins {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

}  // namespace

Result<std::vector<skills::PluginSkill>> Store::installed() const {
  auto read = TRY(installed_skills(database_));
  std::vector<skills::PluginSkill> out;
  for (auto& s : read) out.push_back({s.plugin_name, s.plugin_uuid, s.dir, s.root});
  return out;
}

Result<std::optional<Json>> Store::executable_record(std::string_view plugin_id, const Path& install_dir) const {
  return desktop_plugins::executable_record(database_, plugin_id, install_dir);
}

Result<skills::SkillValues> Store::skill_values(std::string_view plugin_id, const Json& config) const {
  return settings::skill_values(database_, plugin_id, config);
}

std::optional<Path> Store::root() const { return bundle::root_of(database_); }

std::optional<skills::Plugins::Version> Store::version() const {
  // The rows and the key that opens their secret settings; the plugins' folder is found
  // through the database's.
  Path parent = database_.parent_path();
  return Version{credentials::store_version(database_) + '\n' + database_.native(), {parent, parent / "plugins"}};
}

Result<bool> owns(const Path& database, std::string_view uuid) {
  auto conn = TRY(open(database, Access::ReadOnly));
  if (!conn) return false;
  return TRY(settings::plugin(*conn, uuid)).has_value();
}

Result<Json> list_view(const Path& database) {
  auto installed = TRY(Installed::read(database));
  Json out = Json::object();
  out["plugins"] = Installed::list(std::move(installed));
  return out;
}

Result<Json> contributions_view(const Path& database) {
  auto installed = TRY(Installed::read(database));
  Json servers = Json::object();
  std::set<std::string> conflicts;
  for (const Json& s : installed.mcp_servers) {
    auto label = json::get_str(s, "label");
    if (!label) continue;
    if (servers.contains(std::string(*label))) conflicts.insert(std::string(*label));
    servers[std::string(*label)] = s;
  }
  Json out = Json::object();
  out["mcpServers"] = std::move(servers);
  out["mcpConflicts"] = std::vector<std::string>(conflicts.begin(), conflicts.end());
  out["skills"] = installed.contributions();
  out["computerUse"] = false;
  out["email"] = false;
  return out;
}

Result<Json> install_view(const Path& database, std::string_view path, const std::vector<Path>& protected_list) {
  return TRY(bundle::install(database, Path(path), protected_list));
}

Result<Json> delete_view(const Path& database, std::string_view uuid) {
  TRY(bundle::remove(database, uuid));
  return Json{{"ok", true}};
}

Result<Json> toggle_view(const Path& database, std::string_view uuid, bool enabled) {
  if (!TRY(toggle(database, uuid, enabled))) return fail(texts::kNoLocalPlugin);
  return Json{{"ok", true}};
}

Result<Json> config_view(const Path& database, std::string_view uuid, std::string_view connection_id) {
  auto fields = TRY(settings::read(database, uuid, connection_id));
  if (!fields) return fail(texts::kNoLocalPlugin);
  return std::move(*fields);
}

Result<Json> set_config_view(const Path& database, std::string_view uuid, std::string_view connection_id,
                             std::string_view key, std::string_view value) {
  TRY(settings::set_many(database, uuid, connection_id, {{std::string(key), std::string(value)}}));
  return Json::object();
}

}  // namespace tovira_app_server::desktop_plugins
