// Header lookup and error kind names (the loggable form of a request is the part's: part.cpp).
#include "platform/http/http.hpp"

namespace tovira::platform::http {

namespace {

// Lengths are compared first, so the loop can index b with a's positions; two empty names match.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, whatever the locale: 'L' becomes 'l', while '-' and non-ASCII bytes must
    // match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The view points into the string held in items, so it dangles once that entry is changed or
// removed. A header present with an empty value gives an empty view, not nullopt.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : items) {
    if (same_name(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Repeated headers stay separate entries, never joined; no match gives an empty vector. The views
// borrow from items as in get().
std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : items) {
    if (same_name(n, name)) out.emplace_back(v);
  }
  return out;
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connect: return "connect";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::tls: return "tls";
    case ErrorKind::too_large: return "too_large";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::other: return "other";
  }
  // Reached only by a value outside the enumerators.
  return "other";
}

}  // namespace tovira::platform::http
