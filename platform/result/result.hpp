// Errors as values: std::expected plus the TRY/MUST helpers every module uses.
#pragma once

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace tovira::platform {

// A plain error text; layers that need more carry their own error types. Made from a text
// without ceremony, so `return std::unexpected(text);` reads as it always has.
struct Error {
  std::string message;
  Error() = default;
  Error(std::string m) : message(std::move(m)) {}
  Error(const char* m) : message(m) {}
  const std::string& text() const { return message; }

  template <std::same_as<Error> Other>
  friend bool operator==(const Error& a, const Other& b) {
    return a.message == b.message;
  }
  friend bool operator==(const Error& a, std::string_view b) { return a.message == b; }
  // Written as its text, so a test's failure shows what went wrong. The return type names
  // the text's type rather than the member, which clang wants complete there.
  template <typename Stream>
  friend auto operator<<(Stream& out, const Error& e) -> decltype(out << std::declval<const std::string&>()) {
    return out << e.message;
  }
};

// An outcome that must be looked at: dropping one unread is a compiler warning (and so an
// error in this project), since an ignored failure is a lost one.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  // An error or a value is assigned through std::expected's own operators, which also serve a
  // value type that can only be moved into place.
  using Base::operator=;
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
