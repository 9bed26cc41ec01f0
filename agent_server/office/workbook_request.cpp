// The write_xlsx arguments: the workbook and sheet records read strictly, then checked
// against the limits a write must keep (sheet count and names, the size of the block,
// the number of cells and the length of each cell text) before any sheet is written.
#include <algorithm>

#include "agent_server/office/package.hpp"
#include "agent_server/office/texts.hpp"
#include "agent_server/office/workbook.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::office::workbook {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

// Turns the JSON argument text into a Workbook in two stages. The record readers judge only the
// shape and answer with an empty optional, which Workbook::parse turns into one general error; the
// limit checks after them each return their own error. Both target and render go through
// Workbook::parse, so neither yields a path or file bytes for arguments that failed a check.
// Nothing is kept between the two calls, and each parses the text anew.
constexpr std::size_t kMaxArguments = 1'048'576;
constexpr std::size_t kMaxCells = 50'000;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

// The fields of a record by name, or by position from an array; `required` of them must be
// present, and an array may leave out only trailing fields from `required` on.
std::optional<std::vector<const Json*>> fields(const Json& value, std::vector<std::string_view> keys,
                                               std::size_t required, std::size_t array_min) {
  // A null entry means the field was absent, so callers test the pointer of an optional field
  // before using it. Entries follow the order of `keys`, whatever order the object had.
  std::vector<const Json*> out(keys.size(), nullptr);
  if (value.is_array()) {
    // This branch does not look at `required`, so `array_min` must be at least as large; otherwise
    // a caller would dereference a null entry it takes for present.
    if (value.size() < array_min || value.size() > keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto k = std::find(keys.begin(), keys.end(), it.key());
    // One unknown key refuses the whole record, so a misspelt option is reported rather than
    // ignored.
    if (k == keys.end()) return std::nullopt;
    out[static_cast<std::size_t>(k - keys.begin())] = &it.value();
  }
  for (std::size_t i = 0; i < required; ++i)
    if (!out[i]) return std::nullopt;
  return out;
}

std::optional<Mode> mode_of(const Json* v) {
  if (!v) return Mode::Replace;
  std::string_view name;
  if (v->is_string()) {
    name = v->get_ref<const std::string&>();
    if (name.empty()) return Mode::Replace;
  } else if (v->is_object() && v->size() == 1 && v->begin().value().is_null()) {
    // The mode may also come as an object with a single null member, as in {"update": null}; the
    // key is then the name.
    name = v->begin().key();
  } else {
    return std::nullopt;
  }
  if (name == "replace") return Mode::Replace;
  if (name == "update") return Mode::Update;
  return std::nullopt;
}

std::optional<Sheet> sheet_of(const Json& value) {
  // An array may stop after the rows: ["Data", [[1, 2]]] leaves start and mode null, which gives
  // an empty start and replace mode.
  auto f = fields(value, {"name", "rows", "start", "mode"}, 2, 2);
  if (!f) return std::nullopt;
  const auto& v = *f;
  if (!v[0]->is_string() || !v[1]->is_array()) return std::nullopt;
  Sheet s;
  s.name = v[0]->get<std::string>();
  for (const auto& row : *v[1]) {
    if (!row.is_array()) return std::nullopt;
    s.rows.emplace_back(row.begin(), row.end());
  }
  if (v[2]) {
    if (!v[2]->is_string()) return std::nullopt;
    s.start = v[2]->get<std::string>();
  }
  auto mode = mode_of(v[3]);
  if (!mode) return std::nullopt;
  s.mode = *mode;
  return s;
}

std::optional<Workbook> record(std::string_view arguments) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed) return std::nullopt;
  // The positional form must give all four fields, while the object form needs only path and
  // sheets.
  auto f = fields(*parsed, {"path", "sheets", "header_bold", "auto_width"}, 2, 4);
  if (!f) return std::nullopt;
  const auto& v = *f;
  if (!v[0]->is_string() || !v[1]->is_array()) return std::nullopt;
  Workbook w;
  w.path = v[0]->get<std::string>();
  for (const auto& s : *v[1]) {
    auto sheet = sheet_of(s);
    if (!sheet) return std::nullopt;
    w.sheets.push_back(std::move(*sheet));
  }
  if (v[2]) {
    if (!v[2]->is_boolean()) return std::nullopt;
    w.header_bold = v[2]->get<bool>();
  }
  // A null auto_width stays unset like a missing one, whereas a null header_bold is refused above.
  if (v[3] && !v[3]->is_null()) {
    if (!v[3]->is_boolean()) return std::nullopt;
    w.auto_width = v[3]->get<bool>();
  }
  return w;
}

bool sheet_name_valid(std::string_view name) {
  if (name.empty() || name.front() == '\'' || name.back() == '\'') return false;
  if (name.find_first_of("*/:?[\\]") != std::string_view::npos) return false;
  std::size_t scalars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the limit is in code
  // points: a two-byte letter adds one.
  for (char c : name) scalars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return scalars <= 31;
}

Result<void> check_text(std::string_view text) {
  if (auto ok = validate_xml_text(text, 131'068); !ok) return ok;
  // UTF-16 units are counted, so a character above U+FFFF takes two of the 32'767.
  if (ptext::utf16_length(text) > 32'767) return fail(texts::kCellTextTooLong);
  return {};
}

}  // namespace

Result<Workbook> Workbook::parse(std::string_view arguments) {
  if (arguments.size() > kMaxArguments) return fail(texts::kExcelArgsTooLarge);
  auto w = record(arguments);
  if (!w) return fail(texts::kInvalidExcel);
  if (!extension_is(w->path, {"xlsx", "xlsm"})) return fail(texts::kExcelExtension);
  if (w->sheets.empty() || w->sheets.size() > 100) return fail(texts::kSheetCount);
  std::vector<std::string> seen;
  std::size_t cells = 0;
  for (auto& s : w->sheets) {
    // The trimmed name is stored, so later steps see the text that was checked. The start is
    // trimmed only for the check below, and the sheet writer trims it again.
    s.name = std::string(ptext::trim(s.name));
    if (!sheet_name_valid(s.name)) return std::unexpected(format(texts::kBadSheetName, s.name));
    if (auto ok = validate_xml_text(s.name, 124); !ok) return std::unexpected(ok.error());
    // Names are compared in lower case, so "Data" and "data" in one request are duplicates.
    std::string lower = ptext::to_lower(s.name);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end())
      return std::unexpected(format(texts::kDuplicateSheet, s.name));
    seen.push_back(std::move(lower));
    std::string_view start = ptext::trim(s.start);
    auto at = address(start.empty() ? std::string_view("A1") : start);
    if (!at) return std::unexpected(at.error());
    std::size_t width = 0;
    for (const auto& r : s.rows) width = std::max(width, r.size());
    // The limits apply to the last cell of the block, hence the minus one: a single row starting
    // at row 1'048'576 fits, two rows do not. The width is that of the longest row.
    if (s.rows.size() + at->row - 1 > 1'048'576 || width + at->col - 1 > 16'384)
      return std::unexpected(format(texts::kBlockOutOfRange, s.name));
    for (const auto& r : s.rows)
      for (const auto& v : r) {
        // The count runs across all sheets of the request and includes null values.
        if (++cells > kMaxCells) return fail(texts::kTooManyCells);
        if (v.is_string()) {
          if (auto ok = check_text(v.get_ref<const std::string&>()); !ok) return std::unexpected(ok.error());
        } else if (v.is_array() || v.is_object()) {
          // cell_xml writes an array or object as its JSON text, so that text is what must keep
          // the limit.
          if (auto ok = check_text(json::dump(v)); !ok) return std::unexpected(ok.error());
        }
      }
  }
  return std::move(*w);
}

Result<std::string> target(std::string_view arguments) {
  auto w = Workbook::parse(arguments);
  if (!w) return std::unexpected(w.error());
  return std::move(w->path);
}

Result<std::string> render(std::string_view arguments, const std::optional<std::string>& before) {
  auto w = Workbook::parse(arguments);
  if (!w) return std::unexpected(w.error());
  return w->render(before);
}

}  // namespace tovira_app_server::office::workbook
