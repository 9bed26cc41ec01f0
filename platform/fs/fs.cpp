#include "platform/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/fs/dir.hpp"
#include "platform/fs/internal.hpp"

namespace tovira::platform::fs {
namespace stdfs = std::filesystem;

std::string os_error(int err) {
  // strerrordesc_np is the untranslated text and, unlike strerror, thread-safe.
  const char* text = strerrordesc_np(err);
  std::string out = text ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

std::unexpected<Error> os_fail(std::string_view what, const stdfs::path& path, int err) {
  std::string m(what);
  m += ' ';
  m += path.string();
  m += ": ";
  m += os_error(err);
  return fail(std::move(m));
}

int retry_open(const char* path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int retry_openat(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(dir, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

// Modes with no group or other bits are applied exactly; wider ones go through the umask.
bool is_private_mode(mode_t mode) { return (mode & 077) == 0; }

std::string random_suffix() {
  unsigned char raw[8];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("fs: getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// The system calls end a name at its first NUL, so a path holding one would reach another
// file than the one its whole text names (".git\0/config" opens ".git/config"): such a
// path is refused before anything is opened.
Result<void> refuse_nul(const stdfs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') == std::string::npos) return {};
  std::string shown;
  for (char c : text) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return fail("path holds a NUL byte: " + shown);
}

// The directory holding `path`, opened for *at calls and fsync, plus the final name.
struct Target {
  Fd dir;
  bool can_sync = true;  // false when the directory could only be opened with O_PATH
  std::string name;
  stdfs::path dir_path;
};

Result<Target> open_target(const stdfs::path& path) {
  TRY(refuse_nul(path));
  Target t;
  t.name = path.filename().string();
  if (t.name.empty() || t.name == "." || t.name == "..") return fail("not a file name: " + path.string());
  t.dir_path = path.parent_path();
  if (t.dir_path.empty()) t.dir_path = ".";
  t.dir = Fd(retry_open(t.dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!t.dir.valid() && errno == EACCES) {
    // A write-and-search-only directory still takes the file; it just cannot be fsynced.
    t.dir = Fd(retry_open(t.dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    t.can_sync = false;
  }
  if (!t.dir.valid()) return os_fail("cannot open directory", t.dir_path, errno);
  return t;
}

Result<void> sync_dir(const Target& t) {
  if (!t.can_sync) return {};
  // Some file systems cannot fsync a directory at all; that is no failure of the write.
  if (::fsync(t.dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
    return os_fail("cannot sync directory", t.dir_path, errno);
  return {};
}

Result<void> write_all(int fd, std::string_view bytes, const stdfs::path& shown) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("cannot write", shown, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A fully written and synced sibling temporary; removed again unless `keep()` was called.
class TempFile {
 public:
  TempFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  TempFile(TempFile&& o) noexcept : dir_(o.dir_), name_(std::move(o.name_)), armed_(o.armed_) { o.armed_ = false; }
  ~TempFile() {
    if (armed_) ::unlinkat(dir_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  void keep() { armed_ = false; }

 private:
  int dir_;
  std::string name_;
  bool armed_ = true;
};

Result<TempFile> write_temp(const Target& t, std::string_view bytes, mode_t mode) {
  Fd fd;
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = "." + t.name + "." + random_suffix() + ".tmp";
    fd =
        Fd(retry_openat(t.dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
    if (fd.valid()) break;
    if (errno != EEXIST || attempt >= 8) return os_fail("cannot create temporary file in", t.dir_path, errno);
  }
  TempFile temp(t.dir.get(), name);
  stdfs::path shown = t.dir_path / name;
  // The umask narrowed the mode given to open; the caller asked for this exact one.
  if (::fchmod(fd.get(), mode & 07777) != 0) return os_fail("cannot set the mode of", shown, errno);
  TRY(write_all(fd.get(), bytes, shown));
  if (::fsync(fd.get()) != 0) return os_fail("cannot sync", shown, errno);
  if (fd.close_checked() != 0) return os_fail("cannot close", shown, errno);
  return temp;
}

}  // namespace

namespace {

// "/proc/self/fd/N": linkat through it names an unnamed file without needing the capability
// that AT_EMPTY_PATH asks for.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

struct Handoff {
  const char* proc;
  int dir;
  const char* temp;
  const char* name;
  std::optional<UnnamedFailure> failure;
};

// The helper's whole work: system calls only, on memory the caller prepared. Its copy of
// the descriptor table keeps the file open even when the caller is gone. It runs on the
// caller's thread state (CLONE_VM without a thread of its own), so under ThreadSanitizer it
// is left uninstrumented and ends with the system call itself: the sanitizer's _exit would
// finish the whole process's report from inside the helper. AddressSanitizer is kept out too:
// the helper's frame lies in the caller's stack buffer, and the guard zones it would mark
// there stay marked when it ends, to be met later by the caller's own calls.
__attribute__((no_sanitize("thread", "address"))) int handoff(void* arg) {
  auto* h = static_cast<Handoff*>(arg);
  if (::linkat(AT_FDCWD, h->proc, h->dir, h->temp, AT_SYMLINK_FOLLOW) != 0) {
    h->failure = UnnamedFailure{true, errno};
  } else if (::renameat(h->dir, h->temp, h->dir, h->name) != 0) {
    h->failure = UnnamedFailure{false, errno};
    ::unlinkat(h->dir, h->temp, 0);
  }
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's clone interceptor takes every clone for a fork and runs its after-fork
// step in the new process: with CLONE_VM that step rewrites the caller's own sanitizer
// state, which from then on drops the caller's synchronisation (every later hand-over to
// another thread reads as a race) and refuses to start threads. glibc's __clone is the same
// call without the interceptor.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
int clone_helper(int (*fn)(void*), void* stack, int flags, void* arg) { return __clone(fn, stack, flags, arg); }
#else
int clone_helper(int (*fn)(void*), void* stack, int flags, void* arg) { return ::clone(fn, stack, flags, arg); }
#endif

}  // namespace

int open_unnamed(int dir, mode_t mode) {
  static const bool proc_fds = ::access("/proc/self/fd", X_OK) == 0;
  if (!proc_fds) {
    errno = ENOENT;
    return -1;
  }
  int fd = retry_openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777);
  if (fd >= 0 && !mark_writer(fd)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool mark_writer(int fd) {
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

void sweep_leftovers(int dir, std::string_view prefix, std::size_t digits, std::string_view suffix) {
  int listed = retry_openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* stream = ::fdopendir(listed);
  if (!stream) {
    ::close(listed);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* d = ::readdir(stream)) {
    std::string_view n = d->d_name;
    if (n.size() != prefix.size() + digits + suffix.size() || !n.starts_with(prefix) || !n.ends_with(suffix)) continue;
    std::string_view middle = n.substr(prefix.size(), digits);
    if (std::all_of(middle.begin(), middle.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      names.emplace_back(n);
  }
  ::closedir(stream);
  for (const std::string& n : names) {
    Fd fd(retry_openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == EACCES)
      fd = Fd(retry_openat(dir, n.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    struct stat named {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    // Locked: a live writer. Lockable: its writer is gone, and so is anyone who could still
    // publish it, so it is removed while the name still holds this very file (a writer
    // that just finished has renamed it away).
    if (!mark_writer(fd.get())) continue;
    if (::fstatat(dir, n.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) ::unlinkat(dir, n.c_str(), 0);
  }
}

int link_unnamed(int fd, int dir, const std::string& name) {
  std::string proc = proc_fd_path(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

std::optional<UnnamedFailure> replace_with_unnamed(int fd, int dir, const std::string& temp, const std::string& name) {
  // The file being replaced stays referenced here until the helper is done, so the rename
  // never waits for its old content to be freed: that happens when this descriptor closes,
  // in this process, also when it is killed.
  Fd replaced(retry_openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  Handoff h{nullptr, dir, temp.c_str(), name.c_str(), std::nullopt};
  std::string proc = proc_fd_path(fd);
  h.proc = proc.c_str();
  // The helper shares this memory and runs on a stack of this frame while this thread waits
  // (CLONE_VFORK). No exit signal: only this wait, asking for clone children, reaps it. With
  // every signal blocked no handler of this process runs on the helper.
  alignas(64) char stack[32768];
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = clone_helper(handoff, stack + sizeof stack, CLONE_VM | CLONE_VFORK, &h);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    // No process to spare: the same two calls here, with the window they leave.
    if (::linkat(AT_FDCWD, h.proc, dir, h.temp, AT_SYMLINK_FOLLOW) != 0) return UnnamedFailure{true, errno};
    if (::renameat(dir, h.temp, dir, h.name) != 0) {
      int err = errno;
      ::unlinkat(dir, h.temp, 0);
      return UnnamedFailure{false, err};
    }
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, __WCLONE) < 0 && errno == EINTR) {
  }
  return h.failure;
}

Result<void> create_dir_all(const stdfs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  TRY(refuse_nul(dir));
  const bool exact = is_private_mode(mode);
  // Walk down from the root or the working directory one component at a time with *at
  // calls, so a directory we create is the one we then chmod and descend into.
  Fd cur(retry_open(dir.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return os_fail("cannot open", dir.is_absolute() ? "/" : ".", errno);
  stdfs::path walked = dir.is_absolute() ? stdfs::path("/") : stdfs::path();
  // Directories created with a mode that would stop us from descending (like 0500) are
  // first made 0700 and get their real mode once everything below exists.
  struct Pending {
    Fd parent;
    std::string name;
    stdfs::path shown;
  };
  std::vector<Pending> pending;
  const bool owner_rwx = (mode & S_IRWXU) == S_IRWXU;

  for (const auto& part : dir.relative_path()) {
    std::string name = part.string();
    if (name.empty()) continue;  // from a trailing slash
    walked /= part;
    int next = retry_openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      mode_t first = exact && !owner_rwx ? S_IRWXU : (mode & 07777);
      if (::mkdirat(cur.get(), name.c_str(), first) == 0) {
        if (exact && ::fchmodat(cur.get(), name.c_str(), first, 0) != 0)
          return os_fail("cannot set the mode of", walked, errno);
        next = retry_openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0 && exact && !owner_rwx) {
          int parent = ::fcntl(cur.get(), F_DUPFD_CLOEXEC, 0);
          if (parent < 0) {
            ::close(next);
            return os_fail("cannot open", walked, errno);
          }
          pending.push_back({Fd(parent), name, walked});
        }
      } else if (errno == EEXIST) {
        // Another process made it meanwhile; it only has to be a directory.
        next = retry_openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      } else {
        return os_fail("cannot create directory", walked, errno);
      }
    }
    if (next < 0) {
      // ENOTDIR here means a file (or a link to one) is in the way.
      return os_fail(errno == ENOTDIR ? "cannot create directory" : "cannot open directory", walked, errno);
    }
    cur = Fd(next);
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (::fchmodat(it->parent.get(), it->name.c_str(), mode & 07777, 0) != 0)
      return os_fail("cannot set the mode of", it->shown, errno);
  }
  return {};
}

Result<void> create_private_dirs(const stdfs::path& base, const stdfs::path& relative) {
  TRY(refuse_nul(base));
  TRY(refuse_nul(relative));
  Fd cur(retry_open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return os_fail("cannot open", base, errno);
  stdfs::path walked = base;
  for (const auto& part : relative) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    walked /= part;
    if (name == "..") return os_fail("cannot open directory", walked, EINVAL);
    if (::mkdirat(cur.get(), name.c_str(), S_IRWXU) == 0) {
      if (::fchmodat(cur.get(), name.c_str(), S_IRWXU, 0) != 0) return os_fail("cannot set the mode of", walked, errno);
    } else if (errno != EEXIST) {
      return os_fail("cannot create directory", walked, errno);
    }
    // O_NOFOLLOW on the last component: an existing link fails with ELOOP (or ENOTDIR).
    int next = retry_openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      struct stat st;
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(Error{"refusing to follow the symbolic link at " + walked.string()});
      return os_fail("cannot open directory", walked, err);
    }
    cur = Fd(next);
  }
  return {};
}

namespace {

// The content in a synced unnamed file in the target's directory, or none where the file
// system has no unnamed files (the caller then uses a named temporary).
Result<std::optional<Fd>> write_unnamed(const Target& t, std::string_view bytes, mode_t mode) {
  Fd fd(open_unnamed(t.dir.get(), mode));
  if (!fd.valid()) return std::optional<Fd>();
  stdfs::path shown = t.dir_path / ("." + t.name + " (unnamed)");
  // The umask narrowed the mode given to open; the caller asked for this exact one.
  if (::fchmod(fd.get(), mode & 07777) != 0) return os_fail("cannot set the mode of", shown, errno);
  TRY(write_all(fd.get(), bytes, shown));
  if (::fsync(fd.get()) != 0) return os_fail("cannot sync", shown, errno);
  return std::optional<Fd>(std::move(fd));
}

}  // namespace

Result<void> write_atomic(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  Target t = TRY(open_target(path));
  if (auto unnamed = TRY(write_unnamed(t, bytes, mode))) {
    std::string temp = "." + t.name + "." + random_suffix() + ".tmp";
    if (auto failed = replace_with_unnamed(unnamed->get(), t.dir.get(), temp, t.name))
      return failed->naming ? os_fail("cannot create temporary file in", t.dir_path, failed->err)
                            : os_fail("cannot replace", path, failed->err);
    return sync_dir(t);
  }
  TempFile temp = TRY(write_temp(t, bytes, mode));
  if (::renameat(t.dir.get(), temp.name().c_str(), t.dir.get(), t.name.c_str()) != 0)
    return os_fail("cannot replace", path, errno);
  temp.keep();
  return sync_dir(t);
}

Result<bool> write_new(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  Target t = TRY(open_target(path));
  if (auto unnamed = TRY(write_unnamed(t, bytes, mode))) {
    int err = link_unnamed(unnamed->get(), t.dir.get(), t.name);
    if (err == EEXIST) return false;
    // File systems with unnamed files but without links fall through to the named way.
    if (err == 0) {
      TRY(sync_dir(t));
      return true;
    }
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) return os_fail("cannot create", path, err);
  }
  TempFile temp = TRY(write_temp(t, bytes, mode));
  // link(2) fails with EEXIST instead of replacing; the temporary name is dropped afterwards.
  if (::linkat(t.dir.get(), temp.name().c_str(), t.dir.get(), t.name.c_str(), 0) == 0) {
    // Dropped before the directory sync so that no stray second name survives a crash.
    ::unlinkat(t.dir.get(), temp.name().c_str(), 0);
    temp.keep();
  } else if (errno == EEXIST) {
    return false;
  } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK) {
    // File systems without hard links (vfat, some FUSE): an exclusive rename does the same.
    if (::renameat2(t.dir.get(), temp.name().c_str(), t.dir.get(), t.name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return false;
      return os_fail("cannot create", path, errno);
    }
    temp.keep();
  } else {
    return os_fail("cannot create", path, errno);
  }
  TRY(sync_dir(t));
  return true;
}

namespace {

// With `missing` set, a file that does not exist sets *missing and gives an empty string.
Result<std::string> read_bounded(const stdfs::path& path, std::size_t max_bytes, bool* missing) {
  TRY(refuse_nul(path));
  Fd fd(retry_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (missing && errno == ENOENT) {
      *missing = true;
      return std::string();
    }
    return os_fail("cannot open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_fail("cannot stat", path, errno);
  if (S_ISDIR(st.st_mode)) return os_fail("cannot read", path, EISDIR);
  auto too_large = [&] {
    return fail("file " + path.string() + " is larger than the limit of " + std::to_string(max_bytes) + " bytes");
  };
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  // Sizes of /proc files or a file still growing are not known up front: read until end
  // of file and stop one byte past the limit.
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (max_bytes != SIZE_MAX && max_bytes - out.size() + 1 < want) want = max_bytes - out.size() + 1;
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("cannot read", path, errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const stdfs::path& path, std::size_t max_bytes) {
  return read_bounded(path, max_bytes, nullptr);
}

Result<std::optional<std::string>> read_file_if_exists(const stdfs::path& path, std::size_t max_bytes) {
  bool missing = false;
  std::string bytes = TRY(read_bounded(path, max_bytes, &missing));
  if (missing) return std::nullopt;
  return std::optional<std::string>(std::move(bytes));
}

std::optional<std::string> read_up_to(int fd, std::size_t max) {
  std::string out;
  char buffer[65536];
  while (out.size() < max) {
    std::size_t want = std::min(sizeof buffer, max - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool is_directory(const stdfs::path& path) {
  if (path.native().find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos)
    return fail("temporary directory prefix must be a plain name: " + std::string(prefix));
  std::error_code ec;
  stdfs::path base = stdfs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return os_fail("cannot create temporary directory in", base, errno);
  return TempDir(stdfs::path(pattern));
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  stdfs::remove_all(path_, ec);
  if (!ec) return;
  // Tests leave read-only directories behind; open them up and try once more. Each one is
  // opened before the iterator descends into it.
  ec.clear();
  stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
  for (auto it = stdfs::recursive_directory_iterator(path_, stdfs::directory_options::skip_permission_denied, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
  }
  stdfs::remove_all(path_, ec);
}

std::optional<FileState> file_state(const std::filesystem::path& path, bool follow, nlink_t* links) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  FileState s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mode = st.st_mode;
  s.size = st.st_size;
  s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  if (links) *links = st.st_nlink;
  return s;
}

bool settled(const FileState& state) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t now_ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  constexpr int64_t kSecond = 1000000000;
  return std::max(state.mtime_ns, state.ctime_ns) + kSecond < now_ns;
}

std::string state_text(const std::optional<FileState>& state) {
  if (!state) return "-";
  return std::to_string(state->dev) + ':' + std::to_string(state->ino) + ':' + std::to_string(state->mode) + ':' +
         std::to_string(state->size) + ':' + std::to_string(state->mtime_ns) + ':' + std::to_string(state->ctime_ns);
}

}  // namespace tovira::platform::fs
