/*
 * Writes, replaces, deletes and snapshots files below a workspace root so that a name shows either
 * its old content or the complete new one. A path is checked by the workspace, split into folder
 * and name, and the folder is reached by a walk that follows no links; everything after that works
 * on the folder's descriptor. New content goes to a temporary file, is synced, and is published
 * under its name as the last step. Replacement also compares the target with the content the
 * caller expects, both before writing and just before publishing.
 */
#include "agent_server/workspace/write.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "agent_server/workspace/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::agent_tools::write {

namespace ptext = tovira::platform::text;
namespace pfs = tovira::platform::fs;
using tovira::platform::Result;

namespace {

template <typename T = void>
Result<T> fail(const char* text) {
  return std::unexpected(std::string(text));
}

enum class Create { Never, Yes };

// The temporary's name and the sweep in replace_bytes are both built from these two, so they have
// to change together.
constexpr const char* kWritePrefix = ".tovira-write-";
constexpr const char* kTempSuffix = ".tmp";

// Walks the parent components below the root without following links. With `missing` set,
// a missing component ends the walk successfully and `*missing` becomes true.
Result<Fd> parent_walk(const Workspace& w, const Path& parent, Create create, const Probe* probe, bool* missing,
                       const char* missing_text) {
  // A duplicate is walked, so the workspace keeps its own descriptor. For a file directly in the
  // root the loop does nothing and the duplicate itself is returned.
  int d = ::fcntl(w.dir(), F_DUPFD_CLOEXEC, 0);
  if (d < 0) return fail<Fd>(texts::kCannotOpenWorkspace);
  Fd cur(d);
  for (const auto& c : parent) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (has_nul(s)) return fail<Fd>(texts::kParentLink);
    int next = ::openat(cur.get(), s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (create == Create::Yes) {
        // Asked before each folder is made. Folders created before an interruption stay.
        if (probe && *probe && (*probe)()) return fail<Fd>(texts::kInterrupted);
        // EEXIST means someone else made the name since the open failed. That is accepted, and the
        // open below decides whether it is a real folder and not a link.
        if (::mkdirat(cur.get(), s.c_str(), 0777) != 0 && errno != EEXIST) return fail<Fd>(texts::kCannotCreateParent);
        next = ::openat(cur.get(), s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail<Fd>(texts::kCannotOpenNewParent);
      } else {
        if (missing) {
          *missing = true;
          // What comes back here is the deepest folder that exists, not the requested parent, so a
          // caller has to look at `missing` before using it.
          return cur;
        }
        return fail<Fd>(missing_text);
      }
    } else if (next < 0) {
      // Every failure other than absence gets this one text, a lack of permission as well as a
      // link or a plain file in the way.
      return fail<Fd>(texts::kParentLink);
    }
    cur = Fd(next);
  }
  return cur;
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  // write may accept fewer bytes than asked: of 10 bytes it may take 4, and the next call then
  // starts at offset 4 with 6 left. A call interrupted by a signal is repeated from the same
  // offset.
  while (done < bytes.size()) {
    ssize_t r = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Publishes a new file without ever replacing one: a hard link, or where the file system
// has none, a rename that refuses an existing name.
bool publish_new(int dir, const std::string& temp, const std::string& name) {
  // linkat fails with EEXIST if the name is taken, and that ends the attempt below, since only
  // errors saying that a link cannot be made lead on to the rename. After a successful link the
  // file has two names, and the caller removes the temporary one.
  if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) == 0) return true;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return false;
  return ::syscall(SYS_renameat2, dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

// "./a//b.txt" gives "a" and "b.txt", and "a/b/" gives "a" and "b", as empty components are
// dropped. ".." would be kept as a name, so the path must first pass relative or write_relative.
Result<std::pair<Path, std::string>> path_parts(const Path& rel) {
  Path parent;
  std::string name;
  std::vector<std::string> names;
  for (const auto& c : rel) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (has_nul(s)) return fail<std::pair<Path, std::string>>(texts::kNeedFilePath);
    names.push_back(s);
  }
  if (names.empty()) return fail<std::pair<Path, std::string>>(texts::kNeedFilePath);
  name = names.back();
  names.pop_back();
  for (auto& n : names) parent /= n;
  return std::make_pair(parent, name);
}

Result<std::optional<Snapshot>> snapshot_at(const Workspace& w, int dir, const std::string& name, std::size_t limit) {
  // There is no separate flag for office files: a limit above the text cap is what selects their
  // wording.
  bool office = limit > kMaxBytes;
  // A name that is not there has no snapshot; the rest is said in the writers' words.
  static constexpr OpenWords kWords{nullptr,
                                    texts::kNameTooLong,
                                    texts::kCannotStatOriginal,
                                    texts::kTargetIsDir,
                                    texts::kOriginalNotRegular,
                                    texts::kCannotReadOriginal,
                                    texts::kProtectedTarget,
                                    texts::kUndecidedLink};
  auto opened = open_for_reading(dir, name, w.protected_list());
  // Absence is a successful, empty result. It must be handled before the words are looked up,
  // because kWords has a null text for it, and building a string from null is undefined.
  if (!opened && opened.error() == Unopened::kMissing) return std::optional<Snapshot>();
  if (!opened) return fail<std::optional<Snapshot>>(kWords.of(opened.error()));
  int fd = opened->fd.get();
  const struct stat& st = opened->meta;
  if (static_cast<uint64_t>(st.st_size) > limit)
    return fail<std::optional<Snapshot>>(office ? texts::kOfficeOriginalTooLarge : texts::kOriginalTooLarge);
  // Room for the size just seen and one byte more, grown while a file that grew is read, up
  // to one byte past the cap: a small file no longer costs a buffer of the cap's size.
  std::string buf(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  // One byte past the limit is enough to tell a file that fits from one that grew. With limit 100,
  // a 100-byte file ends at got = 100 and passes, while one that has grown to 150 stops at got =
  // 101 and is refused below.
  while (got < limit + 1) {
    // The buffer grows whenever it is full, so read is never asked for 0 bytes, whose return of 0
    // would look like the end of the file. A 10-byte file starts with 11 bytes, then 22, and never
    // gets more than limit + 1.
    if (got == buf.size()) buf.resize(std::min(buf.size() * 2, limit + 1));
    ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail<std::optional<Snapshot>>(texts::kCannotReadOriginal);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got > limit) return fail<std::optional<Snapshot>>(office ? texts::kOfficeOriginalGrew : texts::kOriginalGrew);
  buf.resize(got);
  // Only the permission bits are kept; set-id and sticky bits are dropped.
  return std::optional<Snapshot>(Snapshot{std::move(buf), static_cast<uint32_t>(st.st_mode & 0777)});
}

// A text of exactly kMaxBytes passes. UTF-8 is not checked here; snapshot does that itself for
// what it reads.
Result<void> validate_text(std::string_view text) {
  if (text.size() > kMaxBytes || text.find('\0') != std::string_view::npos) return fail(texts::kBadText);
  return {};
}

// `expected` and `content` choose the operation. Content without an expectation creates a file,
// both together replace one, and an expectation without content deletes it. An absent `expected`
// is a demand too: the name must not exist.
Result<void> replace_bytes(const Workspace& w, std::string_view path, const std::optional<std::string>& expected,
                           const std::optional<std::string>& content, uint32_t mode, const Probe& cancelled,
                           std::size_t limit) {
  if (cancelled && cancelled()) return fail(texts::kInterrupted);
  auto rel = w.write_relative(Path(std::string(path)));
  if (!rel) return std::unexpected(rel.error());
  auto parts = path_parts(*rel);
  if (!parts) return std::unexpected(parts.error());
  const auto& [parent, name] = *parts;
  // Folders are created only for a new file. Where a file was expected, a missing folder means the
  // file is gone, and the walk reports it as changed meanwhile.
  Create create = content && !expected ? Create::Yes : Create::Never;
  auto dir = parent_walk(w, parent, create, &cancelled, nullptr, texts::kChangedMeanwhile);
  if (!dir) return std::unexpected(dir.error());
  auto first = snapshot_at(w, dir->get(), name, limit);
  if (!first) return std::unexpected(first.error());
  // The first test rejects any difference in presence, so the byte comparison runs only when both
  // sides have a value.
  if (first->has_value() != expected.has_value() || (expected && (*first)->bytes != *expected))
    return fail(texts::kChangedMeanwhile);
  // Replacing or deleting a name needs write permission on the folder, not on the file, so the
  // system would not stop it. Mode 0444 has none of the 0222 bits and is refused; 0644 leaves 0200
  // and passes.
  if (*first && ((*first)->mode & 0222) == 0) return fail(texts::kReadOnly);
  if (!content) {
    if (cancelled && cancelled()) return fail(texts::kInterrupted);
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return fail(texts::kCannotUndoCreate);
    return {};
  }
  if (content->size() > limit) return fail(limit > kMaxBytes ? texts::kOfficeContentTooLarge : texts::kContentTooLarge);
  bool present = first->has_value();
  std::string temp = kWritePrefix + tovira::platform::crypto::uuid_v4_simple() + kTempSuffix;
  // A replacement starts private to the owner, so its content is not readable by others while it
  // is written, even if the target's mode is a narrow one. The final mode is set once the content
  // is complete.
  mode_t create_mode = present ? 0600 : (mode & 0777);
  // The content goes into an unnamed file, so a process killed while writing leaves nothing
  // behind. A new file is linked straight to its name; an existing one is renamed over
  // through the temporary name, which only a helper that finishes even when this process is
  // killed ever holds. Without unnamed files the named temporary is used from the start.
  // What a writer killed before that (or a helper killed with it) left is swept here.
  pfs::sweep_leftovers(dir->get(), kWritePrefix, 32, kTempSuffix);
  int tfd = pfs::open_unnamed(dir->get(), create_mode);
  bool anonymous = tfd >= 0;
  if (!anonymous)
    tfd = ::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
  if (tfd < 0) return fail(texts::kCannotCreateTemp);
  Fd t(tfd);
  // Unmarked (a file system without locks), a sweep may take the temporary; the publication
  // then fails and says so.
  if (!anonymous) tovira::platform::discard(pfs::mark_writer(t.get()));
  // A lambda, so that every early return inside still reaches the removal of the named temporary
  // below.
  auto step = [&]() -> Result<void> {
    if (!write_all(t.get(), *content)) return fail(texts::kCannotWriteTemp);
    // fchmod is not subject to the umask, so a replaced file gets exactly `mode`. A new file skips
    // this and has the mode it was created with.
    if (present && ::fchmod(t.get(), mode & 0777) != 0) return fail(texts::kCannotKeepMode);
    // Synced before it is published; otherwise a crash could leave the final name pointing at
    // content that never reached the disk.
    if (::fsync(t.get()) != 0) return fail(texts::kCannotSyncTemp);
    // The last point where a cancellation counts. From here on the publication is carried through.
    if (cancelled && cancelled()) return fail(texts::kInterrupted);
    // Catches a change made while the content was being written and synced. A file that appeared
    // or vanished counts as well, since an empty snapshot differs from a filled one.
    auto second = snapshot_at(w, dir->get(), name, limit);
    if (!second) return std::unexpected(second.error());
    if (*second != *first) return fail(texts::kChangedMeanwhile);
    if (anonymous) {
      if (!present)
        return pfs::link_unnamed(t.get(), dir->get(), name) == 0 ? Result<void>() : fail(texts::kCannotLinkNew);
      // A value returned here is a failure and none is success; `naming` picks which of the two
      // steps is reported.
      if (auto failed = pfs::replace_with_unnamed(t.get(), dir->get(), temp, name))
        return fail(failed->naming ? texts::kCannotCreateTemp : texts::kCannotReplace);
      return {};
    }
    if (!present) {
      // If a file takes the name after the second look, this fails and does not overwrite it. The
      // rename in the other branch replaces the old file in one step, so no reader finds the name
      // absent.
      if (!publish_new(dir->get(), temp, name)) return fail(texts::kCannotLinkNew);
    } else if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) {
      return fail(texts::kCannotReplace);
    }
    return {};
  };
  auto outcome = step();
  // After a link this removes the extra name, and after a failure the unfinished file. After a
  // rename the name is already gone, so the result is ignored.
  if (!anonymous) ::unlinkat(dir->get(), temp.c_str(), 0);
  return outcome;
}

Result<void> replace(const Workspace& w, std::string_view path, const std::optional<std::string>& expected,
                     const std::optional<std::string>& content, uint32_t mode, const Probe& cancelled) {
  // A deletion has no content and skips the text check.
  if (content)
    if (auto ok = validate_text(*content); !ok) return ok;
  return replace_bytes(w, path, expected, content, mode, cancelled);
}

// Only ever creates: if the name exists, publishing fails and the existing file stays as it is.
// Missing folders are made on the way, and they remain if a later step fails.
Result<std::string> save_binary_output(const Workspace& w, std::string_view path, std::string_view bytes,
                                       const Probe& cancelled) {
  if (cancelled && cancelled()) return fail<std::string>(texts::kInterrupted);
  auto rel = w.write_relative(Path(std::string(path)));
  if (!rel) return std::unexpected(rel.error());
  auto parts = path_parts(*rel);
  if (!parts) return std::unexpected(parts.error());
  const auto& [parent, name] = *parts;
  auto dir = parent_walk(w, parent, Create::Yes, &cancelled, nullptr, texts::kParentLink);
  if (!dir) return std::unexpected(dir.error());
  std::string temp = ".tovira-output-" + tovira::platform::crypto::uuid_v4_simple() + kTempSuffix;
  // An unnamed file linked straight to its name: nothing is left behind by a writer killed
  // at any point. Without unnamed files the named temporary is used.
  int tfd = pfs::open_unnamed(dir->get(), 0644);
  bool anonymous = tfd >= 0;
  if (!anonymous) tfd = ::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (tfd < 0) return fail<std::string>(texts::kCannotCreateMediaTemp);
  Fd t(tfd);
  auto step = [&]() -> Result<void> {
    if (!write_all(t.get(), bytes) || ::fsync(t.get()) != 0) return fail(texts::kCannotSaveMedia);
    if (cancelled && cancelled()) return fail(texts::kInterrupted);
    if (anonymous)
      return pfs::link_unnamed(t.get(), dir->get(), name) == 0 ? Result<void>() : fail(texts::kCannotWriteMedia);
    if (!publish_new(dir->get(), temp, name)) return fail(texts::kCannotWriteMedia);
    return {};
  };
  auto outcome = step();
  if (!anonymous) ::unlinkat(dir->get(), temp.c_str(), 0);
  if (!outcome) return std::unexpected(outcome.error());
  // The returned text is for display or JSON: if the name holds invalid UTF-8, it differs from the
  // name on disk.
  return ptext::lossy_utf8(rel->string());
}

Result<std::string> save_generated_media(const Workspace& w, std::string_view prefix, std::string_view extension,
                                         std::string_view bytes, const Probe& cancelled) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // The form is prefix, UTC date and time, identifier, then the extension, which is passed without
  // its dot. The identifier keeps two files of the same second apart.
  std::string name = std::string(prefix) + "-" + stamp + "-" + tovira::platform::crypto::uuid_v4_simple() + "." +
                     std::string(extension);
  return save_binary_output(w, "generated/" + name, bytes, cancelled);
}

Result<void> check_generated_dir(const Workspace& w) {
  auto rel = w.write_relative(Path("generated"));
  if (!rel) return std::unexpected(rel.error());
  // Only passed so that an absent folder ends the walk as a success; its value is not needed. A
  // link or a plain file in that place is still refused, and nothing is created.
  bool missing = false;
  auto dir = parent_walk(w, *rel, Create::Never, nullptr, &missing, texts::kParentLink);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

Result<std::optional<Snapshot>> snapshot_bytes(const Workspace& w, std::string_view path, std::size_t limit) {
  auto rel = w.relative(Path(std::string(path)));
  if (!rel) return std::unexpected(rel.error());
  auto parts = path_parts(*rel);
  if (!parts) return std::unexpected(parts.error());
  bool missing = false;
  auto dir = parent_walk(w, parts->first, Create::Never, nullptr, &missing, texts::kParentLink);
  if (!dir) return std::unexpected(dir.error());
  // Has to come before the lookup. For "a/b/c.txt" with no "a", the walk returns the root, and
  // looking there would find an unrelated "c.txt".
  if (missing) return std::optional<Snapshot>();
  return snapshot_at(w, dir->get(), parts->second, limit);
}

Result<std::optional<Snapshot>> snapshot(const Workspace& w, std::string_view path) {
  auto s = snapshot_bytes(w, path);
  // A failure and an absent file both pass through unchanged; only content that was read is
  // checked as text.
  if (!s || !*s) return s;
  if (!ptext::valid_utf8((*s)->bytes)) return fail<std::optional<Snapshot>>(texts::kNotUtf8Original);
  if (auto ok = validate_text((*s)->bytes); !ok) return std::unexpected(ok.error());
  return s;
}

}  // namespace tovira_app_server::agent_tools::write
