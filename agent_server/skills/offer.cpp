// A turn's offer of skills, kept between turns. Finding it reads every skill folder, the
// plugin store and the links on the way to each skill: hundreds of microseconds on every
// turn for an answer that changes only when a file does. The kept offer is given again
// while every state it was made from is the same: the folders listed (a name added, removed
// or renamed in one moves its times), each skill's folder and files, the disabled lists, the
// plugin store's version, and every name on the way to all of these (a link planted or
// replaced). A state too recent to show a change made within its clock tick keeps nothing.
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/looked.hpp"
#include "agent_server/skills/skills.hpp"
#include "agent_server/workspace/stamps.hpp"
#include "platform/fs/fs.hpp"

namespace tovira_app_server::skills {

namespace fs = tovira::platform::fs;
namespace json = tovira::platform::json;

namespace {

// The states the offer was made from, as one text; none when one of them is too recent to
// tell a later change from it, or a skill's file has other names (whether it may be read
// then depends on the protected list, which is not watched here).
std::optional<std::string> states_of(const Store& store, const Looked& looked, const std::string& plugins) {
  std::string out = plugins;
  auto add = [&out](const Path& p, bool follow, bool single) {
    nlink_t links = 0;
    auto state = fs::file_state(p, follow, &links);
    if (state && (!fs::settled(*state) || (single && S_ISREG(state->mode) && links > 1))) return false;
    out += '|';
    out += fs::state_text(state);
    return true;
  };
  const Path& data = store.data_dir();
  if (!add(data / "skills-disabled.json", true, false) ||
      !add(data / "skills" / ".disabled-external.json", true, false))
    return std::nullopt;
  for (const Path& dir : looked.listed)
    if (!add(dir, true, false)) return std::nullopt;
  for (const auto& [path, canonical] : looked.candidates)
    if (!add(canonical, false, false) || !add(canonical / "SKILL.md", false, true) ||
        !add(canonical / "manifest.json", false, true) || !add(path, false, false) ||
        !add(canonical / ".disabled", true, false))
      return std::nullopt;
  return out;
}

// Every path whose resolution the offer depends on.
std::vector<std::string> resolved_names(const Store& store, const Looked& looked,
                                        const std::vector<Path>& plugin_paths) {
  std::vector<Path> paths = plugin_paths;
  paths.push_back(store.home());
  paths.push_back(store.data_dir());
  for (const Path& dir : looked.listed) paths.push_back(dir);
  for (const auto& [path, canonical] : looked.candidates) {
    paths.push_back(path);
    paths.push_back(canonical);
  }
  return agent_tools::names_on_the_way(paths);
}

// The offer as text, every part of it that a turn uses: two offers with equal texts are
// the same offer.
std::string described(const Offer& offer) {
  std::string out;
  for (const Skill& s : offer.catalog.skills()) {
    json::dump_to(out, s.to_json());
    out += s.canonical.native();
    out += '\n';
  }
  if (offer.tools)
    for (const executable::Binding& b : offer.tools->bindings()) {
      for (const std::string* part : {&b.tool_name, &b.plugin, &b.skill, &b.dir.native(), &b.install_dir.native(),
                                      &b.manifest.name, &b.manifest.description, &b.manifest.version,
                                      &b.manifest.author, &b.manifest.main, &b.tool.name, &b.tool.description}) {
        out += *part;
        out += '\0';
      }
      for (const std::string& p : b.manifest.permissions) out += p + '\0';
      json::dump_to(out, b.manifest.config);
      json::dump_to(out, b.tool.parameters);
      for (const executable::Tool& t : b.manifest.tools) json::dump_to(out, t.to_json());
      out += '\n';
    }
  for (const Json& d : offer.definitions) json::dump_to(out, d);
  return out;
}

struct KeptOffer {
  std::string key;
  Looked looked;
  std::string states;
  agent_tools::NameWatch names;
  std::shared_ptr<const Offer> offer;
};

struct KeptOffers {
  std::mutex mutex;
  std::vector<KeptOffer> entries;  // most recent last
};

constexpr std::size_t kKeptOffers = 8;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string("1") + v : std::string("0");
}

}  // namespace

std::shared_ptr<const Offer> made_offer(const Store& store, const std::optional<std::string>& workspace,
                                        const Json& skill_dirs, Looked* looked, const ProtectedList& list) {
  auto offer = std::make_shared<Offer>();
  if (auto set = store.disabled()) {
    auto found = store.discover(workspace, *set, *list, looked);
    add_configured(found, skill_dirs, *set, *list);
    std::erase_if(found, [](const Skill& s) { return !s.enabled; });
    offer->catalog = Catalog(std::move(found), list);
  } else {
    offer->catalog = Catalog({}, list);
  }
  if (const auto& plugins = store.plugins()) {
    offer->tools = executable::Tools::discover(*plugins, offer->catalog);
    offer->definitions = offer->tools->definitions();
  }
  return offer;
}

std::shared_ptr<const Offer> Store::offer(const std::optional<std::string>& workspace, const Json& skill_dirs) const {
  // The skills are read against the sessions' protected list as it is now; a kept offer read
  // against another one is not given again.
  ProtectedList list = protection_.list();
  // Configured skill folders, and a workspace named relative to the current directory, are
  // looked at afresh on every turn.
  if ((skill_dirs.is_array() && !skill_dirs.empty()) || (workspace && !Path(*workspace).is_absolute()))
    return made_offer(*this, workspace, skill_dirs, nullptr, list);
  std::optional<Plugins::Version> plugins_version;
  if (plugins_) {
    plugins_version = plugins_->version();
    if (!plugins_version) return made_offer(*this, workspace, skill_dirs, nullptr, list);
  }
  std::string plugins_text = plugins_version ? "1" + plugins_version->text : "0";
  std::vector<Path> plugin_paths = plugins_version ? plugins_version->resolved_through : std::vector<Path>();
  std::string key = home_.native() + '\0' + data_dir_.native() + '\0' + (workspace ? "1" + *workspace : "0") + '\0' +
                    env_text("npm_config_prefix") + '\0' + env_text("NPM_CONFIG_PREFIX") + '\0' +
                    std::to_string(reinterpret_cast<std::uintptr_t>(plugins_.get()));
  static auto* kept = new KeptOffers();
  {
    std::lock_guard lock(kept->mutex);
    for (KeptOffer& entry : kept->entries) {
      if (entry.key != key) continue;
      // The states now of the folders and files the kept offer was found from.
      if (*entry.offer->catalog.protected_list() == *list &&
          states_of(*this, entry.looked, plugins_text) == entry.states && entry.names.unchanged())
        return entry.offer;
      break;
    }
  }
  Looked looked;
  auto first = made_offer(*this, workspace, skill_dirs, &looked, list);
  auto states = states_of(*this, looked, plugins_text);
  if (!states) return first;
  agent_tools::NameWatch names;
  names.take(resolved_names(*this, looked, plugin_paths));
  // Kept only when a second finding, after the states were taken, finds the same: a change
  // while the first was made is then seen, and one after it shows in the states later.
  Looked again;
  auto second = made_offer(*this, workspace, skill_dirs, &again, list);
  if (again != looked || described(*second) != described(*first)) return first;
  std::lock_guard lock(kept->mutex);
  std::erase_if(kept->entries, [&](const KeptOffer& e) { return e.key == key; });
  if (kept->entries.size() >= kKeptOffers) kept->entries.erase(kept->entries.begin());
  kept->entries.push_back({std::move(key), std::move(looked), std::move(*states), std::move(names), first});
  return first;
}

}  // namespace tovira_app_server::skills
