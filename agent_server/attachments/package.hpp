// Opening packed data held in memory under fixed limits: a ZIP package is checked from its
// directory before anything inflates, and every stream (a ZIP member, a TAR entry, a
// compound-file stream) is expanded through one reader that stops a byte past 64 MiB.
// The Office tools open their packages through the same two doors.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace tovira_app_server::attachments::document {

inline constexpr uint64_t kMaxEntries = 512;
inline constexpr uint64_t kMaxExpanded = 67'108'864;  // 64 MiB

// Reads whatever `read` yields (bytes into the buffer, 0 at the end) until it ends or the
// limit is passed; more than 64 MiB fails with the expanded-size text.
tovira::platform::Result<std::string> read_expanded(
    const std::function<tovira::platform::Result<std::size_t>(char*, std::size_t)>& read);

// A ZIP archive opened over borrowed bytes, which must outlive it.
class Zip {
 public:
  // Opens without the package checks; `checked_zip` is the door readers use.
  static tovira::platform::Result<Zip> open(std::string_view bytes);
  Zip(Zip&&) noexcept;
  Zip& operator=(Zip&&) noexcept;
  ~Zip();

  uint64_t size() const;
  // The stored name, as UTF-8 (names not in UTF-8 are taken as code page 437).
  tovira::platform::Result<std::string> name(uint64_t index) const;
  tovira::platform::Result<uint64_t> declared_size(uint64_t index) const;
  // Whether the member is a symbolic link by its Unix mode.
  bool is_link(uint64_t index) const;
  std::optional<uint64_t> find(std::string_view name) const;
  // The member's bytes through `read_expanded`.
  tovira::platform::Result<std::string> read(uint64_t index) const;
  // By exact name; a missing member fails with the ZIP reader's not-found text.
  tovira::platform::Result<std::string> read(std::string_view name) const;

 private:
  struct State;
  explicit Zip(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What a libzip error code says of a package or its member, in our own words (the library's
// own text is English about its internals); none for a code that says nothing about the
// package, such as a failed write. The Office writers word their faults with it too.
const char* zip_fault(int code);

// Opens the package and refuses more than 512 entries or more than 64 MiB declared in all.
tovira::platform::Result<Zip> checked_zip(std::string_view bytes);

}  // namespace tovira_app_server::attachments::document
