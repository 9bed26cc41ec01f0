// Word 97-2003 and PowerPoint 97-2003 binaries: streams of the compound file (libgsf),
// then the Word piece table and stories, or the PowerPoint edit chain, persist directory,
// slide lists and shape text. Every count and offset is checked before use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/package.hpp"

namespace tovira_app_server::attachments::document::legacy {

Msg<Json> word(std::string_view bytes, const Query& query);
Msg<Json> powerpoint(std::string_view bytes, const Query& query);
// The text of one Word story as shown: field instructions dropped, marks mapped.
std::u16string clean_word(std::u16string_view story);
Msg<std::u16string> word_text(std::string_view stream, std::string_view clx, uint64_t total);

}  // namespace tovira_app_server::attachments::document::legacy
