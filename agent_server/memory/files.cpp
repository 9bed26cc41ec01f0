/*
 * Reads and replaces small text files below an already open directory. A relative path is split
 * into components and walked one directory at a time without following symbolic links, and the
 * file is then handled relative to its opened parent. A write is conditional: the caller passes
 * the content it last saw, or none for a file that should not exist, and the write fails if the
 * disk differs. New content goes to a temporary file in the same directory and takes the final
 * name in one step, so a reader sees the old text or the new one, not a mix.
 */
#include "agent_server/memory/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agent_server/memory/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::memory::files {

namespace {

// 4 MiB, applied to reads and writes alike; a text of exactly this size is accepted.
constexpr std::size_t kMaxText = 4194304;

std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

// Splits a relative path into its components; none when it leaves the directory.
std::optional<std::vector<std::string>> components(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    // ".." is refused outright, even where "a/../b" would stay inside, so the walk never has to go
    // up.
    if (part == "..") return std::nullopt;
    // Empty and "." parts are dropped: "a//./b" gives "a" and "b". A path such as "./" leaves
    // nothing and is refused below.
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The opened directory that holds the file, and the file's name in it. Working from the descriptor
// means that renaming a directory on the path afterwards does not redirect later steps.
struct Parent {
  Dir dir;
  std::string name;
};

// Opens every parent component below `dir`; missing ones are created when `create`.
// A missing parent without `create` gives none.
std::expected<std::optional<Parent>, std::string> open_parent(int dir, std::string_view relative, bool create) {
  auto parts = components(relative);
  if (!parts) return fail(texts::kOutsideWorkspace);
  // Duplicated because Dir closes what it holds, and the caller's descriptor must stay open.
  int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(texts::kCannotOpenWorkspace);
  Dir current(fd);
  // Stops before the last component, which is the file's own name: for "a/b/c" it opens "a" and
  // then "b".
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& part = (*parts)[i];
    // O_NOFOLLOW guards only the last component of a path, so opening one component per call
    // applies it to each directory.
    int next = ::openat(current.fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (!create) return std::optional<Parent>();
      // EEXIST means someone else created the name in the meantime; the second open decides
      // whether it is a real directory.
      if (::mkdirat(current.fd(), part.c_str(), 0700) != 0 && errno != EEXIST) return fail(texts::kCannotCreateParent);
      next = ::openat(current.fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return fail(texts::kParentLink);
    current = Dir(next);
  }
  return std::optional<Parent>(Parent{std::move(current), parts->back()});
}

std::expected<std::optional<std::string>, std::string> read_in(const Dir& parent, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // below then refuses it.
  int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is a normal answer, an empty optional, and not an error; replace() relies on
    // the difference.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(texts::kParentLink);
  }
  Dir file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(texts::kParentLink);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(texts::kParentLink);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after each piece, so a huge or growing file is given up at most one buffer past the
    // limit.
    if (out.size() > kMaxText) return fail(texts::kTextLimit);
  }
  // Checked on the whole text, since a multi-byte character may be split between two reads.
  if (!tovira::platform::text::valid_utf8(out)) return fail(texts::kNotUtf8);
  if (out.find('\0') != std::string::npos) return fail(texts::kTextLimit);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in the source, so just one Dir closes the descriptor. The self-test above keeps an
    // object from closing the descriptor it is about to keep.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives no text when the file or one of its parent directories is missing, while an empty file
// gives an empty string. The result can be passed to replace() as `expected`.
std::expected<std::optional<std::string>, std::string> snapshot(int dir, std::string_view relative) {
  auto parent = open_parent(dir, relative, false);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return std::optional<std::string>();
  return read_in((*parent)->dir, (*parent)->name);
}

// Writes `text` only if the file still matches `expected`, where none means that it must not
// exist. `mode` applies to new files only. Parent directories created on the way stay, even when a
// later step fails.
std::expected<void, std::string> replace(int dir, std::string_view relative,
                                         const std::optional<std::string>& expected, std::string_view text,
                                         mode_t mode, const StopCheck& stopped) {
  if (text.size() > kMaxText || text.find('\0') != std::string_view::npos) return fail(texts::kTextLimit);
  auto opened = open_parent(dir, relative, true);
  if (!opened) return std::unexpected(opened.error());
  // With `create` set, open_parent gives a parent or an error, so the inner optional holds a value
  // here.
  Parent& parent = **opened;
  // Compares the file with `expected` and gives its status when it exists. It runs before the
  // temporary file is made and again once that is complete, which catches changes made during the
  // write.
  auto check = [&]() -> std::expected<std::optional<struct stat>, std::string> {
    auto current = read_in(parent.dir, parent.name);
    if (!current) return std::unexpected(current.error());
    if (current->has_value() != expected.has_value() || (expected && **current != *expected))
      return fail(texts::kFileChanged);
    if (!*current) return std::optional<struct stat>();
    struct stat st {};
    if (::fstatat(parent.dir.fd(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(texts::kFileChanged);
    return std::optional<struct stat>(st);
  };
  auto existing = check();
  if (!existing) return std::unexpected(existing.error());
  // A rename needs write permission on the directory, not on the file, so a file with no write bit
  // at all has to be refused explicitly.
  if (*existing && ((*existing)->st_mode & 0222) == 0) return fail(texts::kReadOnly);
  // Created beside the target because a rename or hard link cannot cross file systems.
  std::string temp = ".tovira-write-" + tovira::platform::crypto::uuid_v4_simple() + ".tmp";
  int fd = ::openat(parent.dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(texts::kCannotCreateTemp);
  auto cleanup = [&](const std::string& message) -> std::expected<void, std::string> {
    ::unlinkat(parent.dir.fd(), temp.c_str(), 0);
    return std::unexpected(message);
  };
  {
    Dir file(fd);
    std::size_t done = 0;
    // write() may take only part of the data, so the loop resumes at `done`.
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return cleanup(texts::kCannotWriteTemp);
      done += static_cast<std::size_t>(n);
    }
    // An existing file keeps its permission bits. fchmod sets them exactly, whereas a mode given
    // at creation would be cut by the umask.
    mode_t want = *existing ? ((*existing)->st_mode & 07777) : mode;
    if (::fchmod(fd, want) != 0) return cleanup(texts::kCannotKeepMode);
    // Synced before the name is switched, so that a crash does not leave the final name on content
    // that never reached the disk.
    if (::fsync(fd) != 0) return cleanup(texts::kCannotSyncTemp);
  }
  auto again = check();
  if (!again) return cleanup(again.error());
  // The last point at which a stop is honoured; after it the target name is changed.
  if (stopped && stopped()) return cleanup(texts::kInterrupted);
  if (!*existing) {
    // linkat fails if the name exists, so a file that appeared after the second check is not
    // overwritten, as it would be by a plain rename.
    if (::linkat(parent.dir.fd(), temp.c_str(), parent.dir.fd(), parent.name.c_str(), 0) != 0) {
      // File systems without hard links still get a move that never replaces.
      if (errno != EPERM && errno != EOPNOTSUPP) return cleanup(texts::kNewFileExists);
      if (::renameat2(parent.dir.fd(), temp.c_str(), parent.dir.fd(), parent.name.c_str(), RENAME_NOREPLACE) != 0)
        return cleanup(texts::kNewFileExists);
    } else {
      ::unlinkat(parent.dir.fd(), temp.c_str(), 0);
    }
  } else if (::renameat(parent.dir.fd(), temp.c_str(), parent.dir.fd(), parent.name.c_str()) != 0) {
    return cleanup(texts::kCannotReplace);
  }
  ::fsync(parent.dir.fd());
  return {};
}

}  // namespace tovira_app_server::memory::files
