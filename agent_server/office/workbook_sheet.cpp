// The sheet writer: the request's values placed into one worksheet part. Only sheetData,
// dimension, mergeCells (replace mode) and cols are rewritten; sheet views, formats, page
// setup and everything else of the part keep their bytes. Values are written without
// cached results so the workbook recalculates on open.
#include <algorithm>

#include "agent_server/office/package.hpp"
#include "agent_server/office/texts.hpp"
#include "agent_server/office/workbook.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::office::workbook::sheet {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

// Rebuilds one worksheet part around a block of values. render parses the XML, gathers the old
// rows into maps keyed by row and column, lays the requested cells over them, writes the rows back
// in ascending order and hands the collected edits to patch. In replace mode an old cell survives
// only as an empty styled one; in update mode it keeps its source until a value is written over
// it. The maps hold pointers into the tree and the sheet, so both must outlive them. An error in
// any step returns before patch runs.
constexpr uint32_t kMaxRow = 1'048'576;
constexpr uint32_t kMaxCol = 16'384;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

struct Cell {
  // Held beside the finished XML so that a value written over this cell can inherit the style
  // without reading the XML again.
  std::optional<uint64_t> style;
  std::string xml;
};

struct Row {
  std::string rest;  // the existing row's children other than its cells
  // Null for a row the sheet did not have; finish then writes a new row tag instead of reusing the
  // old one.
  const Node* element = nullptr;
  // Ordered by column, because finish writes cells in map order and the cells of a row must
  // ascend.
  std::map<uint32_t, Cell> cells;
};

using Key = std::pair<uint32_t, uint32_t>;
struct Request {
  const Json* value;
  std::optional<uint64_t> style;
};

std::optional<uint64_t> style_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps: 18446744073709551615 is accepted, and the same
    // number ending in 6 is refused at its last digit.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Compares the namespace URI and not the prefix, so `<x:row>` and `<row>` match alike when both
// resolve to `ns`.
bool is(const Node& n, std::string_view ns, std::string_view local) {
  return n.kind == Node::Kind::Element && n.has_ns && n.ns == ns && n.local == local;
}

// Rows and cells may omit their `r` attribute; each then takes the position after the one before
// it. A row without `r` following row 7 is row 8, and a cell without `r` following C8 is D8.
Result<std::map<uint32_t, Row>> existing_rows(const Tree& tree, std::string_view ns, const Node& data, Mode mode) {
  std::map<uint32_t, Row> rows;
  uint32_t previous = 0;
  for (uint32_t ri : data.children) {
    const Node& r = tree.at(ri);
    if (!is(r, ns, "row")) continue;
    uint32_t number = previous + 1;
    if (const Attribute* a = attribute(r, "r")) {
      auto n = workbook::number(a->value);
      if (!n) return std::unexpected(n.error());
      number = *n;
    } else if (previous >= kMaxRow) {
      return fail(texts::kRowOutOfRange);
    }
    if (number > kMaxRow) return fail(texts::kRowOutOfRange);
    previous = number;
    Row row;
    row.element = &r;
    uint32_t column = 0;
    for (uint32_t ci : r.children) {
      const Node& c = tree.at(ci);
      if (!is(c, ns, "c")) {
        // Whatever is not a cell, text between cells included, is collected here and written back
        // after the last cell.
        row.rest += tree.source(c);
        continue;
      }
      const Attribute* ref = attribute(c, "r");
      if (ref) {
        auto at = address(ref->value);
        if (!at) return std::unexpected(at.error());
        if (at->row != number) return fail(texts::kCellRowMismatch);
        column = at->col;
      } else {
        if (column >= kMaxCol) return fail(texts::kCellColumnOutOfRange);
        ++column;
      }
      std::optional<uint64_t> style;
      if (const Attribute* s = attribute(c, "s")) {
        style = style_number(s->value);
        if (!style) return fail(texts::kBadCellStyle);
      }
      Cell kept;
      if (mode == Mode::Replace) {
        // Replace mode drops an unstyled cell entirely; a styled one is kept empty so that the
        // formatting outlasts the old value.
        if (!style) continue;
        kept = Cell{style, cell_xml(ns, number, column, style, Json())};
      } else {
        // A cell that relied on its position gets an explicit address, since cells inserted before
        // it would otherwise shift it.
        kept = Cell{style,
                    ref ? std::string(tree.source(c)) : set_attribute(tree.text, c, "r", cell_address(number, column))};
      }
      // emplace does not overwrite, so a second kept cell at the same column shows up as a failure
      // instead of silently replacing the first.
      if (!row.cells.emplace(column, std::move(kept)).second) return fail(texts::kDuplicateCell);
    }
    if (!rows.emplace(number, std::move(row)).second) return fail(texts::kDuplicateRow);
  }
  return rows;
}

// A shared, array or data-table formula may only be left alone or written over whole.
Result<void> preserve_formula_groups(const Tree& tree, const Node& data, std::string_view ns,
                                     const std::map<Key, Request>& cells) {
  if (cells.empty()) return {};
  // An explicit stack replaces recursion, so nesting depth does not use the call stack. Children
  // are pushed in reverse so that they are visited in document order.
  std::vector<uint32_t> stack(data.children.rbegin(), data.children.rend());
  while (!stack.empty()) {
    const Node& n = tree.at(stack.back());
    stack.pop_back();
    if (n.kind != Node::Kind::Element) continue;
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back(*it);
    if (!is(n, ns, "f")) continue;
    const Attribute* t = attribute(n, "t");
    if (!t || (t->value != "shared" && t->value != "array" && t->value != "dataTable")) continue;
    const Attribute* ref = attribute(n, "ref");
    // A formula without `ref` names no area of its own, so there is nothing to measure here.
    if (!ref) continue;
    auto area = Area::parse(ref->value);
    if (!area) return std::unexpected(area.error());
    uint64_t count = 0;
    // Keys sort by row and then column, so the scan starts at the first requested cell of the
    // area's top row and stops after its bottom row; columns outside the area add nothing.
    for (auto it = cells.lower_bound({area->r0, 1}); it != cells.end() && it->first.first <= area->r1; ++it)
      count += it->first.second >= area->c0 && it->first.second <= area->c1;
    uint64_t size = uint64_t{area->r1 - area->r0 + 1} * (area->c1 - area->c0 + 1);
    // For a group over B2:B5 the size is 4: writing none or all four cells passes, writing two is
    // refused.
    if (count > 0 && count < size) return std::unexpected(format(texts::kPartialFormulaGroup, ref->value));
  }
  return {};
}

std::string finish(const Tree& tree, const Row& row, uint32_t n, std::string_view ns) {
  std::string inner;
  for (const auto& [col, cell] : row.cells) inner += cell.xml;
  inner += row.rest;
  // A new row declares the namespace itself, so it resolves correctly even where the sheet binds
  // `ns` to a prefix.
  if (!row.element) return format(R"(<row xmlns="{}" r="{}">{}</row>)", ns, n, inner);
  std::string out = replace_inner(tree.source(*row.element), inner);
  if (attribute(*row.element, "r")) return out;
  // The row had no number, so one is added at the end of its start tag. Quotes are tracked because
  // XML allows a bare > inside an attribute value, which must not be taken for the end of the tag.
  char quote = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return format(R"({} r="{}"{})", out.substr(0, i), n, out.substr(i));
    }
  }
  return out;
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Each code point of `s` in turn.
template <typename F>
void code_points(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the sequence length, so the input is expected to be UTF-8; the
    // bound in the loop below stops a sequence cut off at the end of the text from reading past
    // it.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp);
    i += n;
  }
}

}  // namespace

Result<Area> Area::parse(std::string_view text) {
  auto colon = text.find(':');
  std::string_view first = colon == std::string_view::npos ? text : text.substr(0, colon);
  std::string_view last = colon == std::string_view::npos ? text : text.substr(colon + 1);
  auto a = address(first);
  if (!a) return std::unexpected(a.error());
  auto b = address(last);
  if (!b) return std::unexpected(b.error());
  // The corners must run from top left to bottom right: B2:D4 is accepted, D4:B2 is not. A single
  // address gives an area of one cell.
  if (a->row > b->row || a->col > b->col) return std::unexpected(format(texts::kBadArea, text));
  return Area{a->row, a->col, b->row, b->col};
}

std::string string_cell(std::string_view open, std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A literal _xHHHH_ would read back as an escaped character: its underscore is escaped.
    if (text[i] == '_' && i + 6 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && hex(text[i + 2]) &&
        hex(text[i + 3]) && hex(text[i + 4]) && hex(text[i + 5]) && text[i + 6] == '_') {
      // The text _x0041_ becomes _x005F_x0041_, which reads back as the seven characters typed and
      // not as the letter A.
      kept += "_x005F_";
      kept.append(text.substr(i + 1, 6));
      i += 6;
    } else if (text[i] == '\r') {
      // An XML parser turns a bare carriage return into a line feed, so it is written in escaped
      // form to survive reading.
      kept += "_x000D_";
    } else {
      kept += text[i];
    }
  }
  std::string out(open);
  out += R"( t="inlineStr"><is><t xml:space="preserve">)";
  escape_xml(out, kept);
  out += "</t></is></c>";
  return out;
}

std::string cell_xml(std::string_view ns, uint32_t row, uint32_t col, std::optional<uint64_t> style,
                     const Json& value) {
  // The tag is left open here, because each kind of value below adds its own attributes and
  // closing.
  std::string open = format(R"(<c xmlns="{}" r="{}")", ns, cell_address(row, col));
  if (style) open += format(R"( s="{}")", *style);
  if (value.is_null()) return open + "/>";
  if (value.is_boolean()) return format(R"({} t="b"><v>{}</v></c>)", open, value.get<bool>() ? 1 : 0);
  if (value.is_number()) return format("{}><v>{}</v></c>", open, json::dump(value));
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // A lone "=" is too short to be a formula and is written as text.
    if (s.size() > 1 && s[0] == '=') {
      std::string formula;
      escape_xml(formula, std::string_view(s).substr(1));
      return format("{}><f>{}</f></c>", open, formula);
    }
    // A leading apostrophe marks text that only looks like a formula: '=A1 is stored as the string
    // =A1, without the apostrophe.
    if (s.starts_with("'=")) return string_cell(open, std::string_view(s).substr(1));
    return string_cell(open, s);
  }
  return string_cell(open, json::dump(value));
}

uint64_t display_width(std::string_view text) {
  uint64_t widest = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    uint64_t width = 0;
    // Code points from U+2E81 up, where the East Asian scripts lie, count as two columns. Of the
    // lines "abc" and "日本" the second is wider, 4 against 3.
    code_points(line, [&](uint32_t cp) { width += cp >= 0x2E81 ? 2 : 1; });
    widest = std::max(widest, width);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return widest;
}

uint64_t value_width(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // The result of a formula is not known here, so a fixed width stands in for it.
    if (s.size() > 1 && s[0] == '=') return 10;
    return display_width(s);
  }
  return json::dump(value).size();
}

std::string column(std::string_view text, std::string_view ns, uint32_t first, uint32_t last, const Node* existing,
                   std::optional<uint64_t> width) {
  std::string out = format(R"(<col xmlns="{}" min="{}" max="{}")", ns, first, last);
  if (existing)
    for (const auto& a : existing->attributes) {
      std::string_view source = text.substr(a.start, a.end - a.start);
      // min, max and the default namespace are written anew above, and repeating an attribute
      // would make the XML malformed. Prefixed declarations are kept because copied attributes may
      // use their prefixes.
      if (a.declaration ? source.starts_with("xmlns=") : (a.local == "min" || a.local == "max")) continue;
      if (width && !a.declaration && (a.local == "width" || a.local == "customWidth")) continue;
      out += ' ';
      out += source;
    }
  // The clamp and the margin keep written widths between 8 and 60: a measured 3 gives 8, 20 gives
  // 22 and 100 gives 60.
  if (width) out += format(R"( width="{}" customWidth="1")", std::clamp<uint64_t>(*width, 6, 58) + 2);
  out += "/>";
  return out;
}

Result<std::string> column_widths(const Tree& tree, std::string_view ns, const Node* cols, Widths widths) {
  // Keyed by first column, with the last column and the XML as the value, so the pieces come out
  // in ascending order however they were added.
  std::map<uint32_t, std::pair<uint32_t, std::string>> pieces;
  auto put = [&](uint32_t first, uint32_t last, const Node* existing, std::optional<uint64_t> width) {
    pieces[first] = {last, column(tree.text, ns, first, last, existing, width)};
  };
  if (cols) {
    for (uint32_t i : cols->children) {
      const Node& c = tree.at(i);
      if (!is(c, ns, "col")) continue;
      const Attribute* min = attribute(c, "min");
      const Attribute* max = attribute(c, "max");
      auto first = number(min ? std::string_view(min->value) : std::string_view());
      if (!first) return std::unexpected(first.error());
      auto last = number(max ? std::string_view(max->value) : std::string_view());
      if (!last) return std::unexpected(last.error());
      bool overlap = false;
      // Earlier pieces do not overlap one another, so only the nearest one starting at or before
      // `last` needs checking: it collides if it ends at or after `first`.
      if (auto it = pieces.upper_bound(*last); it != pieces.begin()) overlap = std::prev(it)->second.first >= *first;
      if (*last < *first || *last > kMaxCol || overlap) return fail(texts::kBadColumnRanges);
      uint32_t cursor = *first;
      // Splits an old range around the measured columns. A range 1 to 5 with a width for column 3
      // becomes 1-2, 3 and 4-5; all three keep the old attributes, and only column 3 gets a new
      // width.
      for (auto it = widths.lower_bound(*first); it != widths.end() && it->first <= *last;) {
        if (cursor < it->first) put(cursor, it->first - 1, &c, std::nullopt);
        put(it->first, it->first, &c, it->second);
        cursor = it->first + 1;
        it = widths.erase(it);
      }
      if (cursor <= *last) put(cursor, *last, &c, std::nullopt);
    }
  }
  // Used widths were erased above, so what remains are columns that no existing range covered.
  for (const auto& [c, w] : widths) put(c, c, nullptr, w);
  std::string content;
  for (const auto& [first, piece] : pieces) content += piece.second;
  if (cols) return replace_inner(tree.source(*cols), content);
  return format(R"(<cols xmlns="{}">{}</cols>)", ns, content);
}

Result<std::string> render(std::string_view xml, std::string_view ns, const Sheet& sheet,
                           std::optional<uint64_t> header_style, bool auto_width) {
  auto parsed = parse(xml);
  if (!parsed) return std::unexpected(parsed.error());
  const Tree& tree = *parsed;
  const Node& root = tree.root_node();
  if (!root.has_ns || root.ns != ns || root.local != "worksheet") return fail(texts::kBadWorksheet);
  const Node* data = child(tree, root, "sheetData");
  if (!data) return fail(texts::kNoSheetData);
  auto rows = existing_rows(tree, ns, *data, sheet.mode);
  if (!rows) return std::unexpected(rows.error());
  std::string_view start_text = tovira::platform::text::trim(sheet.start);
  auto start = address(start_text.empty() ? std::string_view("A1") : start_text);
  if (!start) return std::unexpected(start.error());

  const Node* merges = child(tree, root, "mergeCells");
  std::vector<Area> areas;
  if (sheet.mode == Mode::Update && merges)
    for (uint32_t i : merges->children) {
      const Node& m = tree.at(i);
      if (!is(m, ns, "mergeCell")) continue;
      const Attribute* ref = attribute(m, "ref");
      auto area = Area::parse(ref ? std::string_view(ref->value) : std::string_view());
      if (!area) return std::unexpected(area.error());
      areas.push_back(*area);
    }
  uint64_t count = 0;
  for (const auto& r : sheet.rows) count += r.size();
  // Each value is tested against the merged areas one by one, and this bounds that work: 50'000
  // values with 100 areas just pass.
  if (count * areas.size() > 5'000'000) return fail(texts::kTooManyMerges);

  Widths widths;
  std::map<Key, Request> cells;
  for (std::size_t i = 0; i < sheet.rows.size(); ++i)
    for (std::size_t j = 0; j < sheet.rows[i].size(); ++j) {
      const Json& v = sheet.rows[i][j];
      auto r = static_cast<uint32_t>(start->row + i), c = static_cast<uint32_t>(start->col + j);
      if (auto_width) {
        // The entry is created even for a null, so a column holding only nulls is still written,
        // at the smallest width.
        uint64_t& w = widths[c];
        w = std::max(w, value_width(v));
      }
      Key target{r, c};
      for (const auto& a : areas)
        if (a.contains(r, c)) {
          // A value that falls inside a merged area goes to its top-left cell, the one a merged
          // area displays: with B2:D4 merged, a value for C3 is written to B2.
          target = {a.r0, a.c0};
          break;
        }
      cells[target] = Request{&v, i == 0 ? header_style : std::nullopt};
    }
  if (sheet.mode == Mode::Update)
    if (auto ok = preserve_formula_groups(tree, *data, ns, cells); !ok) return std::unexpected(ok.error());
  for (const auto& [key, request] : cells) {
    // Creates the row if the sheet lacks it, leaving its element null.
    Row& row = (*rows)[key.first];
    std::optional<uint64_t> style = request.style;
    auto old = row.cells.find(key.second);
    // The header style wins; otherwise the cell keeps the style it had, in both modes. A null
    // value therefore clears the content but not the formatting.
    if (!style && old != row.cells.end()) style = old->second.style;
    row.cells[key.second] = Cell{style, cell_xml(ns, key.first, key.second, style, *request.value)};
  }
  std::string text;
  for (const auto& [n, row] : *rows) text += finish(tree, row, n, ns);

  Edits edits;
  edits.push_back({data->start, data->end, replace_children(xml, *data, text)});
  // The recorded extent may no longer match the cells. The element is optional in a worksheet, so
  // it is dropped rather than recomputed.
  if (const Node* dimension = child(tree, root, "dimension")) edits.push_back({dimension->start, dimension->end, ""});
  if (sheet.mode == Mode::Replace && merges) edits.push_back({merges->start, merges->end, ""});
  if (!widths.empty()) {
    const Node* cols = child(tree, root, "cols");
    auto written = column_widths(tree, ns, cols, std::move(widths));
    if (!written) return std::unexpected(written.error());
    // Without an existing cols element the new one goes directly before sheetData, as the
    // worksheet schema fixes that order.
    if (cols)
      edits.push_back({cols->start, cols->end, std::move(*written)});
    else
      edits.push_back({data->start, data->start, std::move(*written)});
  }
  return patch(xml, std::move(edits));
}

}  // namespace tovira_app_server::office::workbook::sheet
