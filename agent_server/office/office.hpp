// The Office tools over workspace files: read_office pages of Word, Excel and PowerPoint
// packages, and the write_docx, edit_docx, write_xlsx and write_pptx writers. They are installed into the tool
// seam at start-up; the package and XML readers of the attachments are reused.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::office {

// The deepest element nesting the Office XML scanners accept: what the documents' readers
// accept, so a document the editors take can be read back, and a hostile one costs no more
// than a flat one of its size.
inline constexpr std::size_t kMaxXmlDepth = 256;

using tovira::platform::json::Json;

// The page of a workspace Office file; `request` holds the read_office arguments.
tovira::platform::Result<Json> read_workspace_office(std::string_view bytes, const Json& request);
// One page of a rendered text from a character offset.
tovira::platform::Result<Json> character_page(std::string_view text, uint64_t offset);
std::string column_name(uint32_t col);
std::string cell_range(uint32_t r0, uint32_t c0, uint32_t r1, uint32_t c1);
std::string table_cell(std::string_view text);

// The write tools: the target path of a request, and the new file's bytes.
tovira::platform::Result<std::string> write_target(std::string_view tool, std::string_view arguments);
// `stop` answers true once the work must end (the turn was interrupted).
tovira::platform::Result<std::string> write_render(std::string_view tool, std::string_view arguments,
                                                   const std::optional<std::string>& before,
                                                   const std::function<bool()>& stop = {});

// Installs the functions above into the tools' Office seam.
void install();

}  // namespace tovira_app_server::office
