// Outside access: absolute paths outside the workspace, served from a workspace rooted
// at the directory that holds them after the same protected-list checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent_server/workspace/texts.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::agent_tools {

using tovira::platform::Result;

namespace {

// True when p lies under at least one entry; an empty list protects nothing.
bool protected_by(const Path& p, const std::vector<Path>& list) {
  for (const Path& e : list)
    if (under(p, e)) return true;
  return false;
}

// Works on the text alone and follows no link. A ".." at the root is dropped, so "/a/../../b"
// becomes "/b".
Path normalise(const Path& p) {
  std::vector<std::string> names;
  for (const auto& c : p.relative_path()) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(s);
  }
  Path out = p.root_path();
  for (auto& n : names) out /= n;
  return out;
}

}  // namespace

// Walks down from the root one component at a time, so a symbolic link anywhere in the path makes
// the open fail. Callers therefore pass a path whose links are already resolved.
Result<Fd> open_canonical_dir(const Path& path) {
  if (!path.has_root_directory()) return std::unexpected(std::string(texts::kDirNotAbsolute));
  if (has_nul(path.native())) return std::unexpected(std::string(texts::kInvalidDir));
  int fd = ::open(path.root_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(texts::kCannotOpenDir));
  Fd cur(fd);
  for (const auto& c : path.relative_path()) {
    std::string s = c.string();
    if (s.empty()) continue;
    if (s == "." || s == "..") return std::unexpected(std::string(texts::kInvalidDir));
    int next = ::openat(cur.get(), s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(std::string(texts::kCannotOpenDir));
    // The child is opened relative to the parent's descriptor before that descriptor is replaced.
    cur = Fd(next);
  }
  return cur;
}

// The workspace gets an empty protected list, and dir must hold no links.
Result<Workspace> Workspace::open_memory_directory(const Path& dir) {
  auto fd = open_canonical_dir(dir);
  if (!fd) return std::unexpected(fd.error());
  return Workspace(dir, {}, std::move(*fd));
}

Result<std::pair<Workspace, Path>> Workspace::external_read(const Path& path, const std::vector<Path>& list) {
  if (!path.is_absolute() || has_nul(path.native())) return std::unexpected(std::string(texts::kBadFilePath));
  Path norm = normalise(path);
  if (protected_by(norm, list)) return std::unexpected(std::string(texts::kProtectedTarget));
  auto canon = canonical_path(norm);
  if (!canon) return std::unexpected(std::string(errno == ENOENT ? texts::kNoSuchFile : texts::kCannotAccessPath));
  // The first check saw only the normalised name; this one catches a link that leads from an
  // unprotected name into a protected place.
  if (protected_by(*canon, list)) return std::unexpected(std::string(texts::kProtectedTarget));
  struct stat st {};
  if (::lstat(canon->c_str(), &st) != 0) return std::unexpected(std::string(texts::kCannotStat));
  // A file is served from its parent folder, a directory from itself: "/srv/x/a.txt" gives a
  // workspace rooted at "/srv/x".
  Path dir;
  if (S_ISREG(st.st_mode))
    dir = canon->parent_path();
  else if (S_ISDIR(st.st_mode))
    dir = *canon;
  else
    return std::unexpected(std::string(texts::kNotFileOrDir));
  auto fd = open_canonical_dir(dir);
  if (!fd) return std::unexpected(fd.error());
  return std::make_pair(Workspace(dir, list, std::move(*fd)), *canon);
}

// The target need not exist yet, nor its folders. The nearest existing ancestor is resolved and
// the missing rest is appended as text. With "/srv" a link to "/data" and no "a" below it,
// "/srv/a/b/new.txt" gives the root "/data" and the target "/data/a/b/new.txt".
Result<std::pair<Workspace, Path>> Workspace::external_target(const Path& path, const std::vector<Path>& list) {
  if (!path.is_absolute() || has_nul(path.native())) return std::unexpected(std::string(texts::kExternalFullPath));
  for (const auto& c : path)
    if (c == "..") return std::unexpected(std::string(texts::kExternalFullPath));
  // A path ending in a slash has no file name and stops here.
  if (!path.has_filename() || path.filename() == ".") return std::unexpected(std::string(texts::kMissingFileName));
  Path parent = path.parent_path();
  Path ancestor = parent;
  for (;;) {
    struct stat st {};
    if (::lstat(ancestor.c_str(), &st) == 0) break;
    // Only a missing name moves the search up; any other error, or a failure at the root itself,
    // ends it.
    if (errno != ENOENT || !ancestor.has_relative_path())
      return std::unexpected(std::string(texts::kCannotOpenTargetDir));
    ancestor = ancestor.parent_path();
  }
  auto canon = canonical_path(ancestor);
  if (!canon) return std::unexpected(std::string(texts::kCannotResolveTargetDir));
  Path target = *canon;
  auto rest = strip_root(parent, ancestor);
  if (rest)
    for (const auto& c : *rest) target /= c;
  target /= path.filename();
  // Both forms count: the path as written and the one with its ancestor's links resolved.
  if (protected_by(path, list) || protected_by(target, list))
    return std::unexpected(std::string(texts::kProtectedTarget));
  auto fd = open_canonical_dir(*canon);
  if (!fd) return std::unexpected(fd.error());
  if (!tovira::platform::text::valid_utf8(target.string())) return std::unexpected(std::string(texts::kNotUtf8Path));
  return std::make_pair(Workspace(*canon, list, std::move(*fd)), target);
}

// planned is a target that external_target returned earlier. Resolving it again must give the same
// path, so a folder since replaced by a link elsewhere is refused. Missing folders created
// meanwhile keep the target equal, but the new workspace is then rooted deeper.
Result<Workspace> Workspace::reopen_external(const Path& planned) const {
  auto again = external_target(planned, protected_);
  if (!again) return std::unexpected(again.error());
  if (again->second != planned) return std::unexpected(std::string(texts::kExternalPathChanged));
  return std::move(again->first);
}

}  // namespace tovira_app_server::agent_tools
