// Errors as values: std::expected plus the TRY/MUST helpers every module uses.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>

namespace tovira::platform {

// A plain error text; layers that need more carry their own error types.
struct Error {
  std::string message;
  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  const std::string& text() const { return message; }
};

// An outcome that must be looked at: dropping one unread is a compiler warning (and so an
// error in this project), since an ignored failure is a lost one.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

[[noreturn]] inline void fatal(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tovira::platform

// Yields the value of a std::expected, or returns its error from the enclosing function.
#define TRY(expr)                                                                                       \
  ({                                                                                                    \
    auto&& tovira_try_result_ = (expr);                                                                 \
    if (!tovira_try_result_.has_value()) return std::unexpected(std::move(tovira_try_result_).error()); \
    std::move(tovira_try_result_).value();                                                              \
  })

// Like TRY, but the error is first mapped with `map(error)`.
#define TRY_MAP(expr, map)                                                                                   \
  ({                                                                                                         \
    auto&& tovira_try_result_ = (expr);                                                                      \
    if (!tovira_try_result_.has_value()) return std::unexpected(map(std::move(tovira_try_result_).error())); \
    std::move(tovira_try_result_).value();                                                                   \
  })

// A call that cannot fail; a failure is a broken invariant.
#define MUST(expr)                                                                          \
  ({                                                                                        \
    auto&& tovira_must_result_ = (expr);                                                    \
    if (!tovira_must_result_.has_value()) ::tovira::platform::fatal("MUST failed: " #expr); \
    std::move(tovira_must_result_).value();                                                 \
  })
