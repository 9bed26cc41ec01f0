#include "desktop/computer/atspi/tree.hpp"

#include <algorithm>
#include <unordered_set>

#include "desktop/computer/atspi/elements.hpp"
#include "desktop/computer/atspi/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::computer::accessibility {

using tovira::platform::fail;
namespace text = tovira::platform::text;

namespace {

std::vector<std::string> terms_of(const std::optional<std::string>& query) {
  std::vector<std::string> out;
  if (!query) return out;
  std::string_view rest = *query;
  while (true) {
    auto bar = rest.find('|');
    std::string_view piece = text::trim(rest.substr(0, bar));
    if (!piece.empty()) out.push_back(text::to_lower(piece));
    if (bar == std::string_view::npos) break;
    rest = rest.substr(bar + 1);
  }
  return out;
}

Json frame_json(const std::optional<std::array<int32_t, 4>>& box) {
  if (!box) return nullptr;
  return Json{
      {"x", (*box)[0]}, {"y", (*box)[1]}, {"width", std::max((*box)[2], 0)}, {"height", std::max((*box)[3], 0)}};
}

}  // namespace

Tree walk(const dbus::Bus& bus, const Node& window, const WindowQuery& query, Deadline deadline) {
  const std::vector<std::string> terms = terms_of(query.query);
  Tree tree;
  std::unordered_set<std::string> visited;
  struct Entry {
    Node node;
    uint64_t depth;
    std::optional<std::size_t> parent;
  };
  std::vector<Entry> stack{{window, 0, std::nullopt}};
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    if (tree.nodes_visited >= query.max_elements || passed(deadline)) {
      tree.truncated = true;
      break;
    }
    ++tree.nodes_visited;
    const Node& node = entry.node;
    if (node.bus != window.bus || node.path == kNullPath || !dbus::valid_path(node.path) ||
        !visited.insert(node.path).second)
      continue;
    // Each object's reads go out together, one round trip per stage instead of one per read.
    auto first = bus.calls({{node.bus, node.path, kAccessible, "GetState", {}},
                            {node.bus, node.path, kAccessible, "GetRole", {}},
                            {node.bus, node.path, kAccessible, "GetRoleName", {}},
                            {node.bus, node.path, kComponent, "GetExtents", {uint32_t{0}}}});
    States st;
    if (first[0])
      if (auto words = first[0]->u32s(8); words && !words->empty()) st = States{false, words->front()};
    if (!st.empty && (st.word & kDefunct)) continue;
    if (entry.depth > 0 && (st.empty || (st.word & (kShowing | kVisible)) != (kShowing | kVisible))) continue;
    uint32_t role_number = first[1] ? first[1]->u32().value_or(0) : 0;
    bool is_sealed = elements::sealed(role_number);
    std::string raw_role = first[2] ? first[2]->str().value_or("") : "";
    std::string role_text = clipped(raw_role);
    std::optional<std::array<int32_t, 4>> box;
    if (first[3])
      if (auto v = first[3]->i32_struct(4)) box = std::array<int32_t, 4>{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
    std::vector<std::string> names;
    std::string label, identifier, value;
    std::optional<std::vector<Node>> kids;
    if (!is_sealed) {
      auto second = bus.calls({{node.bus, node.path, kAccessible, "GetInterfaces", {}},
                               dbus::property_call(node.bus, node.path, kAccessible, "Name"),
                               dbus::property_call(node.bus, node.path, kAccessible, "AccessibleId"),
                               {node.bus, node.path, kAccessible, "GetChildren", {}}});
      if (second[0]) names = second[0]->strs(64).value_or(std::vector<std::string>{});
      if (second[1]) label = clipped(second[1]->str().value_or(""));
      if (second[2]) identifier = clipped(second[2]->str().value_or(""));
      if (second[3])
        if (auto list = second[3]->objects(65536)) {
          kids.emplace();
          for (auto& [name, path] : *list) kids->push_back(Node{std::move(name), std::move(path)});
        }
      if (std::find(names.begin(), names.end(), kText) != names.end()) {
        int32_t count = int_property(bus, node, kText, "CharacterCount").value_or(0);
        if (count > 0) {
          auto reply = bus.call(node.bus, node.path, kText, "GetText", {int32_t{0}, std::min(count, int32_t{512})});
          if (reply) value = clipped(reply->str().value_or(""));
        }
      }
    }
    bool matched = terms.empty();
    if (!matched) {
      std::string fields[] = {text::to_lower(role_text), text::to_lower(label), text::to_lower(identifier),
                              text::to_lower(value)};
      for (const std::string& term : terms)
        for (const std::string& field : fields)
          if (field.find(term) != std::string::npos) matched = true;
    }
    Row row;
    if (entry.depth > 0 && !is_sealed)
      row.descriptor = elements::describe(bus, node, st, names, box, role_number, raw_role);
    row.parent = entry.parent;
    row.element_index = tree.rows.size() + 1;
    row.matched = matched;
    row.object = Json{{"element_index", row.element_index},
                      {"parent_index", entry.parent ? Json(*entry.parent + 1) : Json(nullptr)},
                      {"depth", entry.depth},
                      {"role", role_text},
                      {"control_type", role_number},
                      {"label", label},
                      {"identifier", identifier},
                      {"value", value},
                      {"frame", frame_json(box)}};
    std::size_t position = tree.rows.size();
    tree.rows.push_back(std::move(row));
    if (is_sealed) continue;
    if (!kids) {
      tree.truncated = true;
      continue;
    }
    uint64_t waiting = stack.size() + tree.nodes_visited;
    uint64_t room =
        entry.depth == query.max_depth ? 0 : (query.max_elements > waiting ? query.max_elements - waiting : 0);
    if (kids->size() > room) {
      tree.truncated = true;
      kids->resize(room);
    }
    for (auto it = kids->rbegin(); it != kids->rend(); ++it)
      stack.push_back({std::move(*it), entry.depth + 1, position});
  }
  return tree;
}

std::vector<bool> projection(const std::vector<Row>& rows) {
  std::vector<bool> keep(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keep[i] = rows[i].matched;
  for (std::size_t i = rows.size(); i-- > 0;)
    if (keep[i] && rows[i].parent) keep[*rows[i].parent] = true;
  return keep;
}

Result<Snapshot> read_tree(uint32_t parent_pid, const WindowQuery& query, WindowSystem& windows) {
  auto scope = TRY(Scope::open(parent_pid, query.pid, query.window_id, windows));
  Deadline deadline = Clock::now() + std::chrono::milliseconds(query.timeout_ms);
  Node window = TRY(scope.resolve(deadline));
  Tree tree = walk(scope.connection(), window, query, deadline);
  if (tree.rows.empty() || !scope.matches(window)) return fail(texts::kWindowChanged);
  std::vector<bool> keep = projection(tree.rows);
  Snapshot snapshot;
  Json elements = Json::array();
  std::string bus_id = scope.bus_id();
  for (std::size_t i = 0; i < tree.rows.size(); ++i) {
    if (!keep[i]) continue;
    Row& row = tree.rows[i];
    elements.push_back(std::move(row.object));
    if (!row.descriptor) continue;
    Bound bound;
    bound.index = row.element_index;
    bound.click = row.descriptor->click.has_value();
    bound.edit = row.descriptor->baseline.has_value();
    bound.data = to_json(Binding{bus_id, window, scope.target(), std::move(*row.descriptor)});
    snapshot.bindings.push_back(std::move(bound));
  }
  snapshot.state = Json{{"pid", query.pid},
                        {"window_id", query.window_id},
                        {"title", scope.target().title},
                        {"nodes_visited", tree.nodes_visited},
                        {"truncated", tree.truncated},
                        {"elements", std::move(elements)}};
  return snapshot;
}

}  // namespace tovira_desktop::computer::accessibility
