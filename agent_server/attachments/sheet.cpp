/*
 * Turns an xlsx package into tab-separated text, one sheet at a time. The package is opened and
 * checked first, then its relationships, sheet list, shared strings and styles are read into
 * lookup tables that the cell parser indexes. A sheet's own part is parsed on demand into a grid
 * of sorted cells with a bounding box, which the renderer walks row by row. The number, date and
 * formula helpers work on plain values. Rendering goes through the Workbook interface, so it does
 * not depend on the format the book came from.
 */
#include "agent_server/attachments/sheet.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <map>
#include <set>

#include "agent_server/attachments/office.hpp"
#include "agent_server/attachments/texts.hpp"
#include "agent_server/attachments/xml.hpp"

namespace tovira_app_server::attachments::document {

using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes a zero-based column. Letters have no zero digit, so one is subtracted before each
// division: column 27 starts as n = 28, gives B, then n = 1 gives A, making AB.
std::string column_name(int64_t col) {
  std::string out;
  for (int64_t n = col + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so negative days are lowered first to round down: z = -1 must
  // land in era -1, not 0, or doe would be negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March here, which puts the leap day at the end of the counted year.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February fall at the end of a year counted from March, so they belong to the next
  // calendar year.
  y += m <= 2;
}

// load() must succeed before sheet() is called, since the cell parser relies on the tables it
// fills.
class XlsxBook : public Workbook {
 public:
  XlsxBook(Zip zip) : zip_(std::move(zip)) {}
  Result<void> load();
  const std::vector<std::string>& sheet_names() const override { return names_; }
  Result<Grid> sheet(std::size_t index) const override;

 private:
  Zip zip_;
  std::vector<std::string> names_;
  // Parallel to names_: the package path of the sheet with the same index. Both are pushed
  // together.
  std::vector<std::string> parts_;
  // Indexed by the value of a cell of type s.
  std::vector<std::string> strings_;
  // Indexed by a cell's s attribute: true where that style shows a number as a date or time.
  std::vector<bool> date_styles_;
  bool from_1904_ = false;
};

// The relationships come first because the sheet list resolves its ids through them. Only the
// workbook part is required; without shared strings or styles the tables stay empty. A document
// type declaration in any of these parts fails the load.
Result<void> XlsxBook::load() {
  std::map<std::string, std::string> targets;
  if (zip_.find("xl/_rels/workbook.xml.rels")) {
    std::string rels = TRY(zip_.read(std::string_view("xl/_rels/workbook.xml.rels")));
    xml::Reader reader(rels);
    for (;;) {
      xml::Event e = TRY(reader.next());
      if (e == xml::Event::Done) break;
      if (e == xml::Event::Doctype) return fail(texts::kDoctype);
      if ((e == xml::Event::Start || e == xml::Event::Empty) && reader.local_name() == "Relationship") {
        auto id = reader.attribute("Id");
        auto target = reader.attribute("Target");
        // An incomplete or unresolvable relationship is skipped here and fails the load only if a
        // sheet refers to it.
        if (!id || !target) continue;
        if (auto part = resolve_office_target("xl", *target)) targets[*id] = *part;
      }
    }
  }
  std::string workbook = TRY(zip_.read(std::string_view("xl/workbook.xml")));
  {
    xml::Reader reader(workbook);
    for (;;) {
      xml::Event e = TRY(reader.next());
      if (e == xml::Event::Done) break;
      if (e == xml::Event::Doctype) return fail(texts::kDoctype);
      if (e != xml::Event::Start && e != xml::Event::Empty) continue;
      if (reader.local_name() == "workbookPr") {
        auto flag = reader.attribute("date1904");
        from_1904_ = flag && (*flag == "1" || *flag == "true");
      } else if (reader.local_name() == "sheet") {
        auto id = reader.prefixed_attribute("id");
        auto found = id ? targets.find(*id) : targets.end();
        if (found == targets.end()) return fail(texts::kBadWorkbook);
        if (names_.size() >= kMaxEntries) return fail(texts::kBadWorkbook);
        names_.push_back(reader.attribute("name").value_or(""));
        parts_.push_back(found->second);
      }
    }
  }
  if (zip_.find("xl/sharedStrings.xml")) {
    std::string shared = TRY(zip_.read(std::string_view("xl/sharedStrings.xml")));
    xml::Reader reader(shared);
    bool in_text = false;
    int phonetic = 0;
    std::size_t total = 0;
    for (;;) {
      xml::Event e = TRY(reader.next());
      if (e == xml::Event::Done) break;
      if (e == xml::Event::Doctype) return fail(texts::kDoctype);
      std::string_view name = e == xml::Event::Text ? "" : reader.local_name();
      if (e == xml::Event::Start && name == "si") strings_.emplace_back();
      // An empty item still takes a slot; without it, later strings would shift and cells would
      // show the wrong text.
      if (e == xml::Event::Empty && name == "si") strings_.emplace_back();
      // Phonetic guides carry text elements of their own, which must not be mixed into the string
      // they annotate.
      if (e == xml::Event::Start && name == "rPh") ++phonetic;
      if (e == xml::Event::End && name == "rPh") --phonetic;
      if (e == xml::Event::Start && name == "t") in_text = true;
      if (e == xml::Event::End && name == "t") in_text = false;
      // Appending joins the runs of a rich text item into one string.
      if (e == xml::Event::Text && in_text && phonetic == 0 && !strings_.empty()) {
        strings_.back() += reader.text();
        total += reader.text().size();
        if (total > kMaxExpanded) return fail(texts::kSheetTooLong);
      }
    }
  }
  if (zip_.find("xl/styles.xml")) {
    std::string styles = TRY(zip_.read(std::string_view("xl/styles.xml")));
    xml::Reader reader(styles);
    std::map<uint32_t, std::string> codes;
    bool in_xfs = false;
    for (;;) {
      xml::Event e = TRY(reader.next());
      if (e == xml::Event::Done) break;
      if (e == xml::Event::Doctype) return fail(texts::kDoctype);
      if (e == xml::Event::Text || e == xml::Event::Other) continue;
      std::string_view name = reader.local_name();
      // Other style lists hold xf elements too, but a cell's style number counts only those in
      // cellXfs.
      if (name == "cellXfs") in_xfs = e == xml::Event::Start;
      if (e == xml::Event::End) continue;
      auto id_of = [&]() -> uint32_t {
        auto v = reader.attribute("numFmtId");
        uint32_t n = 0;
        if (v) std::from_chars(v->data(), v->data() + v->size(), n);
        return n;
      };
      // Codes are collected in the same pass that looks them up, which works because the format
      // places numFmts before cellXfs.
      if (name == "numFmt") codes[id_of()] = reader.attribute("formatCode").value_or("");
      if (name == "xf" && in_xfs) {
        uint32_t id = id_of();
        // An id without a custom code is judged by its number alone.
        auto code = codes.find(id);
        date_styles_.push_back(date_format(id, code == codes.end() ? std::string_view() : code->second));
      }
    }
  }
  return {};
}

// The first cell of a shared formula group, with its text; the others derive theirs from it by
// distance.
struct SharedFormula {
  uint32_t row, col;
  std::string text;
};

// Widens the grid's box to hold the cell at (r, c).
void extend(Grid& grid, uint32_t r, uint32_t c) {
  // The first cell sets all four bounds; later cells can only widen them.
  if (grid.empty) {
    grid.first_row = grid.last_row = r;
    grid.first_col = grid.last_col = c;
    grid.empty = false;
    return;
  }
  grid.first_row = std::min(grid.first_row, r);
  grid.last_row = std::max(grid.last_row, r);
  grid.first_col = std::min(grid.first_col, c);
  grid.last_col = std::max(grid.last_col, c);
}

// The index must be below the number of sheet names. Cells may omit their position, so a running
// row and column stand in for it.
Result<Grid> XlsxBook::sheet(std::size_t index) const {
  std::string part = TRY(zip_.read(std::string_view(parts_[index])));
  xml::Reader reader(part);
  Grid grid;
  std::map<std::string, SharedFormula> shared;
  uint32_t next_row = 0, next_col = 0;
  bool in_cell = false, in_value = false, in_inline = false, in_formula = false;
  Cell cell;
  std::string type, value, formula_kind, formula_si;
  uint32_t style = 0;
  std::size_t stored = 0;
  // Completes the current cell once its content is read: makes the text by type, resolves a shared
  // formula, widens the box and stores the cell.
  auto finish = [&]() -> Result<void> {
    if (type == "s") {
      std::size_t at = 0;
      std::from_chars(value.data(), value.data() + value.size(), at);
      // An empty value would otherwise parse as index 0 and show the first shared string.
      if (value.empty() || at >= strings_.size()) return fail(texts::kBadWorkbook);
      cell.text = strings_[at];
    } else if (type == "b") {
      cell.text = value.empty() ? "" : (value == "1" || value == "true" ? "true" : "false");
    } else if (type == "str" || type == "inlineStr" || type == "e" || type == "d") {
      cell.text = value;
    } else if (!value.empty()) {
      double number = 0;
      auto parsed = std::from_chars(value.data(), value.data() + value.size(), number);
      if (parsed.ec != std::errc()) {
        cell.text = value;
      } else if (style < date_styles_.size() && date_styles_[style]) {
        cell.text = serial_date_text(number, from_1904_);
      } else {
        cell.text = number_text(number);
      }
    }
    if (formula_kind == "shared" && !formula_si.empty()) {
      auto found = shared.find(formula_si);
      // The cell with text founds the group and later empty ones shift it: with A2*2 in C2, the
      // cell C5 is three rows down and gets A5*2.
      if (!cell.formula.empty() && found == shared.end()) {
        shared.emplace(formula_si, SharedFormula{cell.row, cell.col, cell.formula});
      } else if (cell.formula.empty() && found != shared.end()) {
        cell.formula = shift_formula(found->second.text, int64_t(cell.row) - found->second.row,
                                     int64_t(cell.col) - found->second.col);
      }
    }
    // Blank cells widen the box as well, though they are not stored below.
    extend(grid, cell.row, cell.col);
    // The box is bounded by the sheet text limit: every cell in it costs at least a byte.
    uint64_t rows = uint64_t(grid.last_row) - grid.first_row + 1, cols = uint64_t(grid.last_col) - grid.first_col + 1;
    // The product needs 64 bits: 1048576 rows by 16384 columns is 2^34.
    if (rows * cols > kMaxSheetText) return fail(texts::kSheetTooLong);
    if (!cell.text.empty() || !cell.formula.empty()) {
      stored += cell.text.size() + cell.formula.size() + 1;
      if (stored > kMaxExpanded) return fail(texts::kSheetTooLong);
      grid.cells.push_back(std::move(cell));
    }
    // The next cell without a reference sits one to the right. This relies on the move above
    // leaving the integer col as it was.
    next_col = cell.col + 1;
    return {};
  };
  for (;;) {
    xml::Event e = TRY(reader.next());
    if (e == xml::Event::Done) break;
    if (e == xml::Event::Doctype) return fail(texts::kDoctype);
    if (e == xml::Event::Text) {
      if (in_cell && (in_value || in_inline)) value += reader.text();
      if (in_cell && in_formula) cell.formula += reader.text();
      continue;
    }
    if (e == xml::Event::Other) continue;
    std::string_view name = reader.local_name();
    bool open = e == xml::Event::Start || e == xml::Event::Empty;
    if (open && name == "row") {
      auto r = reader.attribute("r");
      uint32_t n = 0;
      // Row numbers are one-based in the file. A missing or unreadable one keeps the running row,
      // so a row after row 5 becomes row 6.
      if (r && std::from_chars(r->data(), r->data() + r->size(), n).ec == std::errc() && n >= 1) next_row = n - 1;
      next_col = 0;
    } else if (e == xml::Event::End && name == "row") {
      ++next_row;
    } else if (open && name == "c") {
      // State left from the previous cell would leak into this one, as a cell may lack a value or
      // a formula.
      cell = Cell{};
      value.clear();
      formula_kind.clear();
      formula_si.clear();
      cell.row = next_row;
      cell.col = next_col;
      // The running position is set first, and an explicit reference overrides it.
      if (auto r = reader.attribute("r"); r && !parse_cell_ref(*r, cell.row, cell.col))
        return fail(texts::kBadWorkbook);
      type = reader.attribute("t").value_or("n");
      style = 0;
      if (auto s = reader.attribute("s")) std::from_chars(s->data(), s->data() + s->size(), style);
      in_cell = true;
      // A self-closed element brings no end event, so the cell is completed here.
      if (e == xml::Event::Empty) {
        in_cell = false;
        TRY(finish());
      }
    } else if (e == xml::Event::End && name == "c" && in_cell) {
      in_cell = false;
      TRY(finish());
    } else if (in_cell && name == "v") {
      in_value = e == xml::Event::Start;
    } else if (in_cell && name == "is") {
      in_inline = e == xml::Event::Start;
    } else if (in_cell && name == "rPh") {
      // Phonetic text pauses the gathering of inline text, and its end resumes it.
      in_inline = e == xml::Event::End && type == "inlineStr";
    } else if (in_cell && name == "f") {
      // Attributes are read from a self-closed element too, since a follower in a shared group may
      // carry only its kind and index.
      if (open) {
        formula_kind = reader.attribute("t").value_or("");
        formula_si = reader.attribute("si").value_or("");
      }
      in_formula = e == xml::Event::Start;
    }
  }
  // render_grid needs row-then-column order, which the file may not keep. A stable sort leaves
  // cells at the same position in file order, and the first of them is shown.
  std::stable_sort(grid.cells.begin(), grid.cells.end(),
                   [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
  return grid;
}

}  // namespace

// Whole numbers below 2^53 print without a decimal point. Others use the shortest fixed notation
// that reads back to the same double, so no exponent appears.
std::string number_text(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.007199254740992e15)
    return std::to_string(static_cast<int64_t>(value));
  // Fixed notation can need over 300 characters for very large or very small doubles.
  char buffer[400];
  auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (done.ec != std::errc()) return std::to_string(value);
  return std::string(buffer, done.ptr);
}

// Built-in date and time formats, and custom codes with date or time letters outside
// quoted text, escapes and bracketed colours or conditions.
bool date_format(uint32_t id, std::string_view code) {
  // These ids count as dates whatever the code says.
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58)) return true;
  if (code.empty()) return false;
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      quoted = c != '"';
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Each of these takes the next character as its argument, so a letter there is no date part.
      ++i;
    } else if (c == '[') {
      auto close = code.find(']', i);
      if (close == std::string_view::npos) return false;
      std::string_view inside = code.substr(i + 1, close - i - 1);
      // A bracketed elapsed time such as [h]:mm is a time, while [Red] or [Magenta] is skipped as
      // a colour.
      if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'm' || inside[0] == 's' || inside[0] == 'H'))
        return true;
      i = close;
    } else {
      char l = static_cast<char>(c | 0x20);
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
    }
  }
  return false;
}

// Accepts references such as C5 or $C$5 and yields zero-based row 4, column 2. The outputs are
// written only on success, and the whole string must match.
bool parse_cell_ref(std::string_view ref, uint32_t& row, uint32_t& col) {
  std::size_t i = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  uint64_t c = 0;
  std::size_t letters = 0;
  while (i < ref.size() && is_upper(ref[i])) {
    c = c * 26 + static_cast<uint64_t>(ref[i] - 'A' + 1);
    ++i;
    // The caps on letters and digits keep both sums small before the range check.
    if (++letters > 3) return false;
  }
  if (i < ref.size() && ref[i] == '$') ++i;
  uint64_t r = 0;
  std::size_t digits = 0;
  while (i < ref.size() && is_digit(ref[i])) {
    r = r * 10 + static_cast<uint64_t>(ref[i] - '0');
    ++i;
    if (++digits > 7) return false;
  }
  if (i != ref.size() || letters == 0 || digits == 0 || c > 16384 || r == 0 || r > 1048576) return false;
  row = static_cast<uint32_t>(r - 1);
  col = static_cast<uint32_t>(c - 1);
  return true;
}

// Moves relative references and keeps the parts pinned by a dollar sign: A1+$B$2 shifted by two
// rows and one column becomes B3+$B$2.
std::string shift_formula(std::string_view f, int64_t rows, int64_t cols) {
  std::string out;
  std::size_t i = 0;
  auto word = [](char c) { return is_upper(c) || is_digit(c) || (c >= 'a' && c <= 'z') || c == '_' || c == '.'; };
  while (i < f.size()) {
    char c = f[i];
    // Quoted strings and sheet names are copied whole. A doubled quote inside simply starts
    // another quoted piece, and an unclosed one runs to the end.
    if (c == '"' || c == '\'') {
      auto close = f.find(c, i + 1);
      std::size_t end = close == std::string_view::npos ? f.size() : close + 1;
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
    // A reference cannot start in the middle of a word.
    bool start = (c == '$' || is_upper(c)) && (i == 0 || !word(f[i - 1]));
    if (start) {
      std::size_t j = i;
      bool col_abs = false, row_abs = false;
      if (f[j] == '$') col_abs = true, ++j;
      std::size_t letters_at = j;
      while (j < f.size() && is_upper(f[j])) ++j;
      std::size_t letters = j - letters_at;
      if (j < f.size() && f[j] == '$') row_abs = true, ++j;
      std::size_t digits_at = j;
      while (j < f.size() && is_digit(f[j])) ++j;
      std::size_t digits = j - digits_at;
      // Keeps function names such as LOG10( and longer names such as A1_x from being taken for
      // references.
      bool follows_word = j < f.size() && (word(f[j]) || f[j] == '(');
      if (letters >= 1 && letters <= 3 && digits >= 1 && !follows_word) {
        uint32_t r = 0, col = 0;
        std::string plain(f.substr(letters_at, letters));
        plain.append(f.substr(digits_at, digits));
        // A name beyond the last column, such as ZZZ1, fails here and is copied unchanged.
        if (parse_cell_ref(plain, r, col)) {
          int64_t nc = col_abs ? col : int64_t(col) + cols;
          int64_t nr = row_abs ? r : int64_t(r) + rows;
          if (nc < 0 || nr < 0) {
            out += "#REF!";
          } else {
            if (col_abs) out += '$';
            out += column_name(nc);
            if (row_abs) out += '$';
            out += std::to_string(nr + 1);
          }
          i = j;
          continue;
        }
      }
      out.append(f.substr(i, std::max<std::size_t>(j - i, 1)));
      i = std::max(j, i + 1);
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string serial_date_text(double serial, bool from_1904) {
  // Values outside the range are returned as plain numbers.
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466) return number_text(serial);
  double whole = std::floor(serial);
  int64_t ms = std::llround((serial - whole) * 86'400'000.0);
  int64_t days = static_cast<int64_t>(whole);
  // A fraction just below one can round up to a full day, which would print as hour 24 without
  // this carry.
  if (ms >= 86'400'000) ++days, ms -= 86'400'000;
  // Day 0 of the 1900 system is 1899-12-30 once past the phantom 29 February 1900.
  int64_t epoch = from_1904 ? -24107 : (days < 60 ? -25568 : -25569);
  int64_t y;
  unsigned m, d;
  civil(epoch + days, y, m, d);
  char buffer[64];
  int64_t secs = ms / 1000;
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  std::string out = buffer;
  if (ms % 1000) {
    std::snprintf(buffer, sizeof buffer, ".%03lld", static_cast<long long>(ms % 1000));
    out += buffer;
  }
  return out;
}

// Needs sorted cells, as a single cursor moves through them alongside the box. With x in B2 and y
// in C3, the first line is x and a tab, the second a tab and y.
Result<std::string> render_grid(const Grid& grid) {
  std::string out;
  if (grid.empty) return out;
  std::size_t at = 0;
  for (uint32_t r = grid.first_row; r <= grid.last_row; ++r) {
    for (uint32_t c = grid.first_col; c <= grid.last_col; ++c) {
      if (c != grid.first_col) out += '\t';
      while (at < grid.cells.size() && (grid.cells[at].row < r || (grid.cells[at].row == r && grid.cells[at].col < c)))
        ++at;
      if (at < grid.cells.size() && grid.cells[at].row == r && grid.cells[at].col == c) out += grid.cells[at].text;
      // Checked at each position, so long runs of blank cells count toward the limit too.
      if (out.size() > kMaxSheetText) return fail(texts::kSheetTooLong);
    }
    out += '\n';
    if (out.size() > kMaxSheetText) return fail(texts::kSheetTooLong);
  }
  return out;
}

Result<std::unique_ptr<Workbook>> open_xlsx(std::string_view bytes) {
  Zip zip = TRY(checked_zip(bytes));
  auto book = std::make_unique<XlsxBook>(std::move(zip));
  // Loading happens before the book is handed out as a Workbook; on failure the book is dropped
  // and the error returned.
  TRY(book->load());
  return std::unique_ptr<Workbook>(std::move(book));
}

Result<Json> spreadsheet(const Workbook& book, const Query& query) {
  // The callback parses and renders just the sheet it is given, so a bad sheet fails only when it
  // is read.
  return sections(query, "sheet", book.sheet_names(), [&](std::size_t index) -> Result<std::string> {
    Grid grid = TRY(book.sheet(index));
    return render_grid(grid);
  });
}

}  // namespace tovira_app_server::attachments::document
