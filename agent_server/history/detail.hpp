// Small text helpers shared inside the history module: filling the "{}" placeholders of
// the fixed texts, and splitting tool output into lines.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>
#include "platform/text/text.hpp"

namespace tovira_app_server::history::detail {

using tovira::platform::text::fill;

// Lines split at line feeds, a carriage return before the feed removed; a final feed
// adds no empty line.
inline std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace tovira_app_server::history::detail
