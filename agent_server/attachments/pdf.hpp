// PDF pages as sections, their text through poppler.
#pragma once

#include <string_view>

#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/package.hpp"

namespace tovira_app_server::attachments::document {

Msg<Json> pdf(std::string_view bytes, const Query& query);

}  // namespace tovira_app_server::attachments::document
