/*
 * Wraps a directory descriptor so that later work reaches entries through that descriptor and a
 * single checked name, while the stored path serves only for messages and display. Opening yields
 * a handle; private_subdir walks down from it and returns a second, independent one. Opening,
 * stat, rename and removal all pass their names through plain_name first, so a bad name gives
 * EINVAL before any system call.
 */
#include "platform/fs/dir.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat
#include <unistd.h>

#include <cerrno>

#include "platform/fs/fs.hpp"
#include "platform/fs/internal.hpp"

namespace tovira::platform::fs {
namespace stdfs = std::filesystem;

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before the new one is taken; without the self check above, a
    // self-assignment would close its own descriptor and keep -1.
    reset();
    fd_ = o.release();
  }
  return *this;
}

int Fd::release() {
  int fd = fd_;
  // With -1 left behind, the destructor closes nothing and the caller alone owns the number.
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileId file_id(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

namespace {

// One plain component: no separator, not empty, not "." or "..".
bool plain_name(std::string_view name) {
  // The NUL test matters because the *at calls stop at the first one: "a\0b" would reach "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<Dir> Dir::open(const stdfs::path& path) {
  int fd = retry_openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_fail("cannot open directory", path, errno);
  return Dir(Fd(fd), path);
}

Result<Dir> Dir::private_subdir(const stdfs::path& relative) const {
  // The walk closes each level as it moves on, so it starts from a duplicate and this handle stays
  // open. An empty `relative` returns that duplicate with no owner or mode check.
  int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return os_fail("cannot open directory", path_, errno);
  Fd cur(dup);
  stdfs::path walked = path_;
  const uid_t me = ::geteuid();
  for (const auto& part : relative) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    walked /= part;
    if (!plain_name(name)) return os_fail("cannot open directory", walked, EINVAL);
    if (::mkdirat(cur.get(), name.c_str(), S_IRWXU) != 0 && errno != EEXIST)
      return os_fail("cannot create directory", walked, errno);
    // O_NOFOLLOW refuses a link in the last place, and a link put there between the mkdir
    // and this open as well.
    int next = retry_openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved because the fstatat below, which only picks the clearer message, may overwrite
      // errno.
      int err = errno;
      struct stat st {};
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail("refusing to follow the symbolic link at " + walked.string());
      return os_fail("cannot open directory", walked, err);
    }
    Fd opened(next);
    struct stat st {};
    // Owner and mode are read from the opened descriptor, not the name, so a rename in between
    // cannot swap what was checked.
    if (::fstat(opened.get(), &st) != 0) return os_fail("cannot stat", walked, errno);
    if (st.st_uid != me) return fail("refusing the directory of another user at " + walked.string());
    // mkdir's mode went through the umask, and an existing directory may be wider.
    if ((st.st_mode & 07777) != S_IRWXU && ::fchmod(opened.get(), S_IRWXU) != 0)
      return os_fail("cannot set the mode of", walked, errno);
    cur = std::move(opened);
  }
  return Dir(std::move(cur), std::move(walked));
}

Result<Fd> Dir::open_file(std::string_view name, int flags, mode_t mode) const {
  std::string n(name);
  if (!plain_name(n)) return os_fail("cannot open", path_ / n, EINVAL);
  int fd = retry_openat(fd_.get(), n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return os_fail("cannot open", path_ / n, errno);
  return Fd(fd);
}

std::expected<struct stat, int> Dir::stat_entry(std::string_view name) const {
  // A string_view need not end in NUL, which the system call needs.
  std::string n(name);
  if (!plain_name(n)) return std::unexpected(EINVAL);
  struct stat st {};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st;
}

std::expected<void, int> Dir::rename(std::string_view from, std::string_view to) const {
  std::string a(from), b(to);
  if (!plain_name(a) || !plain_name(b)) return std::unexpected(EINVAL);
  if (::renameat(fd_.get(), a.c_str(), fd_.get(), b.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> Dir::remove(std::string_view name) const {
  std::string n(name);
  if (!plain_name(n)) return std::unexpected(EINVAL);
  // Flag 0, without AT_REMOVEDIR, makes the call refuse directories.
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) return std::unexpected(errno);
  return {};
}

Result<void> Dir::sync() const {
  if (::fsync(fd_.get()) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS)
    return os_fail("cannot sync directory", path_, errno);
  return {};
}

Result<FileId> Dir::id() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return os_fail("cannot stat", path_, errno);
  return file_id(st);
}

}  // namespace tovira::platform::fs
