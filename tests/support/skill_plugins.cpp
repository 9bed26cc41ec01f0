/*
 * Stands in for a plugin store, held in memory: tests install skill directories, set config values
 * and switch plugins off, and the skills code reads back the list, the executable record and the
 * values. One mutex guards all of it. Disabling hides a plugin's skills without removing them or
 * its values, so enabling brings both back.
 */
#include "tests/support/skill_plugins.hpp"

#include <algorithm>

#include "agent_server/skills/executable.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira::testing {

namespace skills = tovira_app_server::skills;
using skills::Json;

tovira::platform::Result<void> SkillPlugins::install(const std::string& plugin_name, const std::string& plugin_id,
                                                     const Path& dir) {
  std::error_code ec;
  // The resolved path is what gets stored, and executable_record compares against it exactly, so a
  // lookup must pass this path and not a symlink or relative form.
  Path canonical = std::filesystem::canonical(dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto manifest = skills::executable::Manifest::read(canonical, {});
  if (!manifest) return std::unexpected(manifest.error());
  Json record = Json::object();
  record["main"] = manifest->main;
  record["config"] = manifest->config;
  Json tools = Json::array();
  for (const auto& t : manifest->tools) tools.push_back(t.to_json());
  record["tools"] = std::move(tools);
  record["permissions"] = manifest->permissions;
  // A skill without a main script gets no hash, and executable_record reports none for it.
  if (!manifest->main.empty()) {
    auto script = skills::text_file(canonical, manifest->main, {});
    if (!script) return std::unexpected(script.error());
    record["sha256"] = tovira::platform::crypto::sha256_hex(*script);
  }
  std::lock_guard lock(mutex_);
  skills_.push_back({plugin_name, plugin_id, canonical, std::move(record)});
  // Keeps the list ordered by plugin name, then directory name, whatever the install order; full
  // ties stay in install order.
  std::stable_sort(skills_.begin(), skills_.end(), [](const Installed& a, const Installed& b) {
    return a.plugin_name != b.plugin_name ? a.plugin_name < b.plugin_name : a.dir.filename() < b.dir.filename();
  });
  return {};
}

void SkillPlugins::set_value(const std::string& plugin_id, const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  // Creates the entry if needed, so values may be set before the plugin is installed.
  values_[plugin_id][name] = value;
}

void SkillPlugins::set_enabled(const std::string& plugin_id, bool on) {
  std::lock_guard lock(mutex_);
  if (on)
    disabled_.erase(plugin_id);
  else
    disabled_.insert(plugin_id);
}

tovira::platform::Result<std::vector<skills::PluginSkill>> SkillPlugins::installed() const {
  std::lock_guard lock(mutex_);
  std::vector<skills::PluginSkill> out;
  for (const auto& s : skills_)
    if (!disabled_.count(s.plugin_id)) out.push_back({s.plugin_name, s.plugin_id, s.dir, s.dir});
  return out;
}

tovira::platform::Result<std::optional<Json>> SkillPlugins::executable_record(std::string_view plugin_id,
                                                                              const Path& install_dir) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : skills_)
    if (s.plugin_id == plugin_id && s.dir == install_dir && !disabled_.count(s.plugin_id) &&
        !s.record["main"].get<std::string>().empty())
      return std::optional<Json>(s.record);
  // An unknown, disabled or script-less skill is an empty optional, not an error.
  return std::optional<Json>();
}

tovira::platform::Result<skills::SkillValues> SkillPlugins::skill_values(std::string_view plugin_id,
                                                                         const Json& config) const {
  skills::SkillValues out;
  // A skill that declares no config gets empty values before the disabled check, so that check
  // applies only where there is something to look up.
  if (!config.is_object() || config.empty()) return out;
  std::lock_guard lock(mutex_);
  if (disabled_.count(std::string(plugin_id))) return std::unexpected(std::string("插件已停用"));
  auto values = values_.find(std::string(plugin_id));
  for (const auto& [name, field] : config.items()) {
    std::string value;
    if (values != values_.end())
      if (auto it = values->second.find(name); it != values->second.end()) value = it->second;
    bool required = field.value("required", false);
    bool secret = field.value("secret", false);
    // Blank counts as unset: "  " fails a required field and drops an optional one. A value that
    // passes is handed on untrimmed.
    if (tovira::platform::text::trim(value).empty()) {
      if (required) return std::unexpected(std::string("技能缺少必填配置"));
      continue;
    }
    out.values.emplace_back(name, value);
    // A secret is listed among the ordinary values too; these two collections mark which ones are
    // secret.
    if (secret) {
      out.secrets.push_back(value);
      out.secret_names.insert(name);
    }
  }
  return out;
}

}  // namespace tovira::testing
