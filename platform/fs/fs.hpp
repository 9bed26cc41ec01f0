// File-system helpers: private directories and files, atomic writes, bounded reads.
// Errors carry the operating system's text in the form "No such file or directory (os error 2)".
// A path holding a NUL byte is refused by every function here before anything is opened
// (is_directory answers false): the system calls would end the name at the NUL.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace tovira::platform::fs {

// The text of an errno value: strerror plus " (os error N)".
std::string os_error(int err);

// Creates `dir` and every missing parent with `mode` (before the umask for modes wider than
// 0700; exactly `mode` otherwise). An existing directory is no error; an existing file is.
Result<void> create_dir_all(const std::filesystem::path& dir, mode_t mode = 0700);

// Creates `relative` below `base` (which is trusted and may be reached through links), one
// component at a time, each missing one 0700. No component below `base` may be a symbolic
// link, existing ones included: the application's own directories are never redirected.
Result<void> create_private_dirs(const std::filesystem::path& base, const std::filesystem::path& relative);

// Writes through a sibling temporary (".{name}.{random}.tmp"), fsync, rename over the
// target, fsync of the directory. The file gets `mode`. A failure leaves the old file.
// Where the file system has unnamed files the content is written into one and only the
// publication names it (replace_with_unnamed below), so a writer killed at any point
// leaves no temporary behind.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);
// As write_atomic but never replaces an existing file: false when `path` already exists.
// An unnamed file is linked straight to `path`.
Result<bool> write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Unnamed files: created in a directory with O_TMPFILE and named only once complete, so a
// writer killed while writing leaves nothing behind.
//
// Opens an unnamed regular file in the directory `dir` for writing, with `mode` (before the
// umask); -1 with errno set when the kernel or the file system has none, or when it could
// not be named later (no /proc). The file carries its writer's mark (below) from the start.
int open_unnamed(int dir, mode_t mode);
// A writer's mark on a temporary: an exclusive flock held for as long as the writer, or the
// helper finishing its publication, keeps the file open. The kernel drops it with the last
// descriptor, so a temporary nobody marks has no writer left. False when it cannot be set.
bool mark_writer(int fd);
// Removes the temporaries in `dir` named `prefix`, exactly `digits` lowercase hexadecimal
// digits and `suffix`, which no live writer marks: what writers killed before publishing
// (or a machine that went down) left behind. Failures are ignored; a temporary of a live
// writer is never touched.
void sweep_leftovers(int dir, std::string_view prefix, std::size_t digits, std::string_view suffix);
// Names the complete unnamed file `fd` `name` in `dir`, never replacing anything: 0, or the
// errno of the failure (EEXIST when the name exists).
int link_unnamed(int fd, int dir, const std::string& name);
// Names the complete unnamed file `fd` `temp` in `dir` and renames that over `name`, as one
// step a killed caller cannot cut in two: both calls run in a short-lived helper process
// that shares the caller's memory and finishes them even when the caller is killed
// meanwhile. A failed rename removes `temp` again. On failure, which call failed and its
// errno.
struct UnnamedFailure {
  bool naming;  // true: naming `temp` failed; false: the rename failed
  int err;
};
std::optional<UnnamedFailure> replace_with_unnamed(int fd, int dir, const std::string& temp, const std::string& name);

// Reads a whole file; fails when it holds more than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = SIZE_MAX);
// As read_file, but nullopt when the file does not exist.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes = SIZE_MAX);

// Up to `max` bytes of an open descriptor from where it stands; none on a read error.
// Callers that must tell "too large" ask for one byte past their limit.
std::optional<std::string> read_up_to(int fd, std::size_t max);

// Whether `path` names an existing directory, following symbolic links.
bool is_directory(const std::filesystem::path& path);

// What stat says of a file, for telling whether it changed: which file it is, its type and
// size, and when it and its metadata last changed.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};
// The state of `path` (of the link itself unless `follow`), or none when it cannot be had;
// `links`, when given, takes its count of names.
std::optional<FileState> file_state(const std::filesystem::path& path, bool follow = false, nlink_t* links = nullptr);
// Whether a change made now to a file last changed in `state` must show in its state: file
// times move in clock ticks of some milliseconds, so a file changed again within the tick of
// its last change can keep its times (and its size). A state is settled once that tick lies
// a second behind.
bool settled(const FileState& state);
// A text that equals another exactly when the states are equal; "-" for none, so the absence
// of a file is a state of its own.
std::string state_text(const std::optional<FileState>& state);

// A temporary directory removed with everything inside when the value is destroyed.
class TempDir {
 public:
  static Result<TempDir> create(std::string_view prefix = "tovira");
  TempDir(TempDir&&) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace tovira::platform::fs
