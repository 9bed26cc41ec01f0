// read_office over a presentation: each requested slide as a Markdown-like section with
// its title, hidden mark, bulleted and indented text, tables and speaker notes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/office/office.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::office {

// One page of the slides `request` names ("slides", "offset").
tovira::platform::Result<Json> read_presentation(std::string_view bytes, const Json& request);

namespace presentation_markup {

// A read-only element tree of one slide part: local names, the few attributes the
// reader looks at, and the text directly inside each text (`t`) element.
struct Node {
  std::string name;
  std::optional<std::string> type, show, lvl;
  std::string text;
  std::vector<Node> children;
};

// The tree of `part`, or none when it is no UTF-8, malformed, has a document type
// declaration or more than `max_nodes` nodes.
std::optional<Node> parse_tree(std::string_view part, std::size_t max_nodes);

struct Paragraph {
  std::string text;
  int level = 0;
  std::optional<bool> bullet;
};

std::vector<Paragraph> paragraphs(const Node& body);
const Node* child(const Node& node, std::string_view name);
tovira::platform::Result<void> append_table(const Node& table, std::string& body);

}  // namespace presentation_markup

}  // namespace tovira_app_server::office
