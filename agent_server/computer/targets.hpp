// The window a computer tool reads and the window it types into. The desktop host and its
// accessibility worker pass the same two records across the process boundary, so both
// sides take them from here rather than keeping copies that could drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovira_app_server::computer {

struct WindowQuery {
  uint32_t pid = 0;
  uint32_t window_id = 0;
  std::optional<std::string> query;
  uint64_t max_elements = 120;
  uint64_t max_depth = 15;
  uint64_t timeout_ms = 1500;
  bool include_screenshot = false;
  bool include_accessibility_tree = true;
  uint64_t max_dimension = 1280;
  bool operator==(const WindowQuery&) const = default;
};

struct InputTarget {
  uint32_t pid = 0;
  uint32_t window_id = 0;
};

}  // namespace tovira_app_server::computer
