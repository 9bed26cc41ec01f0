// Word 97-2003 and PowerPoint 97-2003 binaries: streams of the compound file (libgsf),
// then the Word piece table and stories, or the PowerPoint edit chain, persist directory,
// slide lists and shape text. Every count and offset is checked before use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/package.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::attachments::document::legacy {

tovira::platform::Result<Json> word(std::string_view bytes, const Query& query);
tovira::platform::Result<Json> powerpoint(std::string_view bytes, const Query& query);
// The text of one Word story as shown: field instructions dropped, marks mapped.
std::u16string clean_word(std::u16string_view story);
tovira::platform::Result<std::u16string> word_text(std::string_view stream, std::string_view clx, uint64_t total);

// Text of the binary formats (the legacy workbook reader's too): UTF-16 to UTF-8, an unpaired
// surrogate becoming U+FFFD; a windows-1252 byte as the WHATWG table maps it (0x80..0x9F to
// their typographic characters).
std::string utf8(std::u16string_view units);
char16_t cp1252(unsigned char b);

}  // namespace tovira_app_server::attachments::document::legacy
