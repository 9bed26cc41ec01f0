// The read of one window's accessibility tree: a bounded depth-first walk from the resolved
// window object into numbered rows, the rows kept for the query, and the read reply with a
// binding for every listed element that can be acted on.
#pragma once

#include <optional>
#include <vector>

#include "desktop/computer/atspi/records.hpp"
#include "desktop/computer/atspi/scope.hpp"

namespace tovira_desktop::computer::accessibility {

struct Row {
  std::optional<std::size_t> parent;
  std::optional<Descriptor> descriptor;
  Json object;
  std::size_t element_index = 0;
  bool matched = false;
};

struct Tree {
  std::vector<Row> rows;
  std::size_t nodes_visited = 0;
  bool truncated = false;
};

Tree walk(const dbus::Bus& bus, const Node& window, const WindowQuery& query, Deadline deadline);
std::vector<bool> projection(const std::vector<Row>& rows);
// The answer to a read request.
Result<Snapshot> read_tree(uint32_t parent_pid, const WindowQuery& query, WindowSystem& windows);

}  // namespace tovira_desktop::computer::accessibility
