// The plugin store as the skills and the page reach it.
#include <set>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/desktop_plugins/texts.hpp"

namespace tovira_app_server::desktop_plugins {

namespace json = tovira::platform::json;

namespace {

std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

}  // namespace

Msg<std::vector<skills::PluginSkill>> Store::installed() const {
  auto read = TRY(installed_skills(database_));
  std::vector<skills::PluginSkill> out;
  for (auto& s : read) out.push_back({s.plugin_name, s.plugin_uuid, s.dir, s.root});
  return out;
}

Msg<std::optional<Json>> Store::executable_record(std::string_view plugin_id, const Path& install_dir) const {
  return desktop_plugins::executable_record(database_, plugin_id, install_dir);
}

Msg<skills::SkillValues> Store::skill_values(std::string_view plugin_id, const Json& config) const {
  return settings::skill_values(database_, plugin_id, config);
}

std::optional<Path> Store::root() const { return bundle::root_of(database_); }

Msg<std::optional<Json>> owned_request(const Path& database, std::string_view method, const Json& params) {
  auto uuid = json::get_str(params, "uuid");
  std::string connection(json::get_str(params, "connectionId").value_or(""));
  if (method == "plugin/list") {
    auto installed = TRY(Installed::read(database));
    Json out = Json::object();
    out["plugins"] = Installed::list(std::move(installed));
    return out;
  }
  if (method == "plugin/contributions") {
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
  if (method == "plugin/install") {
    auto path = json::get_str(params, "path");
    if (!path) return fail(texts::kMissingPath);
    return std::optional<Json>(TRY(bundle::install(database, Path(*path))));
  }
  if (!uuid) return fail(texts::kMissingUuid);
  if (method == "plugin/delete") {
    TRY(bundle::remove(database, *uuid));
    return Json{{"ok", true}};
  }
  if (method == "plugin/toggle") {
    const Json* enabled = json::get(params, "enabled");
    if (!enabled || !enabled->is_boolean()) return fail(texts::kMissingState);
    if (!TRY(toggle(database, *uuid, enabled->get<bool>()))) return std::optional<Json>();
    return Json{{"ok", true}};
  }
  if (method == "plugin/config") {
    return settings::read(database, *uuid, connection);
  }
  if (method == "plugin/setConfig") {
    auto key = json::get_str(params, "key");
    if (!key) return fail(texts::kMissingKey);
    auto value = json::get_str(params, "value");
    if (!value) return fail(texts::kMissingValue);
    TRY(settings::set_many(database, *uuid, connection, {{std::string(*key), std::string(*value)}}));
    return Json::object();
  }
  return std::optional<Json>();
}

Msg<Json> handle_request(const Path& database, std::string_view method, const Json& params) {
  auto answer = TRY(owned_request(database, method, params));
  if (!answer) return fail(texts::kNoLocalPlugin);
  return std::move(*answer);
}

}  // namespace tovira_app_server::desktop_plugins
