// Workbooks read sparsely: only the cells a sheet stores are kept, with the bounding box
// they span, so a lone cell at the far corner of a sheet costs one cell, and a box larger
// than the sheet text limit is refused before anything is laid out. XLSX is read with the
// package reader and the XML pull reader (shared formulas are expanded for each cell they
// cover); XLS from its own records (xls.cpp), with libgsf taking the stream out of the
// compound file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/package.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::attachments::document {

inline constexpr std::size_t kMaxSheetText = 8'388'608;

struct Cell {
  uint32_t row = 0;     // 0-based
  uint32_t col = 0;     // 0-based
  std::string text;     // as rendered for the model
  std::string formula;  // without the leading "=", empty when the cell holds a plain value
};

struct Grid {
  std::vector<Cell> cells;  // in the order the sheet stores them
  uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
  bool empty = true;
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual const std::vector<std::string>& sheet_names() const = 0;
  virtual tovira::platform::Result<Grid> sheet(std::size_t index) const = 0;
};

// An XLSX workbook reads its parts from `bytes` as its sheets are asked for: the bytes must
// outlive it.
tovira::platform::Result<std::unique_ptr<Workbook>> open_xlsx(std::string_view bytes);
tovira::platform::Result<std::unique_ptr<Workbook>> open_xls(std::string_view bytes);
// Rows of tab-separated cells, each row ending in a line feed.
tovira::platform::Result<std::string> render_grid(const Grid& grid);
// A0-style reference parts: "XFD1048576" -> row 1048575, col 16383.
bool parse_cell_ref(std::string_view ref, uint32_t& row, uint32_t& col);
// Shifts the relative references of a shared formula from its anchor to another cell.
std::string shift_formula(std::string_view formula, int64_t rows, int64_t cols);
// The calendar text of a spreadsheet serial date ("2024-03-05 14:07:09").
std::string serial_date_text(double serial, bool from_1904);
// A number as a cell shows it: integral values without a point, others in the shortest
// fixed form that reads back the same.
std::string number_text(double value);
// Whether a number format (its built-in id, or its custom code) shows dates or times.
bool date_format(uint32_t id, std::string_view code);
tovira::platform::Result<Json> spreadsheet(const Workbook& book, const Query& query);

}  // namespace tovira_app_server::attachments::document
