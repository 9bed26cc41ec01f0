// Installed desktop plugin skills as the plugin store reports them, kept in memory: a skill
// folder under "<data>/plugins" is installed the way the plugin installation does it (its
// manifest validated, and its entry, settings, tools, permissions and the entry file's
// digest recorded), and its settings values are answered the way the store answers them.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent_server/skills/skills.hpp"
#include "platform/result/result.hpp"

namespace tovira::testing {

class SkillPlugins final : public tovira_app_server::skills::Plugins {
 public:
  using Path = std::filesystem::path;
  using Json = tovira_app_server::skills::Json;

  explicit SkillPlugins(Path data_dir) : root_(data_dir / "plugins") {}

  // Installs the skill folder `dir` (below root()) for the plugin; the failure text of the
  // manifest's validation otherwise.
  tovira::platform::Result<void> install(const std::string& plugin_name, const std::string& plugin_id, const Path& dir);
  void set_value(const std::string& plugin_id, const std::string& name, const std::string& value);
  void set_enabled(const std::string& plugin_id, bool on);
  // Forgets every installation, as removing the plugins does.
  void clear() {
    std::lock_guard lock(mutex_);
    skills_.clear();
  }

  tovira::platform::Result<std::vector<tovira_app_server::skills::PluginSkill>> installed() const override;
  tovira::platform::Result<std::optional<Json>> executable_record(std::string_view plugin_id,
                                                                  const Path& install_dir) const override;
  tovira::platform::Result<tovira_app_server::skills::SkillValues> skill_values(std::string_view plugin_id,
                                                                                const Json& config) const override;
  std::optional<Path> root() const override { return root_; }

 private:
  struct Installed {
    std::string plugin_name, plugin_id;
    Path dir;
    Json record;
  };
  Path root_;
  mutable std::mutex mutex_;
  std::vector<Installed> skills_;
  std::map<std::string, std::map<std::string, std::string>> values_;
  std::set<std::string> disabled_;
};

}  // namespace tovira::testing
