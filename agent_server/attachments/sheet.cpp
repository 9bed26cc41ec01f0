#include "agent_server/attachments/sheet.hpp"

#include <freexl.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-output.h>
#include <sys/mman.h>
#include <unistd.h>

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

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string column_name(int64_t col) {
  std::string out;
  for (int64_t n = col + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

std::string number_text(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.007199254740992e15)
    return std::to_string(static_cast<int64_t>(value));
  char buffer[400];
  auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (done.ec != std::errc()) return std::to_string(value);
  return std::string(buffer, done.ptr);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Built-in date and time formats, and custom codes with date or time letters outside
// quoted text, escapes and bracketed colours or conditions.
bool date_format(uint32_t id, std::string_view code) {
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
      ++i;
    } else if (c == '[') {
      auto close = code.find(']', i);
      if (close == std::string_view::npos) return false;
      std::string_view inside = code.substr(i + 1, close - i - 1);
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

class XlsxBook : public Workbook {
 public:
  XlsxBook(Zip zip) : zip_(std::move(zip)) {}
  Msg<void> load();
  const std::vector<std::string>& sheet_names() const override { return names_; }
  Msg<Grid> sheet(std::size_t index) const override;

 private:
  Zip zip_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
  std::vector<std::string> strings_;
  std::vector<bool> date_styles_;
  bool from_1904_ = false;
};

Msg<void> XlsxBook::load() {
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
      if (e == xml::Event::Empty && name == "si") strings_.emplace_back();
      if (e == xml::Event::Start && name == "rPh") ++phonetic;
      if (e == xml::Event::End && name == "rPh") --phonetic;
      if (e == xml::Event::Start && name == "t") in_text = true;
      if (e == xml::Event::End && name == "t") in_text = false;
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
      if (name == "cellXfs") in_xfs = e == xml::Event::Start;
      if (e == xml::Event::End) continue;
      auto id_of = [&]() -> uint32_t {
        auto v = reader.attribute("numFmtId");
        uint32_t n = 0;
        if (v) std::from_chars(v->data(), v->data() + v->size(), n);
        return n;
      };
      if (name == "numFmt") codes[id_of()] = reader.attribute("formatCode").value_or("");
      if (name == "xf" && in_xfs) {
        uint32_t id = id_of();
        auto code = codes.find(id);
        date_styles_.push_back(date_format(id, code == codes.end() ? std::string_view() : code->second));
      }
    }
  }
  return {};
}

struct SharedFormula {
  uint32_t row, col;
  std::string text;
};

Msg<Grid> XlsxBook::sheet(std::size_t index) const {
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
  auto extend = [&](uint32_t r, uint32_t c) {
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
  };
  auto finish = [&]() -> Msg<void> {
    if (type == "s") {
      std::size_t at = 0;
      std::from_chars(value.data(), value.data() + value.size(), at);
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
      if (!cell.formula.empty() && found == shared.end()) {
        shared.emplace(formula_si, SharedFormula{cell.row, cell.col, cell.formula});
      } else if (cell.formula.empty() && found != shared.end()) {
        cell.formula = shift_formula(found->second.text, int64_t(cell.row) - found->second.row,
                                     int64_t(cell.col) - found->second.col);
      }
    }
    extend(cell.row, cell.col);
    // The box is bounded by the sheet text limit: every cell in it costs at least a byte.
    uint64_t rows = uint64_t(grid.last_row) - grid.first_row + 1, cols = uint64_t(grid.last_col) - grid.first_col + 1;
    if (rows * cols > kMaxSheetText) return fail(texts::kSheetTooLong);
    if (!cell.text.empty() || !cell.formula.empty()) {
      stored += cell.text.size() + cell.formula.size() + 1;
      if (stored > kMaxExpanded) return fail(texts::kSheetTooLong);
      grid.cells.push_back(std::move(cell));
    }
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
      if (r && std::from_chars(r->data(), r->data() + r->size(), n).ec == std::errc() && n >= 1) next_row = n - 1;
      next_col = 0;
    } else if (e == xml::Event::End && name == "row") {
      ++next_row;
    } else if (open && name == "c") {
      cell = Cell{};
      value.clear();
      formula_kind.clear();
      formula_si.clear();
      cell.row = next_row;
      cell.col = next_col;
      if (auto r = reader.attribute("r"); r && !parse_cell_ref(*r, cell.row, cell.col))
        return fail(texts::kBadWorkbook);
      type = reader.attribute("t").value_or("n");
      style = 0;
      if (auto s = reader.attribute("s")) std::from_chars(s->data(), s->data() + s->size(), style);
      in_cell = true;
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
      in_inline = e == xml::Event::End && type == "inlineStr";
    } else if (in_cell && name == "f") {
      if (open) {
        formula_kind = reader.attribute("t").value_or("");
        formula_si = reader.attribute("si").value_or("");
      }
      in_formula = e == xml::Event::Start;
    }
  }
  std::stable_sort(grid.cells.begin(), grid.cells.end(),
                   [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
  return grid;
}

uint16_t le16(std::string_view s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t le32(std::string_view s, std::size_t at) {
  return le16(s, at) | (static_cast<uint32_t>(le16(s, at + 2)) << 16);
}

// The workbook stream of an XLS compound file, read whole under the expansion cap, and the
// name it has there ("Workbook", or "Book" in BIFF5 files).
struct WorkbookStream {
  const char* name;
  std::string bytes;
};

Msg<WorkbookStream> workbook_stream(std::string_view bytes) {
  GsfInput* input = gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), FALSE);
  GsfInfile* file = input ? gsf_infile_msole_new(input, nullptr) : nullptr;
  if (input) g_object_unref(input);
  if (!file) return fail("not a compound file");
  const char* name = "Workbook";
  GsfInput* stream = gsf_infile_child_by_name(file, name);
  if (!stream) stream = gsf_infile_child_by_name(file, name = "Book");
  g_object_unref(file);
  if (!stream) return fail("compound file has no workbook stream");
  auto out = read_expanded([&](char* buffer, std::size_t room) -> Msg<std::size_t> {
    gsf_off_t left = gsf_input_remaining(stream);
    if (left <= 0) return std::size_t{0};
    std::size_t n = std::min<std::size_t>(room, static_cast<std::size_t>(left));
    if (!gsf_input_read(stream, n, reinterpret_cast<guint8*>(buffer))) return fail("workbook stream read failed");
    return n;
  });
  g_object_unref(stream);
  if (!out) return std::unexpected(out.error());
  return WorkbookStream{name, std::move(*out)};
}

// A compound file libgsf writes anew around the one stream: FreeXL reads the container
// itself, and on a broken one (a stream stated longer than its sector chain) it copies past
// the end of its buffers, so it is only ever shown a container that libgsf read, checked and
// wrote.
Msg<std::string> compound_of(const WorkbookStream& stream) {
  GsfOutput* memory = gsf_output_memory_new();
  GsfOutfile* file = gsf_outfile_msole_new(memory);
  GsfOutput* child = file ? gsf_outfile_new_child(file, stream.name, FALSE) : nullptr;
  bool ok = child != nullptr &&
            gsf_output_write(child, stream.bytes.size(), reinterpret_cast<const guint8*>(stream.bytes.data())) &&
            gsf_output_close(child);
  if (child) g_object_unref(child);
  if (file) {
    ok = gsf_output_close(GSF_OUTPUT(file)) && ok;
    g_object_unref(file);
  }
  std::string out;
  if (ok) {
    const guint8* written = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
    out.assign(reinterpret_cast<const char*>(written), static_cast<std::size_t>(gsf_output_size(memory)));
  }
  g_object_unref(memory);
  if (!ok || out.empty()) return fail("workbook stream could not be prepared");
  return out;
}

const char* error_code(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    default: return "#N/A";
  }
}

// freexl leaves out formula results and boolean or error cells; they are read from the
// sheet's own records: FORMULA (with a following STRING for text results) and BOOLERR.
std::map<std::pair<uint32_t, uint32_t>, std::string> computed_cells(std::string_view stream, uint32_t sheet_at) {
  std::map<std::pair<uint32_t, uint32_t>, std::string> out;
  std::size_t at = sheet_at;
  std::optional<std::pair<uint32_t, uint32_t>> awaiting_string;
  for (std::size_t records = 0; at + 4 <= stream.size() && records < 16'777'216; ++records) {
    uint16_t type = le16(stream, at), len = le16(stream, at + 2);
    if (stream.size() - at - 4 < len) break;
    std::string_view body = stream.substr(at + 4, len);
    at += 4 + len;
    if (type == 0x000A) break;  // the sheet's EOF
    if (type == 0x0006 && body.size() >= 14) {
      std::pair<uint32_t, uint32_t> where{le16(body, 0), le16(body, 2)};
      std::string_view result = body.substr(6, 8);
      awaiting_string.reset();
      if (le16(result, 6) != 0xFFFF) {
        double value;
        std::memcpy(&value, result.data(), 8);
        out[where] = number_text(value);
      } else if (result[0] == 0) {
        awaiting_string = where;
      } else if (result[0] == 1) {
        out[where] = result[2] ? "true" : "false";
      } else if (result[0] == 2) {
        out[where] = error_code(static_cast<uint8_t>(result[2]));
      }
    } else if (type == 0x0207 && awaiting_string && body.size() >= 3) {
      std::size_t count = le16(body, 0);
      bool wide = body[2] & 1;
      std::u16string units;
      for (std::size_t i = 0; i < count && 3 + (wide ? 2 * i + 1 : i) < body.size(); ++i)
        units += wide ? static_cast<char16_t>(le16(body, 3 + 2 * i))
                      : static_cast<char16_t>(static_cast<unsigned char>(body[3 + i]));
      std::string text;
      for (char16_t u : units) {
        if (u < 0x80)
          text += static_cast<char>(u);
        else if (u < 0x800)
          text += static_cast<char>(0xC0 | (u >> 6)), text += static_cast<char>(0x80 | (u & 0x3F));
        else
          text += static_cast<char>(0xE0 | (u >> 12)), text += static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
              text += static_cast<char>(0x80 | (u & 0x3F));
      }
      out[*awaiting_string] = std::move(text);
      awaiting_string.reset();
    } else if (type == 0x0205 && body.size() >= 8) {
      std::pair<uint32_t, uint32_t> where{le16(body, 0), le16(body, 2)};
      out[where] = body[7] ? error_code(static_cast<uint8_t>(body[6])) : (body[6] ? "true" : "false");
    }
  }
  return out;
}

// The stream offsets of the sheets' BOF records, in workbook order.
std::vector<uint32_t> sheet_offsets(std::string_view stream) {
  std::vector<uint32_t> out;
  std::size_t at = 0;
  while (at + 4 <= stream.size() && out.size() <= kMaxEntries) {
    uint16_t type = le16(stream, at), len = le16(stream, at + 2);
    if (stream.size() - at - 4 < len) break;
    if (type == 0x0085 && len >= 4) out.push_back(le32(stream, at + 4));
    if (type == 0x000A) break;  // the workbook globals end
    at += 4 + len;
  }
  return out;
}

// freexl reads from a path only: the bytes go into an anonymous memory file first.
class XlsBook : public Workbook {
 public:
  ~XlsBook() override {
    if (handle_) freexl_close(handle_);
    if (fd_ >= 0) ::close(fd_);
  }
  Msg<void> load(std::string_view bytes);
  const std::vector<std::string>& sheet_names() const override { return names_; }
  Msg<Grid> sheet(std::size_t index) const override;

 private:
  int fd_ = -1;
  const void* handle_ = nullptr;
  std::vector<std::string> names_;
  std::string stream_;
  std::vector<uint32_t> offsets_;
};

std::string freexl_text(int code) { return "XLS reader error " + std::to_string(code); }

Msg<void> XlsBook::load(std::string_view bytes) {
  WorkbookStream stream = TRY(workbook_stream(bytes));
  std::string container = TRY(compound_of(stream));
  fd_ = ::memfd_create("xls", MFD_CLOEXEC);
  if (fd_ < 0) return fail("memfd_create failed");
  std::size_t done = 0;
  while (done < container.size()) {
    ssize_t n = ::write(fd_, container.data() + done, container.size() - done);
    if (n <= 0) return fail("memfd write failed");
    done += static_cast<std::size_t>(n);
  }
  container = {};
  std::string path = "/proc/self/fd/" + std::to_string(fd_);
  if (int rc = freexl_open(path.c_str(), &handle_); rc != FREEXL_OK) {
    handle_ = nullptr;
    return fail(freexl_text(rc));
  }
  unsigned int count = 0;
  if (int rc = freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) return fail(freexl_text(rc));
  stream_ = std::move(stream.bytes);
  offsets_ = sheet_offsets(stream_);
  unsigned int password = 0;
  if (freexl_get_info(handle_, FREEXL_BIFF_PASSWORD, &password) == FREEXL_OK && password == FREEXL_BIFF_PASSWORD)
    return fail(texts::kEncryptedXls);
  for (unsigned int i = 0; i < count && i < kMaxEntries; ++i) {
    const char* name = nullptr;
    if (int rc = freexl_get_worksheet_name(handle_, static_cast<unsigned short>(i), &name); rc != FREEXL_OK)
      return fail(freexl_text(rc));
    names_.emplace_back(name ? name : "");
  }
  return {};
}

Msg<Grid> XlsBook::sheet(std::size_t index) const {
  if (int rc = freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index)); rc != FREEXL_OK)
    return fail(freexl_text(rc));
  unsigned int rows = 0;
  unsigned short cols = 0;
  if (int rc = freexl_worksheet_dimensions(handle_, &rows, &cols); rc != FREEXL_OK) return fail(freexl_text(rc));
  Grid grid;
  if (rows == 0 || cols == 0) return grid;
  if (uint64_t(rows) * cols > kMaxSheetText) return fail(texts::kSheetTooLong);
  grid.empty = false;
  grid.last_row = rows - 1;
  grid.last_col = cols - 1u;
  auto computed = index < offsets_.size() ? computed_cells(stream_, offsets_[index])
                                          : std::map<std::pair<uint32_t, uint32_t>, std::string>();
  for (unsigned int r = 0; r < rows; ++r)
    for (unsigned short c = 0; c < cols; ++c) {
      FreeXL_CellValue v;
      if (int rc = freexl_get_cell_value(handle_, r, c, &v); rc != FREEXL_OK) return fail(freexl_text(rc));
      Cell cell{r, c, {}, {}};
      switch (v.type) {
        case FREEXL_CELL_INT: cell.text = std::to_string(v.value.int_value); break;
        case FREEXL_CELL_DOUBLE: cell.text = number_text(v.value.double_value); break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME: cell.text = v.value.text_value ? v.value.text_value : ""; break;
        case FREEXL_CELL_DATE:
          cell.text = std::string(v.value.text_value ? v.value.text_value : "") + " 00:00:00";
          break;
        default: break;
      }
      if (cell.text.empty())
        if (auto found = computed.find({r, c}); found != computed.end()) cell.text = found->second;
      if (!cell.text.empty()) grid.cells.push_back(std::move(cell));
    }
  // freexl counts rows and columns from A1; the box is that of the cells that hold values,
  // as for a workbook package.
  grid.empty = grid.cells.empty();
  if (!grid.empty) {
    grid.first_row = grid.last_row = grid.cells[0].row;
    grid.first_col = grid.last_col = grid.cells[0].col;
    for (const Cell& c : grid.cells) {
      grid.first_row = std::min(grid.first_row, c.row);
      grid.last_row = std::max(grid.last_row, c.row);
      grid.first_col = std::min(grid.first_col, c.col);
      grid.last_col = std::max(grid.last_col, c.col);
    }
  }
  return grid;
}

}  // namespace

bool parse_cell_ref(std::string_view ref, uint32_t& row, uint32_t& col) {
  std::size_t i = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  uint64_t c = 0;
  std::size_t letters = 0;
  while (i < ref.size() && is_upper(ref[i])) {
    c = c * 26 + static_cast<uint64_t>(ref[i] - 'A' + 1);
    ++i;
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

std::string shift_formula(std::string_view f, int64_t rows, int64_t cols) {
  std::string out;
  std::size_t i = 0;
  auto word = [](char c) { return is_upper(c) || is_digit(c) || (c >= 'a' && c <= 'z') || c == '_' || c == '.'; };
  while (i < f.size()) {
    char c = f[i];
    if (c == '"' || c == '\'') {
      auto close = f.find(c, i + 1);
      std::size_t end = close == std::string_view::npos ? f.size() : close + 1;
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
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
      bool follows_word = j < f.size() && (word(f[j]) || f[j] == '(');
      if (letters >= 1 && letters <= 3 && digits >= 1 && !follows_word) {
        uint32_t r = 0, col = 0;
        std::string plain(f.substr(letters_at, letters));
        plain.append(f.substr(digits_at, digits));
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
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466) return number_text(serial);
  double whole = std::floor(serial);
  int64_t ms = std::llround((serial - whole) * 86'400'000.0);
  int64_t days = static_cast<int64_t>(whole);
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

Msg<std::string> render_grid(const Grid& grid) {
  std::string out;
  if (grid.empty) return out;
  std::size_t at = 0;
  for (uint32_t r = grid.first_row; r <= grid.last_row; ++r) {
    for (uint32_t c = grid.first_col; c <= grid.last_col; ++c) {
      if (c != grid.first_col) out += '\t';
      while (at < grid.cells.size() && (grid.cells[at].row < r || (grid.cells[at].row == r && grid.cells[at].col < c)))
        ++at;
      if (at < grid.cells.size() && grid.cells[at].row == r && grid.cells[at].col == c) out += grid.cells[at].text;
      if (out.size() > kMaxSheetText) return fail(texts::kSheetTooLong);
    }
    out += '\n';
    if (out.size() > kMaxSheetText) return fail(texts::kSheetTooLong);
  }
  return out;
}

Msg<std::unique_ptr<Workbook>> open_xlsx(std::string_view bytes) {
  Zip zip = TRY(checked_zip(bytes));
  auto book = std::make_unique<XlsxBook>(std::move(zip));
  TRY(book->load());
  return std::unique_ptr<Workbook>(std::move(book));
}

Msg<std::unique_ptr<Workbook>> open_xls(std::string_view bytes) {
  auto book = std::make_unique<XlsBook>();
  TRY(book->load(bytes));
  return std::unique_ptr<Workbook>(std::move(book));
}

Msg<Json> spreadsheet(const Workbook& book, const Query& query) {
  return sections(query, "sheet", book.sheet_names(), [&](std::size_t index) -> Msg<std::string> {
    Grid grid = TRY(book.sheet(index));
    return render_grid(grid);
  });
}

}  // namespace tovira_app_server::attachments::document
