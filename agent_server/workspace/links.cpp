#include "agent_server/workspace/links.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "agent_server/workspace/workspace.hpp"

namespace tovira_app_server::agent_tools {

namespace {

// What one look at the protected places may cost; a place larger or deeper than this is not
// known whole, and a file with several names is then refused.
constexpr std::size_t kMaxEntries = 200000;
constexpr unsigned kMaxDepth = 64;

}  // namespace

bool LinkedFiles::allows(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1 || list_.empty()) return true;
  if (!scanned_) scan();
  if (files_.count({st.st_dev, st.st_ino})) return false;
  return complete_;
}

void LinkedFiles::scan() {
  scanned_ = true;
  budget_ = kMaxEntries;
  // Each place once, and none inside another that is looked at whole.
  std::vector<std::string> places;
  for (const auto& p : list_)
    if (p.is_absolute() && !has_nul(p.native())) places.push_back(normal_text(p.native()));
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  std::vector<std::string> outer;
  for (const auto& p : places)
    if (std::none_of(outer.begin(), outer.end(), [&](const std::string& o) { return under_normal(p, o); }))
      outer.push_back(p);
  for (const auto& p : outer) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // A place that is not there holds nothing; one that cannot be looked at is not known.
      if (errno != ENOENT && errno != ENOTDIR) complete_ = false;
      continue;
    }
    // A link among the places is also there in its resolved form.
    if (S_ISREG(st.st_mode)) files_.insert({st.st_dev, st.st_ino});
    if (!S_ISDIR(st.st_mode)) continue;
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      complete_ = false;
      continue;
    }
    scan_dir(fd, 0);
  }
}

// Takes `dir` and closes it.
void LinkedFiles::scan_dir(int dir, unsigned depth) {
  DIR* stream = ::fdopendir(dir);
  if (!stream) {
    ::close(dir);
    complete_ = false;
    return;
  }
  std::vector<std::string> subdirs;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(stream);
    if (!e) {
      if (errno != 0) complete_ = false;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (budget_ == 0) {
      complete_ = false;
      break;
    }
    --budget_;
    if (e->d_type == DT_DIR) {
      subdirs.emplace_back(name);
      continue;
    }
    // Links, sockets, pipes and devices are not files to read; the rest is looked at.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(::dirfd(stream), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      complete_ = false;
      continue;
    }
    if (S_ISREG(st.st_mode)) files_.insert({st.st_dev, st.st_ino});
    if (S_ISDIR(st.st_mode)) subdirs.emplace_back(name);
  }
  for (const auto& s : subdirs) {
    if (!complete_ && budget_ == 0) break;
    if (depth + 1 >= kMaxDepth) {
      complete_ = false;
      break;
    }
    int fd = ::openat(::dirfd(stream), s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      complete_ = false;
      continue;
    }
    scan_dir(fd, depth + 1);
  }
  ::closedir(stream);
}

}  // namespace tovira_app_server::agent_tools
