// Reading and replacing the memory files below an opened directory: files reached one
// component at a time without following symbolic links, and whole-file replacement
// through a sibling temporary with a check of the current text just before the move.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovira_app_server::memory::files {

using Path = std::filesystem::path;
using StopCheck = std::function<bool()>;

class Dir {
 public:
  explicit Dir(int fd) : fd_(fd) {}
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  ~Dir();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The UTF-8 text of a file below `dir`; none when it does not exist.
std::expected<std::optional<std::string>, std::string> snapshot(int dir, std::string_view relative);

// Replaces (or creates, when `expected` is none) a file below `dir` with `text`.
std::expected<void, std::string> replace(int dir, std::string_view relative,
                                         const std::optional<std::string>& expected, std::string_view text,
                                         mode_t mode, const StopCheck& stopped);

}  // namespace tovira_app_server::memory::files
