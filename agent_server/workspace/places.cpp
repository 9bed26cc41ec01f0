#include "agent_server/workspace/places.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "agent_server/workspace/git_config.hpp"
#include "agent_server/workspace/read_places.hpp"
#include "agent_server/workspace/stamps.hpp"
#include "agent_server/workspace/texts.hpp"
#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::agent_tools {

namespace {

// Where an entry of the table starts.
enum class Base : unsigned char {
  Root,        // the file system's root
  Home,        // the home directory, as HOME gives it and as the password database does
  Config,      // the user's configuration folder ($XDG_CONFIG_HOME, ~/.config)
  Data,        // the user's data folder ($XDG_DATA_HOME, ~/.local/share)
  Runtime,     // the user's runtime folder ($XDG_RUNTIME_DIR, /run/user/<uid>)
  ConfigDirs,  // the system's configuration folders ($XDG_CONFIG_DIRS, /etc/xdg)
  DataDirs,    // the system's data folders ($XDG_DATA_DIRS, /usr/local/share, /usr/share)
};

struct Place {
  Base base;
  const char* rest;
  bool tree;  // the folder and everything below it, not the one file
};

// The one table of places that run code later.
constexpr Place kPlaces[] = {
    // Shells: what bash, dash, zsh, ksh, csh and fish read at a login or an interactive start,
    // and what those files source by default (Debian's .bashrc sources .bash_aliases,
    // bash-completion sources ~/.bash_completion and loads completions on demand).
    {Base::Home, ".profile", false},
    {Base::Home, ".bashrc", false},
    {Base::Home, ".bash_profile", false},
    {Base::Home, ".bash_login", false},
    {Base::Home, ".bash_logout", false},
    {Base::Home, ".bash_aliases", false},
    {Base::Home, ".bash_completion", false},
    {Base::Home, ".bashrc.d", true},
    {Base::Home, ".zshenv", false},
    {Base::Home, ".zprofile", false},
    {Base::Home, ".zshrc", false},
    {Base::Home, ".zlogin", false},
    {Base::Home, ".zlogout", false},
    {Base::Home, ".kshrc", false},
    {Base::Home, ".mkshrc", false},
    {Base::Home, ".shrc", false},
    {Base::Home, ".cshrc", false},
    {Base::Home, ".tcshrc", false},
    {Base::Home, ".login", false},
    {Base::Home, ".logout", false},
    {Base::Config, "fish", true},
    {Base::Data, "fish", true},
    {Base::Data, "bash-completion", true},
    {Base::Root, "etc/profile", false},
    {Base::Root, "etc/profile.d", true},
    {Base::Root, "etc/bash.bashrc", false},
    {Base::Root, "etc/bashrc", false},
    {Base::Root, "etc/bash.bash_logout", false},
    {Base::Root, "etc/bash_completion", false},
    {Base::Root, "etc/bash_completion.d", true},
    {Base::Root, "etc/zsh", true},
    {Base::Root, "etc/zshenv", false},
    {Base::Root, "etc/zprofile", false},
    {Base::Root, "etc/zshrc", false},
    {Base::Root, "etc/zlogin", false},
    {Base::Root, "etc/zlogout", false},
    {Base::Root, "etc/fish", true},
    {Base::Root, "etc/csh.cshrc", false},
    {Base::Root, "etc/csh.login", false},
    {Base::Root, "etc/csh.logout", false},
    {Base::Root, "usr/share/bash-completion", true},
    // The graphical session: X and Wayland start-up scripts, the session's environment, what
    // the desktop starts at login, the compositors' configuration (their exec lines), session
    // services started on demand, desktop entries and the handlers that open files.
    {Base::Home, ".xinitrc", false},
    {Base::Home, ".xsession", false},
    {Base::Home, ".xsessionrc", false},
    {Base::Home, ".xprofile", false},
    {Base::Home, ".xserverrc", false},
    {Base::Home, ".Xclients", false},
    {Base::Home, ".xinputrc", false},
    {Base::Home, ".gnomerc", false},
    {Base::Home, ".pam_environment", false},
    {Base::Home, ".i3", true},
    {Base::Config, "autostart", true},
    {Base::Config, "environment.d", true},
    {Base::Config, "plasma-workspace", true},
    {Base::Config, "sway", true},
    {Base::Config, "i3", true},
    {Base::Config, "hypr", true},
    {Base::Config, "river", true},
    {Base::Config, "labwc", true},
    {Base::Config, "niri", true},
    {Base::Config, "openbox", true},
    {Base::Config, "lxsession", true},
    {Base::Config, "wayfire.ini", false},
    {Base::Config, "user-dirs.dirs", false},
    {Base::Config, "mimeapps.list", false},
    {Base::Data, "applications", true},
    {Base::Data, "dbus-1", true},
    {Base::Data, "gnome-shell/extensions", true},
    {Base::Data, "nautilus/scripts", true},
    {Base::Data, "kservices5", true},
    {Base::ConfigDirs, "autostart", true},
    {Base::DataDirs, "applications", true},
    {Base::DataDirs, "dbus-1", true},
    {Base::Root, "etc/environment", false},
    {Base::Root, "etc/environment.d", true},
    {Base::Root, "etc/security/pam_env.conf", false},
    {Base::Root, "etc/X11/Xsession", false},
    {Base::Root, "etc/X11/Xsession.d", true},
    {Base::Root, "etc/X11/xinit", true},
    {Base::Root, "etc/xdg", true},
    // The service managers: units of every kind in every folder they read (persistent,
    // runtime, transient and generated, with their drop-ins), their own settings and
    // environment; timers of cron; libraries preloaded into every program.
    {Base::Config, "systemd", true},
    {Base::Data, "systemd", true},
    {Base::Runtime, "systemd", true},
    {Base::ConfigDirs, "systemd", true},
    {Base::DataDirs, "systemd", true},
    {Base::Root, "etc/systemd", true},
    {Base::Root, "usr/lib/systemd", true},
    {Base::Root, "lib/systemd", true},
    {Base::Root, "run/systemd", true},
    {Base::Root, "etc/crontab", false},
    {Base::Root, "etc/cron.d", true},
    {Base::Root, "etc/cron.hourly", true},
    {Base::Root, "etc/cron.daily", true},
    {Base::Root, "etc/cron.weekly", true},
    {Base::Root, "etc/cron.monthly", true},
    {Base::Root, "var/spool/cron", true},
    {Base::Root, "etc/rc.local", false},
    {Base::Root, "etc/init.d", true},
    {Base::Root, "etc/ld.so.preload", false},
    {Base::Root, "etc/ld.so.conf", false},
    {Base::Root, "etc/ld.so.conf.d", true},
    {Base::Root, "etc/sudoers.d", true},
    // Commands: a file put into a folder on the search path adds or shadows a command. The
    // folders of PATH itself join these.
    {Base::Home, ".local/bin", true},
    {Base::Home, "bin", true},
    // git: the global and the system-wide configuration (fsmonitor, hooks path, pager,
    // filters and aliases run by ordinary commands) and git's other global files.
    {Base::Home, ".gitconfig", false},
    {Base::Config, "git", true},
    {Base::Root, "etc/gitconfig", false},
    // Start-up files of language runtimes, debuggers and editors, read at every start (the
    // Python hooks of site folders are told by their names, wherever they are).
    {Base::Home, ".Rprofile", false},
    {Base::Home, ".irbrc", false},
    {Base::Home, ".pdbrc", false},
    {Base::Home, ".gdbinit", false},
    {Base::Config, "gdb", true},
    {Base::Home, ".vimrc", false},
    {Base::Home, ".exrc", false},
    {Base::Home, ".vim", true},
    {Base::Config, "nvim", true},
    {Base::Home, ".emacs", false},
    {Base::Home, ".emacs.d", true},
    {Base::Config, "emacs", true},
    // The application's own configuration (its MCP servers' commands among them) and
    // credentials, and the key stores.
    {Base::Config, "tovira", true},
    {Base::Config, "com.tovira.desktop", true},
    {Base::Home, ".tovira", true},
    {Base::Home, ".ssh", true},
    {Base::Home, ".gnupg", true},
    // The system's places: its programs, libraries and configuration, whatever the server's
    // own PATH holds. Last, so the entries above name the place more closely (and the /usr
    // folders before the top-level names that are links to them).
    {Base::Root, "usr/bin", true},
    {Base::Root, "usr/sbin", true},
    {Base::Root, "usr/games", true},
    {Base::Root, "usr/lib", true},
    {Base::Root, "usr/lib32", true},
    {Base::Root, "usr/lib64", true},
    {Base::Root, "usr/libexec", true},
    {Base::Root, "usr/share", true},
    {Base::Root, "usr/local/bin", true},
    {Base::Root, "usr/local/sbin", true},
    {Base::Root, "usr/local/games", true},
    {Base::Root, "usr/local/lib", true},
    {Base::Root, "usr/local/etc", true},
    {Base::Root, "usr/local/share", true},
    {Base::Root, "snap/bin", true},
    {Base::Root, "etc", true},
    {Base::Root, "bin", true},
    {Base::Root, "sbin", true},
    {Base::Root, "lib", true},
    {Base::Root, "lib32", true},
    {Base::Root, "lib64", true},
    {Base::Root, "boot", true},
};

// Variables that name one more start-up file or folder of their own.
struct Named {
  const char* variable;
  const char* rest;  // below the folder the variable names; empty: the file it names
  bool tree;
};
constexpr Named kNamed[] = {
    {"ZDOTDIR", ".zshenv", false},    {"ZDOTDIR", ".zprofile", false}, {"ZDOTDIR", ".zshrc", false},
    {"ZDOTDIR", ".zlogin", false},    {"ZDOTDIR", ".zlogout", false},  {"GIT_CONFIG_GLOBAL", "", false},
    {"GIT_CONFIG_SYSTEM", "", false}, {"PYTHONSTARTUP", "", false},    {"ENV", "", false},
    {"BASH_ENV", "", false},
};

struct Entry {
  std::string literal;
  bool tree = false;
  bool home = false;  // below a form of the home directory
  bool operator==(const Entry&) const = default;
};

std::string joined(const std::string& base, std::string_view rest) {
  if (rest.empty()) return base;
  if (base.ends_with('/')) return base + std::string(rest);
  return base + "/" + std::string(rest);
}

bool absolute_text(const char* v) { return v && v[0] == '/' && !has_nul(v); }

std::vector<std::string> list_variable(const char* name, std::vector<std::string> fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::vector<std::string> out;
  std::string_view s = v;
  for (std::size_t start = 0; start <= s.size();) {
    std::size_t colon = s.find(':', start);
    if (colon == std::string_view::npos) colon = s.size();
    std::string part(s.substr(start, colon - start));
    if (!part.empty() && part[0] == '/') out.push_back(normal_text(part));
    start = colon + 1;
  }
  return out;
}

// The home directory as the password database gives it, looked up once per user.
std::optional<std::string> account_home() {
  static std::mutex mutex;
  static uid_t cached_uid = static_cast<uid_t>(-1);
  static std::optional<std::string> cached;
  std::lock_guard lock(mutex);
  uid_t uid = ::getuid();
  if (uid == cached_uid) return cached;
  cached.reset();
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &out) == 0 && out && absolute_text(out->pw_dir))
    cached = normal_text(out->pw_dir);
  cached_uid = uid;
  return cached;
}

// The forms of the home directory: as HOME gives it and as the password database does.
std::vector<std::string> home_forms() {
  std::vector<std::string> homes;
  if (const char* h = std::getenv("HOME"); absolute_text(h)) homes.push_back(normal_text(h));
  if (auto a = account_home(); a && (homes.empty() || homes[0] != *a)) homes.push_back(*a);
  return homes;
}

std::vector<std::string> beside_homes(const std::vector<std::string>& homes, const char* variable, const char* rest) {
  std::vector<std::string> out;
  if (const char* v = std::getenv(variable); absolute_text(v)) out.push_back(normal_text(v));
  for (const auto& h : homes) out.push_back(joined(h, rest));
  return out;
}

bool in_any(const std::string& p, const std::vector<std::string>& homes) {
  for (const auto& h : homes)
    if (under_normal(p, h)) return true;
  return false;
}

// The table with every base as this process's environment gives it.
std::vector<Entry> expanded_places(const std::vector<std::string>& homes) {
  std::vector<std::string> runtime;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); absolute_text(v)) runtime.push_back(normal_text(v));
  runtime.push_back("/run/user/" + std::to_string(::getuid()));
  auto bases = [&](Base b) -> std::vector<std::string> {
    switch (b) {
      case Base::Root: return {"/"};
      case Base::Home: return homes;
      case Base::Config: return beside_homes(homes, "XDG_CONFIG_HOME", ".config");
      case Base::Data: return beside_homes(homes, "XDG_DATA_HOME", ".local/share");
      case Base::Runtime: return runtime;
      case Base::ConfigDirs: return list_variable("XDG_CONFIG_DIRS", {"/etc/xdg"});
      case Base::DataDirs: return list_variable("XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"});
    }
    return {};
  };
  std::vector<Entry> out;
  for (const Place& p : kPlaces)
    for (const std::string& b : bases(p.base)) {
      std::string literal = joined(b, p.rest);
      out.push_back({literal, p.tree, in_any(literal, homes)});
    }
  for (const Named& n : kNamed)
    if (const char* v = std::getenv(n.variable); absolute_text(v)) {
      std::string literal = joined(normal_text(v), n.rest);
      out.push_back({literal, n.tree, in_any(literal, homes)});
    }
  for (const std::string& dir : list_variable("PATH", {})) out.push_back({dir, true, in_any(dir, homes)});
  return out;
}

// Paths resolved as the kernel resolves them: every link on the way followed, a dangling one
// too (by its text), "." and ".." taken as they come; what does not exist is kept as written.
// Every name looked up is noted, so the resolutions can be kept while their directories
// stay as they are.
class Resolver {
 public:
  std::string resolve(std::string_view path) {
    std::deque<std::string> rest = split(path);
    std::string cur = "/";
    int hops = 0;
    while (!rest.empty()) {
      std::string c = std::move(rest.front());
      rest.pop_front();
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        cur = parent(cur);
        continue;
      }
      std::string next = joined(cur, c);
      const Seen& s = look(next);
      if (s.link && ++hops <= kMaxHops) {
        std::deque<std::string> more = split(s.target);
        rest.insert(rest.begin(), more.begin(), more.end());
        if (s.target.starts_with('/')) cur = "/";
        continue;
      }
      cur = std::move(next);
      if (!s.exists || s.link) {
        for (const auto& r : rest)
          if (r == "..")
            cur = parent(cur);
          else if (!r.empty() && r != ".")
            cur = joined(cur, r);
        return cur;
      }
    }
    return cur;
  }
  std::vector<std::string> looked_up() const {
    std::vector<std::string> out;
    out.reserve(seen_.size());
    for (const auto& [name, s] : seen_) out.push_back(name);
    return out;
  }

 private:
  static constexpr int kMaxHops = 40;
  struct Seen {
    bool exists = false;
    bool link = false;
    std::string target;
  };
  static std::deque<std::string> split(std::string_view p) {
    std::deque<std::string> out;
    for (std::size_t i = 0; i < p.size();) {
      std::size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) out.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  static std::string parent(const std::string& p) {
    std::size_t slash = p.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : p.substr(0, slash);
  }
  const Seen& look(const std::string& p) {
    auto found = seen_.find(p);
    if (found != seen_.end()) return found->second;
    Seen s;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      s.exists = true;
      if (S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
        s.link = n > 0;
        if (n > 0) s.target.assign(buf, static_cast<std::size_t>(n));
      }
    }
    return seen_.emplace(p, std::move(s)).first->second;
  }
  std::unordered_map<std::string, Seen> seen_;
};

struct Resolved {
  std::string literal, resolved;
  bool tree;
};

std::vector<Resolved> resolve_all(const std::vector<Entry>& entries, Resolver& r) {
  std::vector<Resolved> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back({e.literal, r.resolve(e.literal), e.tree});
  return out;
}

bool same_resolution(const std::vector<Resolved>& a, const std::vector<Resolved>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].resolved != b[i].resolved) return false;
  return true;
}

// The table resolved, kept while no directory it was resolved through changed.
struct KeptPlaces {
  std::mutex mutex;
  std::string key;
  NameWatch names;
  std::vector<Resolved> places;
};

struct Table {
  std::vector<Resolved> places;
  std::vector<std::string> relative_hooks;
};

Table resolved_places(const std::vector<std::string>& homes) {
  static auto* kept = new KeptPlaces();
  std::vector<Entry> entries = expanded_places(homes);
  ReadPlaces read = read_places(homes, beside_homes(homes, "XDG_CONFIG_HOME", ".config"));
  for (const ReadPlace& p : read.places) entries.push_back({p.literal, p.tree, in_any(p.literal, homes)});
  std::string key;
  for (const Entry& e : entries) {
    key += e.literal;
    key += e.tree ? '\1' : '\0';
  }
  {
    std::lock_guard lock(kept->mutex);
    if (kept->key == key && !kept->names.empty() && kept->names.unchanged())
      return {kept->places, std::move(read.relative_hooks)};
  }
  Resolver first;
  std::vector<Resolved> places = resolve_all(entries, first);
  NameWatch names;
  names.take(first.looked_up());
  // A second resolution after the names were looked at: a change while the first ran shows
  // in it, one after in the watch.
  Resolver second;
  if (same_resolution(resolve_all(entries, second), places)) {
    std::lock_guard lock(kept->mutex);
    kept->key = std::move(key);
    kept->names = std::move(names);
    kept->places = places;
  }
  return {std::move(places), std::move(read.relative_hooks)};
}

bool ascii_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What git reads as a git directory, from its content: a HEAD (git finds a repository by
// it, with objects and refs beside it that any later write may add), or a configuration of
// its own. A case-insensitive file system answers for "head" as well.
bool git_directory_at(int dir) {
  struct stat st {};
  if (::fstatat(dir, "HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (::fstatat(dir, "config", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  int fd = ::openat(dir, "config", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  tovira::platform::fs::Fd f(fd);
  constexpr std::size_t kConfigLook = 65536;
  std::string buf(kConfigLook, '\0');
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n <= 0) return false;
  buf.resize(static_cast<std::size_t>(n));
  return git_config::runs_or_includes(buf);
}

// The nearest git directory among the folders `target` lies in, by their content, and the
// repository git finds there: the nearest folder holding a ".git" (a directory, or a file
// naming one). Each folder is entered below the one before without following a link.
struct Around {
  std::optional<Path> git_dir;
  Repository repo;
};

std::optional<std::string> dot_git_of(int dir, const Path& walked) {
  struct stat st {};
  if (::fstatat(dir, ".git", &st, 0) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return (walked / ".git").native();
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::openat(dir, ".git", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  tovira::platform::fs::Fd f(fd);
  auto text = tovira::platform::fs::read_up_to(fd, 4096);
  if (!text || !text->starts_with("gitdir:")) return std::nullopt;
  std::string named = text->substr(7);
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
  std::size_t start = named.find_first_not_of(" \t");
  if (start == std::string::npos || has_nul(named)) return std::nullopt;
  named = named.substr(start);
  return named.starts_with('/') ? normal_text(named) : (walked / named).lexically_normal().native();
}

Around git_directory_around(const std::string& target) {
  Around out;
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return out;
  tovira::platform::fs::Fd cur(root);
  Path walked = "/";
  auto look = [&] {
    if (git_directory_at(cur.get())) out.git_dir = walked;
    if (auto dot = dot_git_of(cur.get(), walked)) out.repo = Repository{walked.native(), {*dot}};
  };
  look();
  for (const auto& c : Path(target).parent_path().relative_path()) {
    std::string name = c.native();
    if (name.empty() || name == ".") continue;
    int next = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    cur = tovira::platform::fs::Fd(next);
    walked /= name;
    look();
  }
  if (out.git_dir) out.repo.git_dirs.push_back(out.git_dir->native());
  return out;
}

// The first component below a form of the home directory, when it is hidden: nearly every
// per-user place that runs code later lies under such a name, and no list of them is
// complete.
std::optional<Path> hidden_below(const std::string& path, const std::vector<std::string>& homes) {
  for (const std::string& h : homes) {
    if (path == h || !under_normal(path, h)) continue;
    std::string_view rest = std::string_view(path).substr(h.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.starts_with('.') && first != "." && first != "..") return Path(h) / std::string(first);
  }
  return std::nullopt;
}

// The rules told by names alone: a ".git" on the way (in any letter case, as a
// case-insensitive file system reads it), a HEAD or a git configuration written into a
// folder (which makes it a git directory), and Python's start-up hooks.
std::optional<Path> by_name(const Path& target, std::string_view content) {
  Path walked;
  for (const auto& c : target) {
    walked /= c;
    if (ascii_equal(c.native(), ".git")) return walked;
  }
  std::string name = target.filename().native();
  std::string folder = target.parent_path().filename().native();
  if (ascii_equal(name, "HEAD")) return target.parent_path();
  if (ascii_equal(name, "config") && git_config::runs_or_includes(content)) return target.parent_path();
  if (name.ends_with(".pth") && (folder == "site-packages" || folder == "dist-packages")) return target;
  if (name == "sitecustomize.py" || name == "usercustomize.py") return target;
  return std::nullopt;
}

}  // namespace

std::optional<LaterPlace> runs_code_later(const Path& target, std::string_view content) {
  // What a name holding a NUL would reach is not known from its text.
  if (has_nul(target.native())) return LaterPlace{target, target};
  Path literal(normal_text(target.native()));
  if (auto p = by_name(literal, content)) return LaterPlace{literal, *p};
  Resolver r;
  std::string resolved = r.resolve(literal.native());
  if (resolved != literal.native())
    if (auto p = by_name(Path(resolved), content)) return LaterPlace{literal, *p};
  std::vector<std::string> homes = home_forms();
  Table table = resolved_places(homes);
  for (const Resolved& e : table.places) {
    bool hit = e.tree ? under_normal(resolved, e.resolved) : resolved == e.resolved;
    if (hit) return LaterPlace{literal, Path(e.literal)};
  }
  if (auto p = hidden_below(literal.native(), homes)) return LaterPlace{literal, *p};
  std::vector<std::string> real_homes;
  for (const auto& h : homes) real_homes.push_back(r.resolve(h));
  if (auto p = hidden_below(resolved, real_homes)) return LaterPlace{literal, *p};
  Around around = git_directory_around(resolved);
  if (around.git_dir) return LaterPlace{literal, *around.git_dir};
  if (!around.repo.git_dirs.empty())
    if (auto p = repository_place(resolved, around.repo, table.relative_hooks, homes.empty() ? "" : homes[0]))
      return LaterPlace{literal, Path(*p)};
  return std::nullopt;
}

std::optional<LaterPlace> runs_code_later_in(const Workspace& workspace, std::string_view path,
                                             std::string_view content) {
  if (has_nul(path)) return LaterPlace{workspace.root() / std::string(path), workspace.root()};
  auto rel = workspace.relative(Path(std::string(path)));
  if (!rel) return std::nullopt;
  return runs_code_later(workspace.root() / *rel, content);
}

std::string later_detail(const LaterPlace& later) {
  std::string target = tovira::platform::text::lossy_utf8(later.target.native());
  if (later.place == later.target) return target;
  return tovira::platform::text::fill(texts::kLaterDetail,
                                      {target, tovira::platform::text::lossy_utf8(later.place.native())});
}

std::vector<Path> sensitive_write_locations(const std::optional<Path>& workspace) {
  std::vector<Path> out;
  for (const Entry& e : expanded_places(home_forms()))
    if (e.home) out.emplace_back(e.literal);
  if (workspace && workspace->is_absolute()) out.push_back(*workspace / ".git");
  return out;
}

}  // namespace tovira_app_server::agent_tools
