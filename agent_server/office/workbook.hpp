// write_xlsx: the request record, the sheet writer and the workbook writer, and the XML
// editing primitives they share. Parts of an existing workbook are parsed into a read-only
// tree only to find elements and their byte ranges; changes are spliced into the text as
// read, so every byte no edit covers stays as it was.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/office/office.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::office::workbook {

enum class Mode { Replace, Update };

struct Sheet {
  std::string name;
  std::vector<std::vector<Json>> rows;
  std::string start;
  Mode mode = Mode::Replace;
};

struct Workbook {
  std::string path;
  std::vector<Sheet> sheets;
  bool header_bold = false;
  std::optional<bool> auto_width;

  // The tool's arguments read and checked against the write limits.
  static tovira::platform::Result<Workbook> parse(std::string_view arguments);
  // A new workbook, or `existing` with the requested sheets written.
  tovira::platform::Result<std::string> render(const std::optional<std::string>& existing) const;
};

// The write tool's two steps: the target path of the arguments, and the new file's bytes.
tovira::platform::Result<std::string> target(std::string_view arguments);
tovira::platform::Result<std::string> render(std::string_view arguments, const std::optional<std::string>& before);

// --- XML tree with byte ranges ---

struct Attribute {
  std::string_view local;
  std::string_view ns;  // empty: no namespace
  std::string value;    // references resolved
  std::size_t start, end;
  bool declaration = false;  // xmlns or xmlns:prefix, never found by `attribute`
};

struct Node {
  enum class Kind : uint8_t { Element, Text, Other };
  Kind kind = Kind::Other;
  bool has_ns = false;
  std::size_t start = 0, end = 0;
  std::string_view ns, local;
  // Views into the tree's two pools: a large part costs one allocation per pool, not two
  // per node.
  std::span<const Attribute> attributes;
  std::span<const uint32_t> children;
};

// Nodes point into the tree's pools, so a tree moves but never copies.
struct Tree {
  std::string_view text;
  std::vector<Node> nodes;
  std::vector<Attribute> attribute_pool;
  std::vector<uint32_t> child_pool;
  uint32_t root = 0;
  std::set<std::string, std::less<>> names;  // namespace URIs the nodes point into

  Tree() = default;
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const Node& root_node() const { return nodes[root]; }
  const Node& at(uint32_t i) const { return nodes[i]; }
  std::string_view source(const Node& n) const { return text.substr(n.start, n.end - n.start); }
};

inline constexpr std::size_t kMaxNodes = 2'000'000;

tovira::platform::Result<Tree> parse(std::string_view text);
const Node* child(const Tree& tree, const Node& parent, std::string_view local);
const Attribute* attribute(const Node& element, std::string_view local);
// The content of an element, or none for an empty-element tag.
std::optional<std::pair<std::size_t, std::size_t>> content_range(std::string_view text, std::size_t start,
                                                                 std::size_t end);
std::string replace_inner(std::string_view element_text, std::string_view content);
std::string set_attribute(std::string_view text, const Node& element, std::string_view name, std::string_view value);
std::string append_children(std::string_view text, const Node& element, std::string_view extra);
std::string replace_children(std::string_view text, const Node& element, std::string_view content);

struct Edit {
  std::size_t start, end;
  std::string text;
};
using Edits = std::vector<Edit>;

void append_at_end(std::string_view text, const Node& element, Edits& edits, std::string_view child_text);
void insert_child(std::string_view text, const Tree& tree, const Node& parent, Edits& edits,
                  std::string_view child_text);
tovira::platform::Result<std::string> patch(std::string_view text, Edits edits);

tovira::platform::Result<uint32_t> number(std::string_view text);
struct Address {
  uint32_t row, col;
};
tovira::platform::Result<Address> address(std::string_view text);
std::string cell_address(uint32_t row, uint32_t col);

// --- the sheet writer ---

namespace sheet {

struct Area {
  uint32_t r0, c0, r1, c1;
  static tovira::platform::Result<Area> parse(std::string_view text);
  bool contains(uint32_t r, uint32_t c) const { return r >= r0 && r <= r1 && c >= c0 && c <= c1; }
};

using Widths = std::map<uint32_t, uint64_t>;

tovira::platform::Result<std::string> render(std::string_view xml, std::string_view ns, const Sheet& sheet,
                                             std::optional<uint64_t> header_style, bool auto_width);
std::string cell_xml(std::string_view ns, uint32_t row, uint32_t col, std::optional<uint64_t> style, const Json& value);
std::string string_cell(std::string_view open, std::string_view text);
uint64_t display_width(std::string_view text);
uint64_t value_width(const Json& value);
tovira::platform::Result<std::string> column_widths(const Tree& tree, std::string_view ns, const Node* cols,
                                                    Widths widths);
std::string column(std::string_view text, std::string_view ns, uint32_t first, uint32_t last, const Node* existing,
                   std::optional<uint64_t> width);

}  // namespace sheet

}  // namespace tovira_app_server::office::workbook
