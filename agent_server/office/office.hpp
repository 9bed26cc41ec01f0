// The Office tools over workspace files: read_office pages of Word, Excel and PowerPoint
// packages, and the write_docx, edit_docx, write_xlsx and write_pptx writers. They are installed into the tool
// seam at start-up; the package and XML readers of the attachments are reused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace tovira_app_server::office {

using tovira::platform::json::Json;
template <typename T>
using Msg = std::expected<T, std::string>;

// The page of a workspace Office file; `request` holds the read_office arguments.
Msg<Json> read_workspace_office(std::string_view bytes, const Json& request);
// One page of a rendered text from a character offset.
Msg<Json> character_page(std::string_view text, uint64_t offset);
std::string column_name(uint32_t col);
std::string cell_range(uint32_t r0, uint32_t c0, uint32_t r1, uint32_t c1);
std::string table_cell(std::string_view text);

// The write tools: the target path of a request, and the new file's bytes.
Msg<std::string> write_target(std::string_view tool, std::string_view arguments);
Msg<std::string> write_render(std::string_view tool, std::string_view arguments,
                              const std::optional<std::string>& before);

// Installs the functions above into the tools' Office seam.
void install();

}  // namespace tovira_app_server::office
