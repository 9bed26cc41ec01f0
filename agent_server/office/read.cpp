// read_office: the Word body as Markdown-like text, a workbook window as a Markdown table,
// and presentation slides as sections, each paged for the model.
#include <algorithm>
#include <map>

#include "agent_server/attachments/office.hpp"
#include "agent_server/attachments/package.hpp"
#include "agent_server/attachments/sheet.hpp"
#include "agent_server/attachments/xml.hpp"
#include "agent_server/office/office.hpp"
#include "agent_server/office/package.hpp"
#include "agent_server/office/slides.hpp"
#include "agent_server/office/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::office {

namespace doc = tovira_app_server::attachments::document;
namespace xml = tovira_app_server::attachments::xml;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

// Page size in bytes, while the offsets handed to and from callers count characters;
// character_page converts between the two.
constexpr std::size_t kPageBytes = 61'440;
// Bounds the text built from a Word body, so a small package that unpacks to a huge document ends
// in an error instead of growing without limit.
constexpr std::size_t kMaxWordText = 8'388'608;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string extension_of(std::string_view path) {
  // A path without a dot is taken whole, so a path of just "docx" counts as that extension.
  auto dot = path.rfind('.');
  return lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

std::optional<std::string> text_field(const Json& request, std::string_view key) {
  const Json* v = tovira::platform::json::get(request, key);
  // A value of another type is treated like a missing field, not as an error.
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A decimal number with an optional leading "+".
std::optional<int64_t> small_number(std::string_view s) {
  s = ptext::trim(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Nine digits at most keep the value below one billion, so the casts to int in word_marker
  // cannot overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct Paragraph {
  // heading is 1 to 6 and wins over a list marker; list is the nesting level 0 to 8 and counts
  // only when numbered is set.
  std::optional<int> heading, list;
  bool numbered = false;
  std::string text;
};

// Handles the elements that need no end event, so word can call it for both start and empty
// elements. Outside a paragraph it does nothing.
void word_marker(const xml::Reader& r, std::optional<Paragraph>& p) {
  if (!p) return;
  auto name = r.local_name();
  if (name == "tab") {
    p->text += '\t';
  } else if (name == "br" || name == "cr") {
    p->text += '\n';
  } else if (name == "pStyle") {
    // The prefixed attribute is preferred and the bare one is the fallback.
    auto val = r.prefixed_attribute("val");
    if (!val) val = r.attribute("val");
    if (!val) return;
    std::string v = lower(*val);
    p->heading.reset();
    if (v.starts_with("heading")) {
      // Seven is the length of "heading": "Heading2" is lowered to "heading2" and gives 2, while
      // "Heading7" or a name with other text after the word leaves a plain paragraph.
      auto n = small_number(std::string_view(v).substr(7));
      if (n && *n >= 1 && *n <= 6) p->heading = static_cast<int>(*n);
    }
  } else if (name == "ilvl") {
    auto val = r.prefixed_attribute("val");
    if (!val) val = r.attribute("val");
    if (!val) return;
    auto n = small_number(*val);
    if (n && *n <= 8)
      p->list = static_cast<int>(*n);
    else
      p->list.reset();
  }
}

// The offset argument; the caller has already refused one that is not a non-negative integer.
std::optional<uint64_t> offset_of(const Json& request) {
  const Json* v = tovira::platform::json::get(request, "offset");
  // A negative signed value must be turned away before the unsigned read below, which would make
  // it a huge offset.
  if (!v || !v->is_number_integer() || (!v->is_number_unsigned() && v->get<int64_t>() < 0)) return std::nullopt;
  return v->get<uint64_t>();
}

// Streams the body once. Paragraph text gathers in para and, at the paragraph's end, goes to out,
// or to cell when inside a table; cells build row, and finished rows go to out. The whole text is
// built on each call, and the requested page is cut from it last.
Result<Json> word(std::string_view bytes, const Json& request) {
  auto zip = doc::checked_zip(bytes);
  if (!zip) return std::unexpected(zip.error());
  auto body = zip->read(std::string_view("word/document.xml"));
  if (!body) return std::unexpected(body.error());
  xml::Reader r(*body);
  std::string out, row, cell;
  std::optional<Paragraph> para;
  bool in_text = false, header = true;
  // Table nesting. Rows and cells are tracked at depth 1 alone, so the text of a nested table
  // flows into the outer cell that holds it.
  int depth = 0;
  std::size_t cells = 0;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(ev.error());
    if (*ev == xml::Event::Done) break;
    auto name = r.local_name();
    switch (*ev) {
      case xml::Event::Start:
        if (name == "t") {
          in_text = true;
        } else if (name == "p") {
          para = Paragraph{};
        } else if (name == "tbl") {
          if (depth == 0) {
            depth = 1;
            header = true;
            // A list item ends with a single line break, so one more is added to put a blank line
            // before the table. Without it Markdown would read the table as part of the item.
            if (!out.empty() && out.back() == '\n' && (out.size() == 1 || out[out.size() - 2] != '\n')) out += '\n';
          } else {
            ++depth;
          }
        } else if (name == "tr" && depth == 1) {
          row.clear();
          cells = 0;
        } else if (name == "tc" && depth == 1) {
          cell.clear();
        } else if (name == "numPr") {
          if (para) para->numbered = true;
        } else {
          word_marker(r, para);
        }
        break;
      case xml::Event::Empty: word_marker(r, para); break;
      case xml::Event::Text:
        // Text outside a text element, such as the white space between tags, is ignored.
        if (in_text && para) para->text += r.text();
        break;
      case xml::Event::End:
        if (name == "t") {
          in_text = false;
        } else if (name == "p") {
          if (!para) break;
          std::string text(ptext::trim(para->text));
          if (depth >= 1) {
            // Paragraphs of one cell are joined by a space, because a Markdown table row has to
            // stay on one line.
            if (!cell.empty() && !text.empty()) cell += ' ';
            cell += text;
          } else {
            if (para->heading) {
              out.append(static_cast<std::size_t>(*para->heading), '#');
              out += ' ';
            } else if (para->numbered) {
              // Two spaces per level: level 2 gives four spaces and then the dash. A numbered item
              // without a level sits at 0.
              out.append(static_cast<std::size_t>(para->list.value_or(0)) * 2, ' ');
              out += "- ";
            }
            out += text;
            // List items follow each other directly; other paragraphs are parted by a blank line.
            out += para->numbered ? "\n" : "\n\n";
          }
          para.reset();
        } else if (name == "tc" && depth == 1) {
          row += "| " + table_cell(cell) + " ";
          ++cells;
          cell.clear();
        } else if (name == "tr" && depth == 1) {
          if (!row.empty()) {
            out += row + "|\n";
            // The separator goes after the first row written and has one column per cell of that
            // row, so two cells give "| --- | --- |".
            if (header) {
              out += "|";
              for (std::size_t i = 0; i < cells; ++i) out += " --- |";
              out += "\n";
            }
            header = false;
          }
          row.clear();
          cell.clear();
        } else if (name == "tbl") {
          if (depth > 0 && --depth == 0) out += '\n';
        }
        break;
      case xml::Event::Doctype: return fail(texts::kDoctype);
      default: break;
    }
    // Checked after each event and including the unfinished paragraph, cell and row, so one
    // enormous paragraph is stopped before it ever reaches out.
    if (out.size() + cell.size() + row.size() + (para ? para->text.size() : 0) > kMaxWordText)
      return fail(texts::kWordTooLong);
  }
  return character_page(out, offset_of(request).value_or(0));
}

// The corner of an A1 range: a cell, letters alone (whole columns) or digits alone (rows).
std::optional<std::pair<uint32_t, uint32_t>> corner(std::string_view text, uint32_t row, uint32_t col) {
  // Dollar signs are dropped, so "$B$3" reads as "B3": column 1 and row 2, both zero-based. A
  // missing part keeps the row or col passed in, which is how whole columns and whole rows get
  // their outer bounds.
  std::string s;
  for (char c : ptext::trim(text))
    if (c != '$') s += c;
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  uint64_t letters = 0;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) {
    if (i >= 3) return std::nullopt;
    // Letters are base 26 digits from 1 to 26: "AB" is 1 * 26 + 2 = 28, so column 27 after the
    // subtraction below.
    letters = letters * 26 + static_cast<uint64_t>(std::toupper(static_cast<unsigned char>(s[i])) - 'A' + 1);
    ++i;
  }
  if (i > 3) return std::nullopt;
  if (i < s.size()) {
    uint64_t n = 0;
    for (std::size_t j = i; j < s.size(); ++j) {
      if (s[j] < '0' || s[j] > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(s[j] - '0');
      // Stops inside the loop, so a long run of digits cannot overflow n.
      if (n > 0xffffffffULL) return std::nullopt;
    }
    // Row numbers start at 1; a zero would wrap around in the subtraction below.
    if (n == 0) return std::nullopt;
    row = static_cast<uint32_t>(n - 1);
  }
  if (letters) col = static_cast<uint32_t>(letters - 1);
  // The sheet limits are 1,048,576 rows and 16,384 columns; "XFD1048576" is the last cell
  // accepted.
  if (row > 1'048'575 || col >= 16'384) return std::nullopt;
  return std::pair{row, col};
}

Result<Json> workbook(std::string_view bytes, const Json& request) {
  if (auto zip = doc::checked_zip(bytes); !zip) return std::unexpected(zip.error());
  auto book = doc::open_xlsx(bytes);
  if (!book) return std::unexpected(book.error());
  const auto& names = (*book)->sheet_names();
  std::string wanted(ptext::trim(text_field(request, "sheet").value_or("")));
  std::size_t index = 0;
  // Without a sheet name the first sheet is used, so there must be one.
  if (wanted.empty()) {
    if (names.empty()) return fail(texts::kNoSheets);
  } else {
    auto it = std::find(names.begin(), names.end(), wanted);
    if (it == names.end()) {
      std::string all;
      for (const auto& n : names) all += (all.empty() ? "" : common::texts::kListSeparator) + n;
      return std::unexpected(format(texts::kSheetMissing, wanted, all));
    }
    index = static_cast<std::size_t>(it - names.begin());
  }
  std::optional<std::pair<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>>> range;
  std::string range_text(ptext::trim(text_field(request, "range").value_or("")));
  if (!range_text.empty()) {
    std::string_view rt = range_text;
    // A sheet prefix such as "Data!" is dropped; the sheet is chosen by the sheet field alone.
    if (auto bang = rt.rfind('!'); bang != std::string_view::npos) rt = rt.substr(bang + 1);
    auto colon = rt.find(':');
    // The first corner fills missing parts with the lowest row and column and the second with the
    // highest, so "A:C" covers each row of columns 0 to 2. Without a colon both corners come from
    // the same text, so "B2" is one cell and "B" a whole column.
    auto a = corner(colon == std::string_view::npos ? rt : rt.substr(0, colon), 0, 0);
    auto b = corner(colon == std::string_view::npos ? rt : rt.substr(colon + 1), 1'048'575, 16'383);
    if (!a || !b) return fail(texts::kBadRange);
    // Sorting rows and columns separately lets the corners come in any order, as in "C3:A1".
    range = {{std::min(a->first, b->first), std::min(a->second, b->second)},
             {std::max(a->first, b->first), std::max(a->second, b->second)}};
  }
  auto grid = (*book)->sheet(index);
  if (!grid) return std::unexpected(grid.error());
  Json names_json = Json::array();
  for (const auto& n : names) names_json.push_back(n);
  Json out = Json::object();
  out["sheet"] = names[index];
  out["sheets"] = names_json;
  out["text"] = "";
  out["truncated"] = false;
  if (grid->empty || grid->cells.empty()) return out;
  uint32_t used_row = 0, used_col = 0;
  // Holds pointers into grid->cells, so grid must stay alive and unchanged while the table is
  // built. If a position occurs twice, the later cell wins.
  std::map<std::pair<uint32_t, uint32_t>, const doc::Cell*> at;
  for (const auto& c : grid->cells) {
    used_row = std::max(used_row, c.row);
    used_col = std::max(used_col, c.col);
    at[{c.row, c.col}] = &c;
  }
  out["rows"] = used_row + 1;
  out["columns"] = used_col + 1;
  uint32_t r0 = 0, c0 = 0, r1 = used_row, c1 = used_col;
  if (range) {
    r0 = range->first.first;
    c0 = range->first.second;
    // The end is pulled back to the used area, so a whole-column range does not run through a
    // million empty rows.
    r1 = std::min(range->second.first, used_row);
    c1 = std::min(range->second.second, used_col);
  }
  // The range starts beyond the used area: the text stays empty and truncated stays false.
  if (r0 > r1 || c0 > c1) return out;
  // The window is at most 200 rows by 32 columns. The sum is done in 64 bits before it is limited
  // to the last used row or column.
  uint32_t wr1 = std::min<uint64_t>(uint64_t{r0} + 199, r1), wc1 = std::min<uint64_t>(uint64_t{c0} + 31, c1);
  // The cell budget is shared out evenly: 32 columns get 1,792 bytes each, one column the full
  // 57,344. What remains of the page is for the header, row numbers and separators.
  std::size_t n = wc1 - c0 + 1, limit = 57'344 / n;
  std::string table = texts::kRowHeader;
  for (uint32_t c = c0; c <= wc1; ++c) table += " " + column_name(c) + " |";
  table += "\n| --- |";
  for (std::size_t i = 0; i < n; ++i) table += " --- |";
  table += "\n";
  bool clipped = false;
  uint32_t next = r0;
  for (uint32_t r = r0; r <= wr1; ++r) {
    std::string line = format("| {} |", r + 1);
    bool row_clipped = false;
    for (uint32_t c = c0; c <= wc1; ++c) {
      std::string text;
      if (auto it = at.find({r, c}); it != at.end()) {
        text = it->second->text;
        std::string_view f = it->second->formula;
        while (f.starts_with('=')) f.remove_prefix(1);
        // The formula follows the shown value, as in "6 (=SUM(A1:A3))"; its own leading equals
        // signs were stripped so that just one appears.
        if (!f.empty()) text += format(" (={})", f);
      }
      text = table_cell(text);
      bool cut = false;
      if (text.size() > limit) {
        // Steps back over UTF-8 continuation bytes, so a character is never cut in half.
        std::size_t end = limit;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
        cut = true;
      }
      line += " " + text + (cut ? "…" : "") + " |";
      row_clipped |= cut;
    }
    // One byte is kept for the line break added below, so the table stays within 61,440 bytes.
    if (table.size() + line.size() > 61'439) break;
    table += line + "\n";
    // Taken over after the row has been written; a row left for the next range must not mark this
    // page as clipped.
    clipped |= row_clipped;
    next = r + 1;
  }
  out["text"] = table;
  out["range"] = cell_range(r0, c0, next - 1, wc1);
  // next falls short of r1 both when the 200-row window ends and when the page fills up early, so
  // one test covers the two cases.
  bool more_rows = next <= r1, more_cols = uint64_t{c0} + 31 < c1;
  if (more_rows) out["nextRange"] = cell_range(next, c0, r1, wc1);
  // Names the columns to the right for all rows of the request, not just for the rows shown here.
  if (more_cols) out["nextColumnRange"] = cell_range(r0, wc1 + 1, r1, c1);
  if (clipped) out["clippedCells"] = true;
  out["truncated"] = clipped || more_rows || more_cols;
  return out;
}

}  // namespace

// The letters have no zero digit, hence the minus one at each step: 27 gives "B", then 27 / 26 - 1
// = 0 gives "A", and the reversal makes "AB".
std::string column_name(uint32_t col) {
  std::string out;
  uint64_t c = col;
  for (;;) {
    out += static_cast<char>('A' + c % 26);
    if (c <= 25) break;
    c = c / 26 - 1;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string cell_range(uint32_t r0, uint32_t c0, uint32_t r1, uint32_t c1) {
  // Zero-based bounds become one-based rows: (0, 0, 9, 2) is "A1:C10".
  return format("{}{}:{}{}", column_name(c0), uint64_t{r0} + 1, column_name(c1), uint64_t{r1} + 1);
}

// Backslashes are escaped as well as pipes, so a backslash already in the text cannot be mistaken
// for the escape of a pipe. Each line break becomes a space to keep the row on one line.
std::string table_cell(std::string_view text) {
  std::string out;
  for (char c : ptext::trim(text)) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '|')
      out += "\\|";
    else if (c == '\r' || c == '\n')
      out += ' ';
    else
      out += c;
  }
  return out;
}

Result<Json> character_page(std::string_view text, uint64_t offset) {
  std::size_t start = 0;
  // Walks character by character, since UTF-8 characters differ in length. An offset equal to the
  // text's length gives an empty last page; a larger one is an error.
  for (uint64_t walked = 0; walked < offset; ++walked) {
    if (start >= text.size()) return fail(texts::kBadOffset);
    ++start;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  }
  // The page ends at the byte limit, then moves back to the start of a character so that the next
  // page begins with a whole one.
  std::size_t end = std::min(text.size(), start + kPageBytes);
  while (end < text.size() && end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string_view page = text.substr(start, end - start);
  Json out = Json::object();
  out["text"] = std::string(page);
  out["truncated"] = end < text.size();
  if (end < text.size()) {
    uint64_t chars = 0;
    for (unsigned char c : page)
      if ((c & 0xC0) != 0x80) ++chars;
    // Counted in characters to match the offset argument: a full page of two-byte characters moves
    // the offset by 30,720, not 61,440.
    out["nextOffset"] = offset + chars;
  }
  return out;
}

Result<Json> read_workspace_office(std::string_view bytes, const Json& request) {
  // The type is chosen by the extension alone; a missing path gives an empty one and ends in the
  // error below.
  std::string ext = extension_of(text_field(request, "path").value_or(""));
  if (ext == "docx" || ext == "docm" || ext == "dotx" || ext == "dotm") return word(bytes, request);
  if (ext == "pptx" || ext == "pptm" || ext == "potx" || ext == "potm" || ext == "ppsx")
    return read_presentation(bytes, request);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xltx" || ext == "xltm") return workbook(bytes, request);
  return fail(texts::kNotOfficeOpenXml);
}

}  // namespace tovira_app_server::office
