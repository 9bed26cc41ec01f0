// Legacy Excel workbooks (BIFF8, and BIFF5/7 of Excel 95) read from their own records. The
// workbook stream comes out of the compound file through libgsf; everything after that is
// ours: each record is checked to lie in the stream before its body is used, every count is
// checked against the bytes it claims, shared strings are followed across their CONTINUE
// records, and a sheet keeps only the cells that hold values, under the sheet text limit.
// (A general-purpose XLS library copied past its buffers on hostile record streams; a reader
// that does only what the model needs can check all of it.)
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "agent_server/attachments/compound.hpp"
#include "agent_server/attachments/legacy.hpp"
#include "agent_server/attachments/sheet.hpp"
#include "agent_server/attachments/texts.hpp"

namespace tovira_app_server::attachments::document {

using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> broken() { return fail(texts::kBadWorkbook); }

// Record types.
constexpr uint16_t kBof = 0x0809;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kFilePass = 0x002F;
constexpr uint16_t kCodePage = 0x0042;
constexpr uint16_t kDateMode = 0x0022;
constexpr uint16_t kFormat = 0x041E;
constexpr uint16_t kXf = 0x00E0;
constexpr uint16_t kBoundSheet = 0x0085;
constexpr uint16_t kSst = 0x00FC;
constexpr uint16_t kContinue = 0x003C;
constexpr uint16_t kLabelSst = 0x00FD;
constexpr uint16_t kLabel = 0x0204;
constexpr uint16_t kRString = 0x00D6;
constexpr uint16_t kNumber = 0x0203;
constexpr uint16_t kRk = 0x027E;
constexpr uint16_t kMulRk = 0x00BD;
constexpr uint16_t kFormula = 0x0006;
constexpr uint16_t kString = 0x0207;
constexpr uint16_t kBoolErr = 0x0205;
constexpr uint16_t kShrFmla = 0x04BC;
constexpr uint16_t kArray = 0x0221;
constexpr uint16_t kTable = 0x0236;

uint16_t u16(std::string_view s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t u32(std::string_view s, std::size_t at) { return u16(s, at) | (static_cast<uint32_t>(u16(s, at + 2)) << 16); }
double f64(std::string_view s, std::size_t at) {
  uint64_t bits = u32(s, at) | (static_cast<uint64_t>(u32(s, at + 4)) << 32);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

struct Record {
  uint16_t type = 0;
  std::string_view body;
};

// Records from an offset on; the stream's end, or a record whose stated body runs past it,
// ends the walk.
class Records {
 public:
  Records(std::string_view stream, std::size_t at) : stream_(stream), at_(at) {}
  std::optional<Record> next() {
    if (at_ > stream_.size() || stream_.size() - at_ < 4) return std::nullopt;
    uint16_t type = u16(stream_, at_), len = u16(stream_, at_ + 2);
    if (stream_.size() - at_ - 4 < len) return std::nullopt;
    Record r{type, stream_.substr(at_ + 4, len)};
    at_ += 4 + std::size_t{len};
    return r;
  }
  std::optional<uint16_t> peek() const {
    if (at_ > stream_.size() || stream_.size() - at_ < 4) return std::nullopt;
    return u16(stream_, at_);
  }

 private:
  std::string_view stream_;
  std::size_t at_;
};

// A record body and the CONTINUE bodies after it, read as one run of bytes, except that
// characters of a string split between two bodies go on with a fresh width flag.
class Pieces {
 public:
  explicit Pieces(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}
  bool at_end() {
    settle();
    return index_ >= parts_.size();
  }
  std::optional<uint8_t> byte() {
    settle();
    if (index_ >= parts_.size()) return std::nullopt;
    return static_cast<uint8_t>(parts_[index_][offset_++]);
  }
  std::optional<uint16_t> word() {
    auto a = byte(), b = byte();
    if (!a || !b) return std::nullopt;
    return static_cast<uint16_t>(*a | (*b << 8));
  }
  std::optional<uint32_t> dword() {
    auto a = word(), b = word();
    if (!a || !b) return std::nullopt;
    return *a | (static_cast<uint32_t>(*b) << 16);
  }
  bool skip(uint64_t n) {
    while (n > 0) {
      settle();
      if (index_ >= parts_.size()) return false;
      uint64_t room = parts_[index_].size() - offset_;
      uint64_t step = std::min(room, n);
      offset_ += static_cast<std::size_t>(step);
      n -= step;
    }
    return true;
  }
  // `count` characters, one or two bytes wide; where they run into the next body, it starts
  // with the width flag of the rest.
  bool chars(std::size_t count, bool wide, std::u16string& out) {
    while (count > 0) {
      if (index_ >= parts_.size()) return false;
      if (offset_ == parts_[index_].size()) {
        if (++index_ >= parts_.size() || parts_[index_].empty()) return false;
        wide = parts_[index_][0] & 1;
        offset_ = 1;
        continue;
      }
      std::string_view part = parts_[index_];
      std::size_t width = wide ? 2 : 1;
      std::size_t room = (part.size() - offset_) / width;
      if (room == 0) return false;  // half a character before the body ends
      std::size_t n = std::min(room, count);
      for (std::size_t i = 0; i < n; ++i)
        out += wide ? static_cast<char16_t>(u16(part, offset_ + 2 * i))
                    : static_cast<char16_t>(static_cast<unsigned char>(part[offset_ + i]));
      offset_ += n * width;
      count -= n;
    }
    return true;
  }

 private:
  void settle() {
    while (index_ < parts_.size() && offset_ == parts_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
  }
  std::vector<std::string_view> parts_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

using legacy::cp1252;
using legacy::utf8;

// The 8-bit text of a BIFF5 workbook, in the code page its CODEPAGE record names.
class CodePage {
 public:
  CodePage() = default;
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;
  ~CodePage() {
    if (converter_) ucnv_close(converter_);
  }
  void set(uint16_t page) {
    if (converter_) ucnv_close(converter_);
    converter_ = nullptr;
    // 1252 (and its Macintosh-era alias 32769) and 1200 (no 8-bit text at all) keep the
    // built-in table; 367 is ASCII, 10000 and 32768 Mac Roman.
    if (page == 1252 || page == 32769 || page == 1200) return;
    std::string name = page == 367                      ? "US-ASCII"
                       : page == 10000 || page == 32768 ? "macintosh"
                                                        : "windows-" + std::to_string(page);
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status)) {
      if (converter_) ucnv_close(converter_);
      converter_ = nullptr;
      status = U_ZERO_ERROR;
      converter_ = ucnv_open(("cp" + std::to_string(page)).c_str(), &status);
      if (U_FAILURE(status)) {
        if (converter_) ucnv_close(converter_);
        converter_ = nullptr;
      }
    }
  }
  std::u16string decode(std::string_view bytes) const {
    std::u16string out;
    if (!converter_) {
      for (char c : bytes) out += cp1252(static_cast<unsigned char>(c));
      return out;
    }
    // A byte gives at most two UTF-16 units in every table ICU has.
    out.resize(2 * bytes.size() + 1);
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(converter_);
    int32_t n = ucnv_toUChars(converter_, out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status) || n < 0) {
      out.clear();
      for (char c : bytes) out += cp1252(static_cast<unsigned char>(c));
      return out;
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  UConverter* converter_ = nullptr;
};

const char* error_code(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    default: return "#N/A";
  }
}

// An RK number: a 30-bit integer or the high 30 bits of a double, either possibly in
// hundredths.
double rk_value(uint32_t rk) {
  double value;
  if (rk & 2) {
    value = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return rk & 1 ? value / 100 : value;
}

// The workbook stream of an XLS compound file, read whole under the expansion cap, and the
// name it has there ("Workbook", or "Book" in BIFF5 files).
struct WorkbookStream {
  std::string name;
  std::string bytes;
};

Result<WorkbookStream> workbook_stream(std::string_view bytes) {
  Compound file = TRY(Compound::open(bytes));
  std::string name = file.has("Workbook") || !file.has("Book") ? "Workbook" : "Book";
  std::string stream = TRY(file.stream(name));
  return WorkbookStream{std::move(name), std::move(stream)};
}

class XlsBook : public Workbook {
 public:
  Result<void> load(std::string_view bytes);
  const std::vector<std::string>& sheet_names() const override { return names_; }
  Result<Grid> sheet(std::size_t index) const override;

 private:
  // A string of a BIFF8 record (16-bit count, width flag, characters) or, in BIFF5, a count
  // and bytes in the workbook's code page; `count_bytes` is 1 or 2. Nothing when it does not
  // fit in `body` from `at`.
  std::optional<std::string> text_at(std::string_view body, std::size_t at, int count_bytes) const;
  Result<void> read_strings(const Record& sst, Records& records);

  std::string stream_;
  bool biff8_ = true;
  bool from_1904_ = false;
  CodePage code_page_;
  std::vector<std::string> names_;
  std::vector<uint32_t> offsets_;
  std::vector<std::string> strings_;
  std::vector<bool> date_styles_;
};

std::optional<std::string> XlsBook::text_at(std::string_view body, std::size_t at, int count_bytes) const {
  if (at > body.size() || body.size() - at < static_cast<std::size_t>(count_bytes)) return std::nullopt;
  std::size_t count = count_bytes == 1 ? static_cast<unsigned char>(body[at]) : u16(body, at);
  at += static_cast<std::size_t>(count_bytes);
  if (!biff8_) {
    if (body.size() - at < count) return std::nullopt;
    return utf8(code_page_.decode(body.substr(at, count)));
  }
  if (body.size() - at < 1) return count == 0 ? std::optional<std::string>("") : std::nullopt;
  bool wide = body[at] & 1;
  ++at;
  std::size_t bytes = wide ? 2 * count : count;
  if (body.size() - at < bytes) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i < count; ++i)
    units += wide ? static_cast<char16_t>(u16(body, at + 2 * i))
                  : static_cast<char16_t>(static_cast<unsigned char>(body[at + i]));
  return utf8(units);
}

Result<void> XlsBook::read_strings(const Record& sst, Records& records) {
  std::vector<std::string_view> parts{sst.body};
  while (records.peek() == kContinue) parts.push_back(records.next()->body);
  Pieces p(std::move(parts));
  auto total = p.dword(), unique = p.dword();
  if (!total || !unique) return broken();
  std::size_t stored = 0;
  for (uint32_t k = 0; k < *unique && !p.at_end(); ++k) {
    auto count = p.word();
    auto flags = count ? p.byte() : std::nullopt;
    if (!flags) return broken();
    std::optional<uint16_t> runs = uint16_t{0};
    std::optional<uint32_t> extension = uint32_t{0};
    if (*flags & 0x08) runs = p.word();
    if (*flags & 0x04) extension = p.dword();
    std::u16string units;
    if (!runs || !extension || !p.chars(*count, *flags & 0x01, units)) return broken();
    if (!p.skip(4ull * *runs) || !p.skip(*extension)) return broken();
    strings_.push_back(utf8(units));
    stored += strings_.back().size() + 1;
    if (stored > kMaxExpanded) return fail(texts::kSheetTooLong);
  }
  return {};
}

Result<void> XlsBook::load(std::string_view bytes) {
  WorkbookStream stream = TRY(workbook_stream(bytes));
  stream_ = std::move(stream.bytes);
  Records records(stream_, 0);
  auto bof = records.next();
  if (!bof || bof->type != kBof || bof->body.size() < 4) return broken();
  uint16_t version = u16(bof->body, 0);
  biff8_ = version == 0x0600 || (version != 0x0500 && stream.name == "Workbook");
  std::map<uint16_t, std::string> formats;
  std::vector<uint16_t> xf_formats;
  while (auto r = records.next()) {
    const std::string_view body = r->body;
    if (r->type == kEof) break;
    if (r->type == kFilePass) return fail(texts::kEncryptedXls);
    if (r->type == kCodePage && body.size() >= 2) {
      code_page_.set(u16(body, 0));
    } else if (r->type == kDateMode && body.size() >= 2) {
      from_1904_ = u16(body, 0) == 1;
    } else if (r->type == kFormat && body.size() >= 2) {
      if (auto code = text_at(body, 2, biff8_ ? 2 : 1)) formats[u16(body, 0)] = std::move(*code);
    } else if (r->type == kXf && body.size() >= 4) {
      if (xf_formats.size() < 65536) xf_formats.push_back(u16(body, 2));
    } else if (r->type == kBoundSheet && body.size() >= 6) {
      if (names_.size() >= kMaxEntries) return broken();
      auto name = text_at(body, 6, 1);
      if (!name) return broken();
      offsets_.push_back(u32(body, 0));
      names_.push_back(std::move(*name));
    } else if (r->type == kSst && biff8_) {
      TRY(read_strings(*r, records));
    }
  }
  for (uint16_t id : xf_formats) {
    auto code = formats.find(id);
    date_styles_.push_back(date_format(id, code == formats.end() ? std::string_view() : code->second));
  }
  return {};
}

// The cells read, row-major, where a hostile sheet stores one cell twice the later record
// holding, with the box they fill; a box larger than the sheet text limit is refused.
Result<Grid> bounded_grid(Grid grid) {
  // Row-major, and where a hostile sheet stores one cell twice, the later record holds.
  std::stable_sort(grid.cells.begin(), grid.cells.end(),
                   [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
  std::vector<Cell> unique;
  for (Cell& c : grid.cells) {
    if (!unique.empty() && unique.back().row == c.row && unique.back().col == c.col)
      unique.back() = std::move(c);
    else
      unique.push_back(std::move(c));
  }
  grid.cells = std::move(unique);
  if (grid.cells.empty()) return grid;
  grid.empty = false;
  grid.first_row = grid.cells.front().row;
  grid.last_row = grid.cells.back().row;
  grid.first_col = grid.last_col = grid.cells.front().col;
  for (const Cell& c : grid.cells) {
    grid.first_col = std::min(grid.first_col, c.col);
    grid.last_col = std::max(grid.last_col, c.col);
  }
  // The box is bounded by the sheet text limit: every cell in it costs at least a byte.
  uint64_t rows = uint64_t(grid.last_row) - grid.first_row + 1, cols = uint64_t(grid.last_col) - grid.first_col + 1;
  if (rows * cols > kMaxSheetText) return fail(texts::kSheetTooLong);
  return grid;
}

Result<Grid> XlsBook::sheet(std::size_t index) const {
  if (index >= offsets_.size()) return broken();
  Records records(stream_, offsets_[index]);
  auto bof = records.next();
  if (!bof || bof->type != kBof) return broken();
  Grid grid;
  std::size_t stored = 0;
  auto number = [&](uint16_t xf, double value) {
    return xf < date_styles_.size() && date_styles_[xf] ? serial_date_text(value, from_1904_) : number_text(value);
  };
  auto put = [&](uint32_t row, uint32_t col, std::string text) -> Result<void> {
    if (text.empty()) return {};
    // Every cell costs its text and a separator in the rendered sheet, so more than the sheet
    // text limit can never be shown: the read stops there, whatever the sheet claims.
    stored += text.size() + 1;
    if (stored > kMaxSheetText) return fail(texts::kSheetTooLong);
    grid.cells.push_back(Cell{row, col, std::move(text), {}});
    return {};
  };
  // The cell of a formula whose text result follows in a STRING record.
  bool awaiting_string = false;
  uint32_t awaiting_row = 0, awaiting_col = 0;
  int depth = 0;  // an embedded chart brings a substream of its own, BOF to EOF
  while (auto r = records.next()) {
    const std::string_view body = r->body;
    if (r->type == kBof) {
      ++depth;
      continue;
    }
    if (r->type == kEof) {
      if (depth-- == 0) break;
      continue;
    }
    if (depth > 0) continue;
    if (r->type == kString) {
      // A formula's text result; the cell is the formula's, not the record's own fields.
      if (!awaiting_string) continue;
      std::optional<std::string> text;
      if (biff8_) {
        std::vector<std::string_view> parts{body};
        while (records.peek() == kContinue) parts.push_back(records.next()->body);
        Pieces p(std::move(parts));
        auto count = p.word();
        auto flags = count ? p.byte() : std::nullopt;
        std::u16string units;
        if (flags && p.chars(*count, *flags & 0x01, units)) text = utf8(units);
      } else {
        text = text_at(body, 0, 2);
      }
      if (text) TRY(put(awaiting_row, awaiting_col, std::move(*text)));
      awaiting_string = false;
      continue;
    }
    // A formula's shared, array or table record may stand between it and its text.
    if (r->type != kShrFmla && r->type != kArray && r->type != kTable) awaiting_string = false;
    if (body.size() < 6) continue;
    uint32_t row = u16(body, 0), col = u16(body, 2);
    uint16_t xf = u16(body, 4);
    switch (r->type) {
      case kLabelSst:
        if (body.size() >= 10) {
          uint32_t at = u32(body, 6);
          if (at >= strings_.size()) return broken();
          TRY(put(row, col, strings_[at]));
        }
        break;
      case kLabel:
      case kRString:
        if (auto text = text_at(body, 6, 2)) TRY(put(row, col, std::move(*text)));
        break;
      case kNumber:
        if (body.size() >= 14) TRY(put(row, col, number(xf, f64(body, 6))));
        break;
      case kRk:
        if (body.size() >= 10) TRY(put(row, col, number(xf, rk_value(u32(body, 6)))));
        break;
      case kMulRk:
        // Row, first column, six bytes (style and RK) per cell, last column.
        for (std::size_t at = 4, k = 0; at + 6 + 2 <= body.size(); at += 6, ++k)
          TRY(put(row, col + static_cast<uint32_t>(k), number(u16(body, at), rk_value(u32(body, at + 2)))));
        break;
      case kFormula:
        if (body.size() >= 14) {
          std::string_view result = body.substr(6, 8);
          if (u16(result, 6) != 0xFFFF) {
            TRY(put(row, col, number(xf, f64(body, 6))));
          } else if (result[0] == 0) {
            awaiting_string = true;
            awaiting_row = row;
            awaiting_col = col;
          } else if (result[0] == 1) {
            TRY(put(row, col, result[2] ? "true" : "false"));
          } else if (result[0] == 2) {
            TRY(put(row, col, error_code(static_cast<uint8_t>(result[2]))));
          }
        }
        break;
      case kBoolErr:
        if (body.size() >= 8)
          TRY(put(row, col, body[7] ? error_code(static_cast<uint8_t>(body[6])) : (body[6] ? "true" : "false")));
        break;
      default: break;
    }
  }
  return bounded_grid(std::move(grid));
}

}  // namespace

Result<std::unique_ptr<Workbook>> open_xls(std::string_view bytes) {
  auto book = std::make_unique<XlsBook>();
  TRY(book->load(bytes));
  return std::unique_ptr<Workbook>(std::move(book));
}

}  // namespace tovira_app_server::attachments::document
