// The page's skill list and its changes: switching a skill off and on, and deleting the
// skills of the application's own folders. A change holds the store's mutation lock from
// reading the disabled set to the final listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent_server/workspace/workspace.hpp"
#include "agent_server/skills/skills.hpp"
#include "agent_server/skills/texts.hpp"
#include "platform/crypto/crypto.hpp"

namespace tovira_app_server::skills {

namespace json = tovira::platform::json;
using tovira::platform::Result;
using tovira::platform::fs::Fd;

namespace {

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

Json listed(const std::vector<Skill>& skills) {
  Json out = Json::array();
  for (const Skill& s : skills) out.push_back(s.to_json());
  return out;
}

// Deletes `name` and everything below it inside the directory `parent`, never following a link.
bool remove_tree(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link or a plain file fails to open as a directory and is unlinked itself, its target
  // untouched. A real directory that can't be opened also lands here, where unlinking without
  // AT_REMOVEDIR fails and the result is false.
  if (fd < 0) return ::unlinkat(parent, name.c_str(), 0) == 0;
  Fd dir(fd);
  // closedir closes the descriptor it was given, so the stream gets a duplicate and dir stays open
  // for the calls below.
  DIR* d = ::fdopendir(::dup(dir.get()));
  if (!d) return false;
  // The names are collected before anything is deleted, so that the deletions don't disturb the
  // running directory read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& n : names) {
    struct stat st {};
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      if (!remove_tree(dir.get(), n)) return false;
    } else if (::unlinkat(dir.get(), n.c_str(), 0) != 0) {
      return false;
    }
  }
  // The directory must be empty by now. A failure further down returns earlier and leaves whatever
  // was not yet deleted in place.
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// Writes a temporary file in the same directory and renames it over the old one. A reader such as
// list, which takes no lock, therefore sees either the old set or the new one, never half a file.
Result<void> save(const Path& data_dir, const DisabledSet& set) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec || !std::filesystem::is_directory(data_dir)) return fail(texts::kCannotCreateSettingsDir);
  std::string temp = ".tmp" + tovira::platform::crypto::uuid_v4_simple().substr(0, 6);
  Path temp_path = data_dir / temp;
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(texts::kCannotCreateDisabledFile);
  Fd file(fd);
  Json array = Json::array();
  for (const Path& p : set) array.push_back(p.string());
  std::string body = array.empty() ? "[]\n" : array.dump(2) + "\n";
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < body.size()) {
    ssize_t w = ::write(file.get(), body.data() + done, body.size() - done);
    // An interrupted write is repeated, and a short one goes on from done.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(w);
  }
  // The data is flushed and the close checked before the rename, so the real name never moves to
  // content that failed to reach the disk. The first failure skips the remaining steps and the
  // temporary file is removed.
  ok = ok && ::fsync(file.get()) == 0 && file.close_checked() == 0;
  ok = ok && ::rename(temp_path.c_str(), (data_dir / "skills-disabled.json").c_str()) == 0;
  if (!ok) {
    ::unlink(temp_path.c_str());
    return fail(texts::kCannotSaveDisabledFile);
  }
  return {};
}

}  // namespace

Result<Json> Store::list(const std::optional<std::string>& workspace) const {
  auto set = disabled();
  if (!set) return std::unexpected(set.error());
  return listed(discover(workspace, *set));
}

Result<Json> Store::mutate(const std::optional<std::string>& workspace, std::string_view id, Change change) const {
  std::lock_guard lock(*mutation_);
  auto set = disabled();
  if (!set) return std::unexpected(set.error());
  auto found = discover(workspace, *set);
  const Skill* skill = nullptr;
  for (const Skill& s : found)
    if (s.id == id) {
      skill = &s;
      break;
    }
  // An unknown id, such as that of a skill already deleted, is no error: nothing is saved and the
  // current list is returned.
  if (!skill) return listed(found);
  switch (change) {
    case Change::Disable: set->insert(skill->dir); break;
    case Change::Enable: {
      struct stat st {};
      // stat misses a marker that is a dangling link, while lstat finds the link itself.
      if (::stat((skill->canonical / ".disabled").c_str(), &st) == 0 ||
          ::lstat((skill->canonical / ".disabled").c_str(), &st) == 0) {
        // A marker under a read-only source can't be cleared from here, so the change is refused
        // before the set is touched.
        if (!skill->writable) return fail(texts::kDisabledBySource);
        auto dir = agent_tools::open_canonical_dir(skill->canonical);
        if (!dir) return std::unexpected(dir.error());
        if (::unlinkat(dir->get(), ".disabled", 0) != 0) return fail(texts::kCannotClearMarker);
      }
      // Discovery treats a skill as disabled if either form of its path is in the set, so both
      // have to go.
      set->erase(skill->dir);
      set->erase(skill->canonical);
      break;
    }
    case Change::Remove: {
      if (!skill->writable) return fail(texts::kRemoveAtSource);
      // The parent is opened and the folder removed by name inside it. For the root directory
      // parent_path returns the path itself, which the next check refuses.
      Path parent = skill->canonical.parent_path();
      if (parent.empty() || parent == skill->canonical) return fail(texts::kInvalidSkillDir);
      auto dir = agent_tools::open_canonical_dir(parent);
      if (!dir) return std::unexpected(dir.error());
      Path last = skill->dir.filename();
      if (last.empty()) return fail(texts::kInvalidSkillDirName);
      if (!remove_tree(dir->get(), last.string())) return fail(texts::kCannotRemoveDir);
      // Without this, a skill put in the same place later would start out disabled.
      set->erase(skill->dir);
      set->erase(skill->canonical);
      break;
    }
  }
  if (auto saved = save(data_dir_, *set); !saved) return std::unexpected(saved.error());
  std::error_code ec;
  // disabled() merges this older list into the set, so its entries are already in the file just
  // saved. Left in place, it would switch an enabled skill off again; removed before the save, it
  // would lose entries if the save failed.
  std::filesystem::remove(data_dir_ / "skills" / ".disabled-external.json", ec);
  auto after = disabled();
  if (!after) return std::unexpected(after.error());
  return listed(discover(workspace, *after));
}

}  // namespace tovira_app_server::skills
