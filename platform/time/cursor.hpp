// The reading position the time texts' parsers share (timestamps, HTTP dates, POSIX zone
// rules): one character of look-ahead over a text, nothing past its end.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovira::platform::time::detail {

class TextCursor {
 public:
  explicit TextCursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  // The next character, or NUL at the end.
  char peek() const { return done() ? '\0' : s_[i_]; }
  // Steps over `c` when it comes next.
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Whether an ASCII digit comes next.
  bool digit() const { return peek() >= '0' && peek() <= '9'; }

 protected:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace tovira::platform::time::detail
