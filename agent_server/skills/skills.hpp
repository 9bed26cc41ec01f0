// Skills: folders holding a SKILL.md, found anew on every request in the application's
// own skill folders, the skills of installed desktop plugins, the workspace's skill
// folders and those of other agents and global npm packages. The store lists them for the
// page and switches them off, on or away (changes.cpp); a turn's catalog offers the
// enabled ones to the model (catalog.cpp). Executable skills are in executable.hpp.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::skills {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

struct Skill {
  std::string id;
  std::string dir_name;
  Path dir;  // as found, not resolved
  std::string name;
  std::string description;
  bool enabled = true;
  std::string source;
  bool writable = false;
  Path canonical;  // links resolved; every file access goes through it

  bool from_plugin() const;
  // The page's form: id, dirName, dir, name, description, enabled, source, writable.
  Json to_json() const;
};

// Paths compared component by component.
using DisabledSet = std::set<Path>;

// One enabled skill of a usable installed desktop plugin, as the plugin store reports it.
struct PluginSkill {
  std::string plugin_name;
  std::string plugin_id;  // plugin_uuid
  Path install_dir;       // as recorded
  Path canonical;
};

// What a skill's settings hold for one run: values by name (non-blank only) and the values
// of the settings marked secret.
struct SkillValues {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> secrets;    // the values of the secret settings
  std::set<std::string> secret_names;  // the names of the secret settings
};

// The desktop plugin store as the skills read it. The plugin subsystem provides the real
// one over the application database; without one there are no plugin skills and no
// executable skills.
class Plugins {
 public:
  virtual ~Plugins() = default;
  // The enabled skills of the usable installed plugins, plugins by name, then skills by name.
  virtual tovira::platform::Result<std::vector<PluginSkill>> installed() const = 0;
  // The recorded executable part of one installed skill: {"main", "config", "tools",
  // "permissions", "sha256"} as stored at installation ("sha256": the entry file's digest,
  // 64 lowercase hexadecimal digits); none when there is no such record.
  virtual tovira::platform::Result<std::optional<Json>> executable_record(std::string_view plugin_id,
                                                                          const Path& install_dir) const = 0;
  // The settings values of one skill for a run, the plugin's own required settings checked.
  virtual tovira::platform::Result<SkillValues> skill_values(std::string_view plugin_id, const Json& config) const = 0;
  // The directory the installed plugins' files lie under.
  virtual std::optional<Path> root() const = 0;
  // A text that changes whenever what the three readers above answer may have changed, and
  // the paths whose resolution their answers depend on; none when the store cannot tell,
  // and then nothing read from it is kept.
  struct Version {
    std::string text;
    std::vector<Path> resolved_through;
  };
  virtual std::optional<Version> version() const { return std::nullopt; }
};

// The protected list every skill file is checked against, shared by the catalog, its
// executable tools and the readers below.
using ProtectedList = std::shared_ptr<const std::vector<Path>>;

// What the protected list of the application's sessions is built from (the agent home, the
// database and the runtime's extra paths): the skills are read against the same list as
// the session's own files.
struct Protection {
  Path agent_home;
  std::optional<Path> database;
  std::vector<Path> extra;
  ProtectedList list() const;
};

// A directory's entry paths (at most the first 4096 entries, hidden ones skipped), sorted.
std::vector<Path> entries(const Path& dir);
// A UTF-8 text file of at most 256 KiB below an absolute directory, reached without links
// through the workspace's opener: a protected file under another name is refused.
tovira::platform::Result<std::string> text_file(const Path& dir, std::string_view relative,
                                                const std::vector<Path>& protected_list);
tovira::platform::Result<DisabledSet> read_disabled(const Path& file);

class Catalog;
struct Looked;
struct Offer;

class Store {
 public:
  // Nothing is read or created on disk here.
  Store(Path home, Path data_dir, std::shared_ptr<const Plugins> plugins, Protection protection);

  tovira::platform::Result<DisabledSet> disabled() const;
  std::vector<Skill> discover(const std::optional<std::string>& workspace, const DisabledSet& disabled) const;
  // Never fails: an unreadable disabled set gives an empty catalog.
  Catalog catalog(const std::optional<std::string>& workspace, const Json& skill_dirs) const;
  // What a turn is offered: the catalog and, with a plugin store, the executable-skill tools
  // (offer.cpp). Kept between turns while nothing it was found from changed.
  std::shared_ptr<const Offer> offer(const std::optional<std::string>& workspace, const Json& skill_dirs) const;

  tovira::platform::Result<Json> list(const std::optional<std::string>& workspace) const;
  enum class Change { Disable, Enable, Remove };
  tovira::platform::Result<Json> mutate(const std::optional<std::string>& workspace, std::string_view id,
                                        Change change) const;

  const Path& home() const { return home_; }
  const Path& data_dir() const { return data_dir_; }
  const std::shared_ptr<const Plugins>& plugins() const { return plugins_; }

 private:
  // As discover, noting what it looked at, against `protected_list`.
  std::vector<Skill> discover(const std::optional<std::string>& workspace, const DisabledSet& disabled,
                              const std::vector<Path>& protected_list, Looked* looked) const;
  friend std::shared_ptr<const Offer> made_offer(const Store&, const std::optional<std::string>&, const Json&, Looked*,
                                                 const ProtectedList&);

  Path home_;
  Path data_dir_;
  std::shared_ptr<const Plugins> plugins_;
  Protection protection_;
  std::shared_ptr<std::mutex> mutation_;
};

// Appends the skills of the session's configured skill folders ("skillDirs").
void add_configured(std::vector<Skill>& skills, const Json& skill_dirs, const DisabledSet& disabled,
                    const std::vector<Path>& protected_list);

// The skills one turn may use: the enabled ones, discovered skills by name, then the
// configured ones in configuration order.
class Catalog {
 public:
  Catalog();
  Catalog(std::vector<Skill> skills, ProtectedList protected_list)
      : skills_(std::move(skills)), protected_(std::move(protected_list)) {}
  static Catalog configured(const Json& skill_dirs, ProtectedList protected_list);

  // The list appended to the system instructions; empty for an empty catalog.
  std::string instructions(int64_t context_window) const;
  // The skills the message names with "$name", loaded, for appending after the message.
  std::string selected(std::string_view message) const;
  tovira::platform::Result<std::string> load(std::string_view name) const;
  tovira::platform::Result<std::string> file(std::string_view name, std::string_view relative) const;
  std::optional<std::string> name_at(const Path& dir) const;

  const std::vector<Skill>& skills() const { return skills_; }
  bool empty() const { return skills_.empty(); }
  const ProtectedList& protected_list() const { return protected_; }

 private:
  std::vector<Skill> skills_;
  ProtectedList protected_;
};

// The name, description and body of a plugin bundle's skill folder.
struct BundleMetadata {
  std::string name, description, body;
};
namespace executable {
struct Manifest;
}
tovira::platform::Result<BundleMetadata> bundle_metadata(const Path& dir, const executable::Manifest& manifest,
                                                         const std::vector<Path>& protected_list);

// The arguments of load_skill and read_skill_file, checked, and the catalog's answer.
tovira::platform::Result<std::string> execute_tool(const Catalog& catalog, std::string_view tool,
                                                   const Json& arguments);

}  // namespace tovira_app_server::skills
