// What a stored message body must hold for any of its texts to hold a folded search query, so
// that the scan passes over bodies that cannot match without parsing them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovira_app_server::session_store::search {

// The longest run of the query's characters that fold only from themselves and that no JSON
// escape stands for (for a Chinese query, usually all of it), and, for an ASCII query, the
// query itself ignoring ASCII case when the body is plain ASCII.
class Prefilter {
 public:
  explicit Prefilter(std::string_view folded);

  // True only when no text of `body`, a stored JSON record, can hold the query.
  bool cannot_match(std::string_view body) const;

 private:
  bool ascii_lacks(std::string_view s) const;
  bool holds_at(const char* p) const;
  bool may_hold(const char* p, std::size_t size, bool padded, bool& backslash) const;

  std::string literal_;
  std::string ascii_;
  bool ascii_escapable_ = false;
  // The bytes a block of places reads past its first: up to the byte after its last, and up
  // to the end of a keyword starting there.
  std::size_t reach_ = 0;
  mutable std::string tail_;
};

}  // namespace tovira_app_server::session_store::search
