#include "agent_server/workspace/links.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agent_server/workspace/workspace.hpp"

namespace tovira_app_server::agent_tools {

namespace {

// What the places may hold, all together, before the rest of them is not known (and what
// they cost to keep is bounded so); a place larger or deeper than this is not known whole.
constexpr std::size_t kMaxEntries = 200000;
constexpr unsigned kMaxDepth = 64;
// Places kept at most, the least recently used going first; a place no look asked for in
// this many looks is let go.
constexpr std::size_t kMaxPlaces = 1024;
constexpr uint64_t kForgetAfter = 256;
// A folder changed closer to now than this may change again within the same clock tick
// without a new stamp: it is listed again until its stamp has settled.
std::atomic<long long> settle_nanos{2'000'000'000LL};

// File systems that give the files of one file system several device numbers (one per
// subvolume), some of them in no mount table.
constexpr long kBtrfs = 0x9123683E;
constexpr long kBcachefs = 0xca451a4e;
// A union of other file systems, whose files may show the devices of the layers below.
constexpr long kOverlay = 0x794c7630;

struct Key {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    return std::hash<uint64_t>{}(static_cast<uint64_t>(k.ino) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(k.dev));
  }
};

long long nanos(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  long long mtime = 0, ctime = 0;
  bool operator==(const Stamp&) const = default;
  static Stamp of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_mode, nanos(st.st_mtim), nanos(st.st_ctim)};
  }
  bool settled() const {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanos(now) - ctime >= settle_nanos.load();
  }
};

// A part of a place that was not looked at whole. Its files lie on its device, on a device
// mounted below it, or, where its file system has devices of its own below it (subvolumes),
// anywhere on a file system of its kind; `any` where even that cannot be told.
struct Region {
  std::string path;
  dev_t dev = 0;
  long fstype = 0;
  bool any = false;
};

long fstype_of(int fd) {
  struct statfs sf {};
  return ::fstatfs(fd, &sf) == 0 ? static_cast<long>(sf.f_type) : 0;
}

Region region(std::string path, const struct stat& st, long fstype) {
  return {std::move(path), st.st_dev, fstype, fstype == 0 || fstype == kOverlay};
}

// A place that cannot even be looked at (a folder on the way that may not be searched): it
// lies on the device of the nearest folder above it that can be.
Region unreachable(const std::string& path) {
  std::filesystem::path p(path);
  while (p.has_relative_path()) {
    p = p.parent_path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    long type = 0;
    if (fd >= 0) {
      type = fstype_of(fd);
      ::close(fd);
    }
    return region(path, st, type);
  }
  return {path, 0, 0, true};
}

struct Dir {
  Stamp stamp;
  bool trusted = false;
  bool whole = false;  // every entry was looked at
  unsigned depth = 0;
  long fstype = 0;
  uint64_t pass = 0;  // the look that last listed it
  std::vector<Key> files;
  std::vector<std::string> subdirs;
  std::size_t entries = 0;
};

// One protected place: nothing, a file, or a folder with every folder below it.
struct Place {
  enum class Kind { kMissing, kFile, kDir, kUnreachable } kind = Kind::kMissing;
  Key file;
  std::map<std::string, Dir> dirs;  // by path; a folder comes before the folders below it
  std::unordered_map<Key, unsigned, KeyHash> counts;
  std::size_t entries = 0;
  std::vector<Region> regions;
  uint64_t used = 0;
};

struct Cache {
  std::mutex mutex;
  std::map<std::string, Place> places;
  std::size_t entries = 0;  // of every place
  uint64_t clock = 0;
};

Cache& cache() {
  static auto* c = new Cache();
  return *c;
}

class Lister {
 public:
  Lister(Place& place, uint64_t pass, std::size_t& all) : p_(place), pass_(pass), all_(all) {}

  // Brings the place up to date.
  void refresh(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      int err = errno;
      clear();
      p_.kind = err == ENOENT || err == ENOTDIR ? Place::Kind::kMissing : Place::Kind::kUnreachable;
      if (p_.kind == Place::Kind::kUnreachable) p_.regions.push_back(unreachable(path));
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      // A link among the places is also there in its resolved form; sockets, pipes and
      // devices are no files to read.
      clear();
      p_.kind = S_ISREG(st.st_mode) ? Place::Kind::kFile : Place::Kind::kMissing;
      p_.file = {st.st_dev, st.st_ino};
      return;
    }
    if (p_.kind != Place::Kind::kDir) {
      clear();
      p_.kind = Place::Kind::kDir;
    }
    if (!p_.dirs.count(path)) p_.dirs[path] = Dir{};
    bool changed = false;
    for (auto it = p_.dirs.begin(); it != p_.dirs.end();) {
      const std::string name = it->first;
      Dir& d = it->second;
      ++it;
      if (d.pass == pass_) continue;
      struct stat now {};
      bool there = ::lstat(name.c_str(), &now) == 0 && S_ISDIR(now.st_mode);
      if (there && d.trusted && Stamp::of(now) == d.stamp) continue;
      changed = true;
      list(name, d);
      it = p_.dirs.upper_bound(name);
    }
    if (changed) gather();
  }

 private:
  void clear() {
    p_.dirs.clear();
    p_.counts.clear();
    all_ -= p_.entries;
    p_.entries = 0;
    p_.regions.clear();
  }

  void count(const std::vector<Key>& files, int delta) {
    for (const Key& k : files) {
      if (delta > 0) {
        ++p_.counts[k];
      } else if (auto it = p_.counts.find(k); it != p_.counts.end() && --it->second == 0) {
        p_.counts.erase(it);
      }
    }
  }

  // Forgets the folders below `path` (not `path` itself).
  void forget_below(const std::string& path) {
    std::string from = path + '/';
    std::string to = path + char('/' + 1);
    auto first = p_.dirs.lower_bound(from);
    auto last = p_.dirs.lower_bound(to);
    for (auto it = first; it != last; ++it) {
      count(it->second.files, -1);
      p_.entries -= it->second.entries;
      all_ -= it->second.entries;
    }
    p_.dirs.erase(first, last);
  }

  // Lists the folder `path` again, and whole every folder found in it that is new.
  void list(const std::string& path, Dir& d) {
    count(d.files, -1);
    p_.entries -= d.entries;
    all_ -= d.entries;
    std::vector<std::string> before = std::move(d.subdirs);
    d.files.clear();
    d.subdirs.clear();
    d.entries = 0;
    d.whole = false;
    d.pass = pass_;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      forget_below(path);
      // Unreadable, or gone (its folder changed and is listed again next): not known. A
      // folder that may not be read can still be looked at for its device and kind.
      d.stamp = {};
      d.trusted = false;
      int handle = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (handle >= 0) {
        if (::fstat(handle, &st) == 0) {
          d.stamp = Stamp::of(st);
          d.trusted = d.stamp.settled();
          d.fstype = fstype_of(handle);
        }
        ::close(handle);
      }
      return;
    }
    d.stamp = Stamp::of(st);
    d.trusted = d.stamp.settled();
    d.fstype = fstype_of(fd);
    if (d.depth >= kMaxDepth) {
      ::close(fd);
      forget_below(path);
      return;
    }
    read_entries(fd, d);
    p_.entries += d.entries;
    all_ += d.entries;
    count(d.files, +1);
    std::sort(d.subdirs.begin(), d.subdirs.end());
    for (const std::string& gone : before)
      if (!std::binary_search(d.subdirs.begin(), d.subdirs.end(), gone)) {
        forget_below(path + '/' + gone);
        p_.dirs.erase(path + '/' + gone);
      }
    // Copied: listing below may add folders to the map, never this one's entry.
    std::vector<std::string> subdirs = d.subdirs;
    unsigned depth = d.depth;
    long fstype = d.fstype;
    for (const std::string& s : subdirs) {
      std::string child = path + '/' + s;
      auto [it, added] = p_.dirs.try_emplace(child);
      if (!added) continue;
      it->second.depth = depth + 1;
      it->second.fstype = fstype;
      list(child, it->second);
    }
  }

  // Takes `fd` and closes it.
  void read_entries(int fd, Dir& d) {
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
      ::close(fd);
      return;
    }
    bool whole = true;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(stream);
      if (!e) {
        if (errno != 0) whole = false;
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (all_ + d.entries >= kMaxEntries) {
        whole = false;
        break;
      }
      ++d.entries;
      if (e->d_type == DT_DIR) {
        d.subdirs.emplace_back(name);
        continue;
      }
      // Links, sockets, pipes and devices are not files to read; the rest is looked at.
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(::dirfd(stream), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        whole = false;
        continue;
      }
      if (S_ISREG(st.st_mode)) d.files.push_back({st.st_dev, st.st_ino});
      if (S_ISDIR(st.st_mode)) d.subdirs.emplace_back(name);
    }
    ::closedir(stream);
    d.whole = whole;
  }

  // The parts not looked at whole: a folder not listed whole, and each folder it named that
  // could not be listed (which is not whole either).
  void gather() {
    p_.regions.clear();
    for (const auto& [path, d] : p_.dirs) {
      if (d.whole) continue;
      struct stat st {};
      st.st_dev = d.stamp.dev;
      Region r = region(path, st, d.fstype);
      r.any = r.any || d.stamp == Stamp{};
      p_.regions.push_back(std::move(r));
    }
  }

  Place& p_;
  uint64_t pass_;
  std::size_t& all_;
};

struct Mount {
  std::string point;
  dev_t dev = 0;
  std::string type;
};

std::string unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (std::size_t j = 1; j <= 3; ++j) {
        char c = s[i + j];
        if (c < '0' || c > '7') octal = false;
        v = v * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The system's mount table; empty where it cannot be read (and then every region's device
// is all that is known of it, which a mount below it could belie: `complete` says so).
std::vector<Mount> mounts(bool& complete) {
  std::vector<Mount> out;
  std::ifstream in("/proc/self/mountinfo");
  complete = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string_view> f;
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t sp = rest.find(' ');
      f.push_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end()) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(std::string(f[2]).c_str(), "%u:%u", &major, &minor) != 2) continue;
    out.push_back({unescaped(f[4]), makedev(major, minor), std::string(*(dash + 1))});
  }
  return out;
}

// Lets go of the places no look asked for lately (another session's, one no longer in any
// list), and of the least recently used beyond the count kept, so that what they hold
// leaves room for the places in use.
void forget_unused(Cache& c, uint64_t pass) {
  std::vector<std::pair<uint64_t, std::string>> by_use;
  for (const auto& [name, p] : c.places)
    if (p.used != pass) by_use.emplace_back(p.used, name);
  std::sort(by_use.begin(), by_use.end());
  std::size_t keep_unused =
      kMaxPlaces > c.places.size() - by_use.size() ? kMaxPlaces - (c.places.size() - by_use.size()) : 0;
  std::size_t drop = by_use.size() > keep_unused ? by_use.size() - keep_unused : 0;
  for (std::size_t i = 0; i < by_use.size(); ++i) {
    if (i >= drop && by_use[i].first + kForgetAfter >= pass) break;
    auto it = c.places.find(by_use[i].second);
    c.entries -= it->second.entries;
    c.places.erase(it);
  }
}

bool multi_device(long fstype) { return fstype == kBtrfs || fstype == kBcachefs; }
long magic_of(std::string_view type) {
  if (type == "btrfs") return kBtrfs;
  if (type == "bcachefs") return kBcachefs;
  if (type == "overlay") return kOverlay;
  return 1;
}

}  // namespace

void set_link_settle_seconds(int seconds) { settle_nanos.store(static_cast<long long>(seconds) * 1'000'000'000LL); }

struct LinkedFiles::View {
  std::vector<std::string> places;
  // Kept by prepare(): what the places held, judged without the shared cache.
  bool detached = false;
  std::unordered_set<Key, KeyHash> files;
  std::vector<Region> regions;
  std::optional<std::vector<Mount>> mounts;
  bool mounts_complete = true;
};

LinkedFiles::LinkedFiles(const std::vector<std::filesystem::path>& protected_list) : list_(protected_list) {}
LinkedFiles::~LinkedFiles() = default;

bool LinkedFiles::look() {
  if (view_) return true;
  view_ = std::make_unique<View>();
  // Each place once, and none inside another that is looked at whole.
  std::vector<std::string> places;
  for (const auto& p : list_)
    if (p.is_absolute() && !has_nul(p.native())) places.push_back(normal_text(p.native()));
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  for (const auto& p : places)
    if (std::none_of(view_->places.begin(), view_->places.end(),
                     [&](const std::string& o) { return under_normal(p, o); }))
      view_->places.push_back(p);
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  uint64_t pass = ++c.clock;
  for (const std::string& name : view_->places) c.places[name].used = pass;
  forget_unused(c, pass);
  for (const std::string& name : view_->places) Lister(c.places[name], pass, c.entries).refresh(name);
  return true;
}

void LinkedFiles::prepare() {
  if (list_.empty()) return;
  look();
  if (view_->detached) return;
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    for (const std::string& name : view_->places) {
      auto it = c.places.find(name);
      if (it == c.places.end()) continue;
      const Place& p = it->second;
      if (p.kind == Place::Kind::kFile) view_->files.insert(p.file);
      for (const auto& [k, n] : p.counts) view_->files.insert(k);
      view_->regions.insert(view_->regions.end(), p.regions.begin(), p.regions.end());
    }
  }
  if (!view_->regions.empty()) view_->mounts = mounts(view_->mounts_complete);
  view_->detached = true;
}

Linked LinkedFiles::judge(const struct stat& st, int fd) {
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1 || list_.empty()) return Linked::kAllowed;
  look();
  Key key{st.st_dev, st.st_ino};
  std::vector<Region> regions;
  if (view_->detached) {
    if (view_->files.count(key)) return Linked::kProtected;
    regions = view_->regions;
  } else {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    for (const std::string& name : view_->places) {
      auto it = c.places.find(name);
      if (it == c.places.end()) {
        // Let go by another look meanwhile: looked at again.
        it = c.places.try_emplace(name).first;
        it->second.used = ++c.clock;
        Lister(it->second, c.clock, c.entries).refresh(name);
      }
      const Place& p = it->second;
      if ((p.kind == Place::Kind::kFile && p.file == key) || p.counts.count(key)) return Linked::kProtected;
      regions.insert(regions.end(), p.regions.begin(), p.regions.end());
    }
  }
  if (regions.empty()) return Linked::kAllowed;
  if (!view_->mounts) view_->mounts = mounts(view_->mounts_complete);
  long own_type = fd >= 0 ? fstype_of(fd) : 0;
  for (const Region& r : regions) {
    if (r.any || r.dev == st.st_dev || !view_->mounts_complete) return Linked::kUndecided;
    if (multi_device(r.fstype) && (own_type == 0 || own_type == r.fstype)) return Linked::kUndecided;
    for (const Mount& m : *view_->mounts) {
      if (!under_normal(m.point, r.path)) continue;
      long type = magic_of(m.type);
      if (m.dev == st.st_dev || type == kOverlay || (multi_device(type) && (own_type == 0 || own_type == type)))
        return Linked::kUndecided;
    }
  }
  return Linked::kAllowed;
}

}  // namespace tovira_app_server::agent_tools
