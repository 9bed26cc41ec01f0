// The protected list: credential locations, the application's own directories and the
// caller's extra paths, each also in its resolved form, so that a workspace reached through
// another spelling of the same place still meets it.
#include <mutex>
#include <set>

#include "agent_server/workspace/stamps.hpp"
#include "agent_server/workspace/workspace.hpp"

namespace tovira_app_server::agent_tools {

namespace {

std::vector<Path> build_protections(const Path& agent_home, const std::optional<Path>& database_path,
                                    const std::vector<Path>& protected_paths) {
  std::vector<Path> list;
  if (agent_home.is_absolute()) list.push_back(agent_home);
  if (database_path && database_path->has_parent_path() && database_path->parent_path().is_absolute())
    list.push_back(database_path->parent_path());
  for (const char* p : {"/etc/shadow", "/etc/sudoers", "/private/etc/master.passwd", "/Library/Keychains"})
    list.emplace_back(p);
  if (agent_home.filename() == "agent-home" && agent_home.has_parent_path())
    if (auto c = canonical_path(agent_home.parent_path())) list.push_back(*c);
  if (auto home = home_directory())
    if (auto h = canonical_path(*home)) {
      for (const char* rel :
           {".ssh", ".aws", ".gnupg", ".netrc", ".npmrc", ".pypirc", ".docker/config.json", ".kube/config",
            ".config/gcloud", ".config/gh/hosts.yml", "Library/Keychains", ".claude.json", ".claude/.credentials.json",
            ".codex/auth.json", ".gemini/oauth_creds.json", ".cursor/auth.json",
            "Library/Application Support/Google/Chrome/Default/Login Data",
            // The Linux homes of the same kinds of secrets: browser profiles, keyrings, password
            // stores, stored git and database credentials, and the desktop preferences (approval
            // profile and pairing token).
            ".config/google-chrome", ".config/chromium", ".config/BraveSoftware", ".config/microsoft-edge",
            ".config/vivaldi", ".mozilla", ".local/share/keyrings", ".password-store", ".git-credentials", ".pgpass",
            ".config/com.tovira.desktop"})
        list.push_back(*h / rel);
    }
  for (const Path& p : protected_paths) {
    if (auto c = canonical_path(p)) {
      list.push_back(*c);
    } else if (p.has_parent_path() && p.has_filename()) {
      if (auto parent = canonical_path(p.parent_path())) list.push_back(*parent / p.filename());
    }
  }
  for (const Path& p : protected_paths)
    if (p.is_absolute()) list.push_back(p);
  std::size_t n = list.size();
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = canonical_path(list[i])) list.push_back(*c);
  return list;
}

// The list last built, and what the names it was resolved through stood for.
struct KeptProtections {
  std::mutex mutex;
  std::string key;
  NameWatch names;
  std::vector<Path> list;
};

}  // namespace

std::vector<Path> Workspace::protections(const Path& agent_home, const std::optional<Path>& database_path,
                                         const std::vector<Path>& protected_paths) {
  // Every turn builds its session's list; resolving its forty paths one component at a time
  // costs hundreds of system calls. A resolution changes only when a name on its way stands
  // for another file than before (a link planted, replaced or removed); the kept list is
  // checked through the stamps of the directories holding those names and built again as
  // soon as one of them does.
  static auto* kept = new KeptProtections();
  std::string key = agent_home.native();
  key += '\0';
  if (database_path) key += database_path->native();
  key += '\0';
  if (auto home = home_directory()) key += home->native();
  for (const Path& p : protected_paths) {
    key += '\0';
    key += p.native();
  }
  {
    std::lock_guard lock(kept->mutex);
    if (kept->key == key && !kept->names.empty() && kept->names.unchanged()) return kept->list;
  }
  std::vector<Path> list = build_protections(agent_home, database_path, protected_paths);
  // What the list was built from: the database's folder (not the database, whose journals
  // come and go beside it), the agent home, the home directory and the extra paths.
  std::vector<Path> inputs = list;
  inputs.push_back(agent_home);
  if (database_path && database_path->has_parent_path()) inputs.push_back(database_path->parent_path());
  if (auto home = home_directory()) inputs.push_back(*home);
  for (const Path& p : protected_paths) inputs.push_back(p);
  NameWatch names;
  names.take(names_on_the_way(inputs));
  // Kept only when a second build, after the names were looked at, gives the same list: a
  // change on the way while the first was built is then seen, and one after it shows later.
  if (build_protections(agent_home, database_path, protected_paths) == list) {
    std::lock_guard lock(kept->mutex);
    kept->key = std::move(key);
    kept->names = std::move(names);
    kept->list = list;
  }
  return list;
}

}  // namespace tovira_app_server::agent_tools
