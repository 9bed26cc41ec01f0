// File-system helpers: private directories and files, atomic writes, bounded reads.
// Errors carry the operating system's text in the form "No such file or directory (os error 2)".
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
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);
// As write_atomic but never replaces an existing file: false when `path` already exists.
Result<bool> write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Reads a whole file; fails when it holds more than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = SIZE_MAX);
// As read_file, but nullopt when the file does not exist.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes = SIZE_MAX);

// Whether `path` names an existing directory, following symbolic links.
bool is_directory(const std::filesystem::path& path);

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
