#include "agent_server/command_sandbox/mounts.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace tovira_app_server::command_sandbox::mounts {

namespace fs = std::filesystem;

namespace {

// Variables that point a program at a socket of the host: unset when the network is off.
constexpr const char* kSocketVariables[] = {"DISPLAY",
                                            "WAYLAND_DISPLAY",
                                            "DBUS_SESSION_BUS_ADDRESS",
                                            "DBUS_SYSTEM_BUS_ADDRESS",
                                            "AT_SPI_BUS_ADDRESS",
                                            "XDG_RUNTIME_DIR",
                                            "SSH_AUTH_SOCK",
                                            "GPG_AGENT_INFO",
                                            "PULSE_SERVER",
                                            "PIPEWIRE_REMOTE",
                                            "XAUTHORITY",
                                            "TMUX",
                                            "TMUX_PANE",
                                            "STY",
                                            "DOCKER_HOST",
                                            "CONTAINER_HOST"};

// Directories that hold nothing but sockets of the host's sessions and services.
constexpr const char* kSocketDirectories[] = {"/run/user", "/run/dbus", "/var/run/dbus", "/tmp/.X11-unix",
                                              "/tmp/.ICE-unix"};

// Below these, sockets are looked for (to a few levels, within a budget of entries). The
// sandbox's /dev is a fresh one, so the host's /dev/shm is out of sight already.
constexpr const char* kSocketPlaces[] = {"/run", "/var/run", "/tmp"};
constexpr int kSocketDepth = 4;
constexpr std::size_t kSocketBudget = 20000;
constexpr int kLinkDepth = 8;
constexpr int kRepositoryDepth = 4;
constexpr std::size_t kRepositoryBudget = 20000;

struct Plan {
  std::map<Path, bool> masks;   // existing guarded paths; true: hidden, false: read-only
  std::set<Path> locks;         // directories whose own entries must not change
  std::set<Path> placeholders;  // missing ".git" directories, kept empty and read-only
};

std::optional<struct stat> lstat_of(const Path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The placeholders of this process that stand now, by path, with the directory made: held
// by every sandbox that names it, and taken again by a sandbox planned while the last holder
// lets go, before the directory is removed.
struct Standing {
  std::weak_ptr<const Placeholder> held;
  dev_t dev = 0;
  ino_t ino = 0;
};
struct Placeholders {
  std::mutex mutex;
  std::map<Path, Standing> standing;
};
Placeholders& placeholders() {
  static auto* all = new Placeholders;  // outlives every sandbox, whatever ends first
  return *all;
}

bool same(const struct stat& st, dev_t dev, ino_t ino) {
  return S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

// Whether the directory at `p` is a placeholder this process made and has not removed.
bool ours(const Path& p, const struct stat& st) {
  auto& all = placeholders();
  std::lock_guard lock(all.mutex);
  auto it = all.standing.find(p);
  return it != all.standing.end() && same(st, it->second.dev, it->second.ino);
}

// The placeholder as held: the last holder removes it, unless it was taken again meanwhile.
HeldPlaceholder held_placeholder(Placeholder made) {
  return HeldPlaceholder(new Placeholder(std::move(made)), [](const Placeholder* p) {
    {
      auto& all = placeholders();
      std::lock_guard lock(all.mutex);
      auto it = all.standing.find(p->path);
      if (it != all.standing.end() && it->second.dev == p->dev && it->second.ino == p->ino &&
          it->second.held.expired()) {
        all.standing.erase(it);
        auto st = lstat_of(p->path);
        // rmdir refuses a directory that is no longer empty, so what anyone put there stays.
        if (st && same(*st, p->dev, p->ino)) ::rmdir(p->path.c_str());
      }
    }
    delete p;
  });
}

// The placeholder at `p` for one more sandbox: the one standing, or one made now. None
// where a directory not made by this process stands there or none can be made; whether a
// mount point stands there at all is the second.
std::pair<HeldPlaceholder, bool> take_placeholder(const Path& p) {
  auto& all = placeholders();
  std::lock_guard lock(all.mutex);
  if (auto it = all.standing.find(p); it != all.standing.end()) {
    auto st = lstat_of(p);
    if (st && same(*st, it->second.dev, it->second.ino)) {
      auto held = it->second.held.lock();
      if (!held) {
        held = held_placeholder(Placeholder{p, it->second.dev, it->second.ino});
        it->second.held = held;
      }
      return {held, true};
    }
    all.standing.erase(it);  // removed or replaced by someone else
  }
  // Made here, not by bubblewrap: where even the server cannot make it, the command, with
  // fewer rights, cannot either, and the sandbox still starts. Made by us, it goes again
  // when the sandboxes do, so a folder that is no repository keeps no ".git" of ours.
  bool fresh = ::mkdir(p.c_str(), 0755) == 0;
  if (!fresh && errno != EEXIST) return {nullptr, false};
  auto st = lstat_of(p);
  if (!st || !S_ISDIR(st->st_mode)) return {nullptr, false};
  if (!fresh) return {nullptr, true};
  auto held = held_placeholder(Placeholder{p, st->st_dev, st->st_ino});
  all.standing[p] = Standing{held, st->st_dev, st->st_ino};
  return {held, true};
}

Path normal(const Path& p) {
  Path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// Follows the guarded path from the root. An existing path is masked; where a component is
// missing, a link or not a directory, the directory holding it is locked so the command can
// neither create nor replace it (a link is also followed to what it names). A missing ".git"
// becomes an empty read-only placeholder instead, so the workspace itself stays writable.
void walk(Plan& plan, const Path& path, bool hide, int depth) {
  if (!path.is_absolute() || depth > kLinkDepth) return;
  Path p = normal(path);
  Path q = p.root_path();
  Path rel = p.relative_path();
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    if (it->empty()) continue;
    Path parent = q;
    q /= *it;
    bool last = std::next(it) == rel.end();
    auto st = lstat_of(q);
    // A placeholder another sandbox of this process stands there for the moment: it is as
    // missing, and shared, for it goes once that sandbox does.
    if (st && last && q.filename() == ".git" && ours(q, *st)) {
      plan.placeholders.insert(q);
      return;
    }
    if (!st) {
      if (errno != ENOENT) return;
      if (last && q.filename() == ".git")
        plan.placeholders.insert(q);
      else
        plan.locks.insert(parent);
      return;
    }
    if (S_ISLNK(st->st_mode)) {
      plan.locks.insert(parent);
      std::error_code ec;
      Path target = fs::read_symlink(q, ec);
      if (ec) return;
      if (target.is_relative()) target = parent / target;
      for (auto rest = std::next(it); rest != rel.end(); ++rest) target /= *rest;
      walk(plan, target, hide, depth + 1);
      return;
    }
    if (last) {
      auto [pos, fresh] = plan.masks.emplace(q, hide);
      if (!fresh) pos->second = pos->second || hide;
      return;
    }
    if (!S_ISDIR(st->st_mode)) {
      plan.locks.insert(parent);
      return;
    }
  }
}

bool under_any(const Path& p, const std::vector<Path>& bases) {
  return std::any_of(bases.begin(), bases.end(), [&](const Path& b) { return under(p, b); });
}

void add(std::vector<std::string>& a, std::initializer_list<std::string> items) { a.insert(a.end(), items); }

// The entries of a directory with their types as the directory itself reports them, so a
// search of thousands of entries costs one read per directory rather than a stat per entry
// (a stat only where the file system leaves the type out). Unreadable directories are empty.
enum class Kind { Directory, Socket, Other };

template <class F>
void for_each_entry(const std::string& dir, F&& f) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::string base = dir.ends_with('/') ? dir : dir + '/';
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string p = base;
    p += name;
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN)
      if (auto st = lstat_of(p)) t = S_ISDIR(st->st_mode) ? DT_DIR : S_ISSOCK(st->st_mode) ? DT_SOCK : DT_REG;
    if (!f(std::move(p), t == DT_DIR ? Kind::Directory : t == DT_SOCK ? Kind::Socket : Kind::Other)) break;
  }
  ::closedir(d);
}

// `under` for paths already in normal form, compared as text: the search asks it of every
// directory it meets.
bool inside_any(const std::string& p, const std::vector<std::string>& bases) {
  return std::any_of(bases.begin(), bases.end(), [&](const std::string& b) {
    return b == "/" || (p.starts_with(b) && (p.size() == b.size() || p[b.size()] == '/'));
  });
}

// Breadth first, so that a crowded tree spends its budget on the deepest levels, where a
// host's sockets are least likely to be, rather than on the first branch it happens to read.
void find_sockets(const Path& root, std::size_t& budget, const std::vector<Path>& skip, std::set<Path>& out) {
  std::vector<std::string> skipped;
  for (const auto& s : skip) {
    std::string t = normal(s).string();
    while (t.size() > 1 && t.ends_with('/')) t.pop_back();
    skipped.push_back(std::move(t));
  }
  std::vector<std::string> level{normal(root).string()};
  for (int depth = 1; depth <= kSocketDepth && !level.empty(); ++depth) {
    std::vector<std::string> next;
    for (const auto& dir : level) {
      for_each_entry(dir, [&](std::string&& p, Kind kind) {
        if (budget == 0) return false;
        --budget;
        if (kind == Kind::Socket)
          out.insert(Path(std::move(p)));
        else if (kind == Kind::Directory && !inside_any(p, skipped))
          next.push_back(std::move(p));
        return true;
      });
      if (budget == 0) return;
    }
    level = std::move(next);
  }
}

std::optional<Path> canonical_dir(const Path& p) {
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec || !fs::is_directory(c, ec)) return std::nullopt;
  return c;
}

void find_repositories(const std::string& dir, int depth, std::size_t& budget, std::vector<Path>& out) {
  if (depth > kRepositoryDepth || budget == 0) return;
  for_each_entry(dir, [&](std::string&& p, Kind kind) {
    if (budget == 0) return false;
    --budget;
    if (p.ends_with("/.git"))
      out.emplace_back(std::move(p));
    else if (kind == Kind::Directory)
      find_repositories(p, depth + 1, budget, out);
    return true;
  });
}

}  // namespace

std::vector<Path> nested_repositories(const Path& workspace) {
  std::vector<Path> out;
  std::size_t budget = kRepositoryBudget;
  if (workspace.is_absolute()) find_repositories(workspace.string(), 1, budget, out);
  return out;
}

bool under(const Path& path, const Path& base) {
  Path p = normal(path), b = normal(base);
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi)
    if (pi == p.end() || *pi != *bi) return false;
  return true;
}

namespace {

// The arguments that keep a sandbox without the network from the host's sockets too.
void cover_sockets(std::vector<std::string>& a, const Layout& layout, const std::vector<Path>& hidden_dirs,
                   std::vector<Path>* sockets_out) {
  // No socket of the host either: the session bus, the display, agents and services are
  // out of reach just as the network is. Abstract sockets stay behind with the network
  // namespace; the directories of session sockets are emptied and other sockets found
  // near the usual places are covered one by one.
  std::set<Path> dirs;
  std::vector<Path> candidates(std::begin(kSocketDirectories), std::end(kSocketDirectories));
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) candidates.emplace_back(x);
  for (const auto& t : layout.socket_places) {
    candidates.push_back(t / ".X11-unix");
    candidates.push_back(t / ".ICE-unix");
  }
  for (const auto& c : candidates) {
    auto d = canonical_dir(c);
    if (!d || under_any(*d, hidden_dirs)) continue;
    // A writable root inside stays reachable; its sockets are covered below.
    bool holds_root =
        std::any_of(layout.dir_roots.begin(), layout.dir_roots.end(), [&](const Path& r) { return under(r, *d); });
    if (!holds_root) dirs.insert(*d);
  }
  // Outermost first, and nothing inside an emptied directory: it has no room left for a
  // mount point (the runtime directory of the user lies inside /run/user).
  std::vector<Path> emptied;
  for (const auto& d : dirs) {
    if (under_any(d, emptied)) continue;
    emptied.push_back(d);
    add(a, {"--tmpfs", d.string(), "--remount-ro", d.string()});
  }
  std::vector<Path> skip = emptied;
  skip.insert(skip.end(), hidden_dirs.begin(), hidden_dirs.end());
  // The command's own places (its writable roots, its temporary directory, its home) are
  // where its programs look for sockets: each is searched first, with a budget of its own,
  // so that a crowded /tmp cannot use up the search before they are reached. The usual
  // places of the host then share one budget and skip what was searched already.
  std::set<Path> own;
  for (const auto& t : layout.socket_places)
    if (auto d = canonical_dir(t)) own.insert(*d);
  for (const auto& r : layout.dir_roots) own.insert(r);
  std::set<Path> sockets;
  for (const auto& p : own) {
    std::size_t budget = kSocketBudget;
    if (!under_any(p, skip)) find_sockets(p, budget, skip, sockets);
  }
  std::vector<Path> searched = skip;
  searched.insert(searched.end(), own.begin(), own.end());
  std::set<Path> places;
  for (const char* p : kSocketPlaces)
    if (auto d = canonical_dir(p)) places.insert(*d);
  std::size_t budget = kSocketBudget;
  for (const auto& p : places)
    if (!under_any(p, searched)) find_sockets(p, budget, searched, sockets);
  if (sockets_out)
    sockets_out->assign(sockets.begin(), sockets.end());
  else
    for (const auto& s : sockets) add(a, {"--ro-bind", "/dev/null", s.string()});
  for (const char* v : kSocketVariables) add(a, {"--unsetenv", v});
}

}  // namespace

std::vector<std::string> arguments(const Layout& layout, std::vector<Path>* sockets_out,
                                   std::vector<HeldPlaceholder>* held) {
  std::vector<std::string> a;
  for (const auto& r : layout.dir_roots) add(a, {"--bind", r.string(), r.string()});
  for (const auto& r : layout.file_roots) add(a, {"--bind", r.string(), r.string()});

  Plan plan;
  for (const auto& p : layout.hidden) walk(plan, p, true, 0);
  for (const auto& p : layout.read_only) walk(plan, p, false, 0);

  // The masks, outermost first; nothing inside a hidden directory needs (or has room for)
  // one of its own.
  std::vector<Path> hidden_dirs, masked;
  std::vector<std::string> mask_args;
  for (const auto& [p, hide] : plan.masks) {
    if (under_any(p, hidden_dirs)) continue;
    auto st = lstat_of(p);
    if (!st) continue;
    bool dir = S_ISDIR(st->st_mode);
    masked.push_back(p);
    if (hide && dir) {
      hidden_dirs.push_back(p);
      add(mask_args, {"--tmpfs", p.string(), "--remount-ro", p.string()});
    } else if (hide) {
      add(mask_args, {"--ro-bind", "/dev/null", p.string()});
    } else {
      add(mask_args, {"--ro-bind", p.string(), p.string()});
    }
  }
  auto writable = [&](const Path& d) { return under_any(d, layout.dir_roots) && !under_any(d, masked); };

  // Locked directories: read-only themselves, their existing directories and files bound
  // writable again, so only creating, removing or renaming their own entries is refused.
  std::vector<Path> locked;
  for (const auto& d : plan.locks) {
    if (!writable(d)) continue;
    auto st = lstat_of(d);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    locked.push_back(d);
    add(a, {"--ro-bind", d.string(), d.string()});
    std::error_code ec;
    std::vector<Path> children;
    for (fs::directory_iterator it(d, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto cst = lstat_of(it->path());
      if (cst && (S_ISDIR(cst->st_mode) || S_ISREG(cst->st_mode))) children.push_back(it->path());
    }
    std::sort(children.begin(), children.end());
    for (const auto& c : children) add(a, {"--bind", c.string(), c.string()});
  }
  a.insert(a.end(), mask_args.begin(), mask_args.end());
  for (const auto& p : plan.placeholders) {
    Path parent = p.parent_path();
    if (!writable(parent) || std::find(locked.begin(), locked.end(), parent) != locked.end()) continue;
    auto [placeholder, stands] = take_placeholder(p);
    if (!stands) continue;
    if (placeholder && held) held->push_back(std::move(placeholder));
    add(a, {"--tmpfs", p.string(), "--remount-ro", p.string()});
  }

  if (!layout.network) cover_sockets(a, layout, hidden_dirs, sockets_out);
  return a;
}

}  // namespace tovira_app_server::command_sandbox::mounts
