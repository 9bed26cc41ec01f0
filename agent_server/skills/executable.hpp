// Executable skills: a plugin-installed skill folder whose "manifest.json" declares an
// entry script (node or python3) and the tools it offers. The manifest is validated here;
// each declared tool becomes a turn tool named "skill__…" (Tools); a call runs the script
// as a child process after the user's approval, with a cleared environment, bounded input
// and output, a time limit, and secret settings masked in what it prints (run).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/skills/skills.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::skills::executable {

inline constexpr std::size_t kMaxTools = 32;
inline constexpr std::size_t kMaxBindings = 64;
inline constexpr std::size_t kIoLimit = 262'144;
inline constexpr std::chrono::seconds kTimeLimit{30};

struct Tool {
  std::string name;
  std::string description;
  Json parameters;  // null or an object
  friend bool operator==(const Tool&, const Tool&) = default;
  Json to_json() const;
};

struct Manifest {
  std::string name, description, version, author, main;
  std::vector<std::string> permissions;  // normalized: canonical names, sorted, unique
  std::vector<Tool> tools;
  Json config;
  friend bool operator==(const Manifest&, const Manifest&) = default;

  // "manifest.json" at the top of the (canonical, absolute) skill directory.
  static tovira::platform::Result<Manifest> read(const Path& dir, const std::vector<Path>& protected_list);
  // As read, but a manifest read before is given again while its file and folder are
  // unchanged: for the catalog and tool list every turn builds. What decides on running a
  // skill reads the file afresh.
  static tovira::platform::Result<Manifest> read_kept(const Path& dir, const std::vector<Path>& protected_list);
  static tovira::platform::Result<Manifest> parse(const Path& dir, Json value, const std::vector<Path>& protected_list);
  // ("node" or "python3", the entry's absolute path).
  tovira::platform::Result<std::pair<std::string, Path>> entry(const Path& dir,
                                                               const std::vector<Path>& protected_list) const;
};

// Canonical permission names, sorted and without duplicates.
tovira::platform::Result<std::vector<std::string>> normalize_permissions(const Json& value);
// The definitions of plugin settings: an object of name to {type, required, secret,
// description}; absent or null is none.
tovira::platform::Result<void> check_definitions(const Json& wrapper);

struct Binding {
  std::string tool_name;
  std::string plugin;
  std::string skill;
  Path dir;
  Path install_dir;
  Manifest manifest;
  Tool tool;
  ProtectedList protected_list;  // the catalog's: the run reads the skill's files against it

  std::string title() const;
  std::string detail(std::string_view arguments) const;
};

// The tool part of a visible name: ASCII letters and digits kept, the rest "_", 28 at most.
std::string tool_id(std::string_view name);
// Whether the manifest on disk still equals the installation record.
bool record_matches(const Plugins& plugins, std::string_view plugin, const Path& install_dir, const Manifest& manifest);

class Tools {
 public:
  Tools() = default;
  static Tools discover(const Plugins& plugins, const Catalog& catalog);
  const Binding* get(std::string_view name) const;
  std::vector<Json> definitions() const;
  const std::vector<Binding>& bindings() const { return bindings_; }
  bool empty() const { return bindings_.empty(); }

 private:
  std::vector<Binding> bindings_;
};

// Masks every secret value, as written and JSON-escaped, leftmost-longest.
class Redactor {
 public:
  static std::optional<Redactor> build(const std::vector<std::string>& secrets);
  std::string mask(std::string_view text) const;

 private:
  std::vector<std::string> patterns_;
};

enum class Outcome { Output, Declined, Interrupted, Failed };
struct RunResult {
  Outcome outcome = Outcome::Failed;
  std::string text;
  static RunResult failed(std::string t) { return {Outcome::Failed, std::move(t)}; }
};

// The run once the call was approved (or needed no approval): the installation, manifest
// and entry checks, the settings, the child process and its output.
struct RunOptions {
  const Plugins* plugins = nullptr;  // none: the runtime has no plugin database
  std::chrono::milliseconds limit = kTimeLimit;
  // The server's own environment the child's PATH, LANG and LC_ALL come from.
  std::vector<std::pair<std::string, std::string>> environment;
};
tovira::platform::async::Task<RunResult> run_approved(const Binding& binding, Json arguments, RunOptions options,
                                                      tovira::platform::async::CancellationToken stop);
// The server's environment as the runs read it.
std::vector<std::pair<std::string, std::string>> server_environment();

}  // namespace tovira_app_server::skills::executable

namespace tovira_app_server::skills {

// What a turn is offered of the skills: the enabled ones, and with a plugin store the
// executable-skill tools of those and their definitions.
struct Offer {
  Catalog catalog;
  std::optional<executable::Tools> tools;
  std::vector<Json> definitions;
};

}  // namespace tovira_app_server::skills
