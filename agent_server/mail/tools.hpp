// The mail tools as the model sees them: their definitions, offered as the turn's rights
// allow, and the test that tells a mail tool's name from every other.
#pragma once

#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace tovira_app_server::mail {

// "email_list" and "email_read" always; sending and replying when the turn may act; saving
// an attachment when it may act and has a workspace to save into.
std::vector<tovira::platform::json::Json> definitions(bool has_workspace, bool allow_actions);

bool is_tool(std::string_view name);

}  // namespace tovira_app_server::mail
