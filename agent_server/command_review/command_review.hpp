// How a shell command is judged under the "auto" policy: text rules that mark it risky
// (it then goes to the user with the reason), the data given to the AI reviewer, which
// stored messages are the user's own requests, and the reviewer's reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/command_review/texts.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::command_review {

using Json = tovira::platform::json::Json;

std::optional<std::string> manual_reason(std::string_view command);
std::optional<std::string> payload(const std::vector<std::string>& requests, std::string_view command,
                                   std::string_view cwd, const std::optional<std::string>& reason,
                                   const std::optional<std::string>& shell_session);
std::optional<std::string> visible_request(const Json& message);
// true for "allow", false for "ask", none for anything else.
std::optional<bool> parse(std::string_view reply);

}  // namespace tovira_app_server::command_review
