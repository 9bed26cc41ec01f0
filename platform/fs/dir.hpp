// Directory handles: a directory held open by descriptor, and the files and directories
// below it opened relative to that descriptor one component at a time, never through a
// symbolic link. Work done through a handle stays in the directory that was opened, even
// when a component of its path is renamed or replaced by a link afterwards.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace tovira::platform::fs {

// An open file descriptor, closed when the value goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();
  // Closes and reports the result: on some file systems (NFS) a write error only shows here.
  int close_checked() {
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

// Which file a descriptor or a name stands for: the same pair is the same file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
FileId file_id(const struct stat& st);

class Dir {
 public:
  // Opens `path` itself as a trusted directory: links on its way are followed.
  static Result<Dir> open(const std::filesystem::path& path);

  // Opens `relative` below this directory one component at a time. Missing components are
  // created 0700; existing ones must be directories of this user and are made 0700. A
  // symbolic link, "..", or a directory of another user is refused, so the application's
  // private directories are never redirected.
  Result<Dir> private_subdir(const std::filesystem::path& relative) const;

  // Opens the entry `name` directly in this directory without following a link (`flags`
  // gets O_NOFOLLOW and O_CLOEXEC added). `name` must be one component.
  Result<Fd> open_file(std::string_view name, int flags, mode_t mode = 0600) const;
  // lstat of `name` in this directory; the errno on failure.
  std::expected<struct stat, int> stat_entry(std::string_view name) const;
  // Renames `from` onto `to`, both in this directory, replacing what `to` names (a link
  // included, never its target); the errno on failure.
  std::expected<void, int> rename(std::string_view from, std::string_view to) const;
  // Removes the entry `name` (never a directory); the errno on failure.
  std::expected<void, int> remove(std::string_view name) const;
  // Flushes the directory's entries to the disk; file systems that cannot are no failure.
  Result<void> sync() const;

  Result<FileId> id() const;
  int fd() const { return fd_.get(); }
  // The path the directory was reached by, for messages and for showing it to the user.
  const std::filesystem::path& path() const { return path_; }

 private:
  Dir(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::filesystem::path path_;
};

}  // namespace tovira::platform::fs
