#include "agent_server/workspace/read_places.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "agent_server/workspace/git_config.hpp"
#include "agent_server/workspace/login_places.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "platform/fs/fs.hpp"

namespace tovira_app_server::agent_tools {

namespace {

namespace pfs = tovira::platform::fs;

constexpr std::size_t kMaxHomeEntries = 8192;

std::string joined(const std::string& base, const std::string& rest) {
  return base.ends_with('/') ? base + rest : base + "/" + rest;
}

// A path with "." and ".." taken by their text, without a closing "/".
std::string lexical(const std::string& p) {
  std::string out = Path(p).lexically_normal().native();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

void add_unique(std::vector<ReadPlace>& out, ReadPlace p) {
  for (const auto& e : out)
    if (e == p) return;
  out.push_back(std::move(p));
}

// The hidden entries of a home directory that are links: what they lead to is read as what
// they name (a ~/.config kept in a dotfiles folder).
void hidden_links(const std::string& home, std::vector<ReadPlace>& out) {
  DIR* d = ::opendir(home.c_str());
  if (!d) return;
  std::size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (++seen > kMaxHomeEntries) break;
    std::string n = e->d_name;
    if (n.size() < 2 || n[0] != '.' || n == "..") continue;
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      add_unique(out, {joined(home, n), true});
  }
  ::closedir(d);
}

struct Reading {
  ReadPlaces places;
  std::vector<std::string> read;
};

Reading read_now(const std::vector<std::string>& homes, const std::vector<std::string>& config_homes) {
  Reading out;
  LoginPlaces login = login_places(homes, config_homes);
  for (const auto& dir : login.path_folders) add_unique(out.places.places, {dir, true});
  for (const auto& dir : login.config_homes) add_unique(out.places.places, {dir, true});
  for (const auto& dir : login.data_homes) add_unique(out.places.places, {dir, true});
  // The configuration and data folders set elsewhere hold what ~/.config and ~/.local/share
  // would: they are such places as a whole, as those are by their hidden names.
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    if (const char* dir = std::getenv(v); dir && dir[0] == '/' && !has_nul(dir))
      add_unique(out.places.places, {normal_text(dir), true});
  std::vector<std::string> configs = config_homes;
  configs.insert(configs.end(), login.config_homes.begin(), login.config_homes.end());
  std::vector<std::string> git_files;
  for (const auto& h : homes) git_files.push_back(joined(h, ".gitconfig"));
  for (const auto& c : configs) git_files.push_back(joined(c, "git/config"));
  git_files.push_back("/etc/gitconfig");
  for (const char* v : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"})
    if (const char* f = std::getenv(v); f && f[0] == '/' && !has_nul(f)) git_files.push_back(normal_text(f));
  git_config::Named named;
  std::string home = homes.empty() ? std::string() : homes.front();
  for (const auto& f : git_files) git_config::gather(f, home, named);
  for (const auto& f : named.includes) add_unique(out.places.places, {f, false});
  for (const auto& dir : named.hooks) add_unique(out.places.places, {dir, true});
  out.places.relative_hooks = named.relative_hooks;
  for (const auto& h : homes) hidden_links(h, out.places.places);
  out.read = login.read;
  out.read.insert(out.read.end(), named.read.begin(), named.read.end());
  out.read.insert(out.read.end(), homes.begin(), homes.end());
  return out;
}

// What a file's content depends on: the name itself and what it leads to.
std::string state_of(const std::string& path, bool& settled) {
  auto own = pfs::file_state(path, false);
  auto followed = pfs::file_state(path, true);
  settled = (!own || pfs::settled(*own)) && (!followed || pfs::settled(*followed));
  return pfs::state_text(own) + "|" + pfs::state_text(followed);
}

struct Kept {
  std::mutex mutex;
  std::string key;
  std::vector<std::pair<std::string, std::string>> states;
  ReadPlaces places;
};

}  // namespace

ReadPlaces read_places(const std::vector<std::string>& homes, const std::vector<std::string>& config_homes) {
  static auto* kept = new Kept();
  std::string key;
  for (const auto& h : homes) key += h + '\0';
  key += '\1';
  for (const auto& c : config_homes) key += c + '\0';
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "ZDOTDIR"}) {
    const char* value = std::getenv(v);
    key += '\1';
    key += value ? value : "";
  }
  {
    std::lock_guard lock(kept->mutex);
    if (kept->key == key && !kept->states.empty()) {
      bool same = true, settled = true;
      for (const auto& [path, state] : kept->states)
        if (state_of(path, settled) != state) {
          same = false;
          break;
        }
      if (same) return kept->places;
    }
  }
  // Read, note what every file read stood for, read again: a change while the first reading
  // ran shows in the second, one after in the notes.
  Reading first = read_now(homes, config_homes);
  std::vector<std::pair<std::string, std::string>> states;
  bool all_settled = true;
  for (const auto& path : first.read) {
    bool settled = true;
    states.emplace_back(path, state_of(path, settled));
    all_settled = all_settled && settled;
  }
  Reading second = read_now(homes, config_homes);
  if (all_settled && second.places == first.places && second.read == first.read) {
    std::lock_guard lock(kept->mutex);
    kept->key = std::move(key);
    kept->states = std::move(states);
    kept->places = first.places;
  }
  return first.places;
}

std::optional<std::string> repository_place(const std::string& target, const Repository& repo,
                                            const std::vector<std::string>& relative_hooks, const std::string& home) {
  git_config::Named named;
  for (const auto& dir : repo.git_dirs) {
    git_config::gather(joined(dir, "config"), home, named);
    git_config::gather(joined(dir, "config.worktree"), home, named);
    // A linked worktree's git directory names the common one, which holds the configuration.
    int fd = ::open(joined(dir, "commondir").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    pfs::Fd f(fd);
    auto text = pfs::read_up_to(fd, 4096);
    if (!text) continue;
    std::string common = *text;
    while (!common.empty() && (common.back() == '\n' || common.back() == '\r')) common.pop_back();
    if (common.empty() || has_nul(common)) continue;
    if (!common.starts_with('/')) common = joined(dir, common);
    git_config::gather(joined(normal_text(common), "config"), home, named);
  }
  // A named path matches by its text and by where its folder really is.
  auto matches = [&](const std::string& named_path, bool tree) {
    std::vector<std::string> forms = {normal_text(named_path), lexical(named_path)};
    Path p(forms[0]);
    if (auto real = canonical_path(tree ? p : p.parent_path()))
      forms.push_back(tree ? real->native() : (*real / p.filename()).native());
    for (const auto& f : forms)
      if (tree ? under_normal(target, f) : target == f) return true;
    return false;
  };
  for (const auto& f : named.includes)
    if (matches(f, false)) return normal_text(f);
  for (const auto& dir : named.hooks)
    if (matches(dir, true)) return normal_text(dir);
  std::vector<std::string> bases = repo.git_dirs;
  if (repo.worktree) bases.push_back(*repo.worktree);
  std::vector<std::string> relative = named.relative_hooks;
  relative.insert(relative.end(), relative_hooks.begin(), relative_hooks.end());
  for (const auto& rel : relative)
    for (const auto& base : bases)
      if (std::string dir = lexical(joined(base, rel)); matches(dir, true)) return dir;
  return std::nullopt;
}

}  // namespace tovira_app_server::agent_tools
