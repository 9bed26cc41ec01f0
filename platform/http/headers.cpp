// Header lookup, error kind names and the loggable form of a request.
#include "platform/http/engine.hpp"

namespace tovira::platform::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : items) {
    if (same_name(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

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
  return "other";
}

std::string describe(const Request& request) {
  std::string out = request.method + " ";
  if (auto target = detail::parse_target(request.url)) {
    // Only what an error text would show: no query, no user info.
    out += target->origin();
    std::string_view url = request.url;
    auto scheme_end = url.find("://");
    auto path_at = url.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
    if (path_at != std::string_view::npos) {
      auto path = url.substr(path_at);
      path = path.substr(0, path.find_first_of("?#"));
      out += path;
    }
  } else {
    out += "(invalid URL)";
  }
  for (const auto& h : request.headers) {
    out += "\n" + h.name + ": " + (h.secret ? std::string("[secret]") : h.value);
  }
  out += "\n(body " + std::to_string(request.body.size()) + " bytes)";
  return out;
}

}  // namespace tovira::platform::http
