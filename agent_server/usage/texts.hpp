// Texts of the usage statistics that reach the page.
#pragma once

#include <string_view>

namespace tovira_app_server::usage::texts {

// Prefix of every failure of a usage request; the underlying error's text follows it.
inline constexpr std::string_view kReadFailed = "无法读取用量统计：";
// The server front's refusal of a malformed `days` parameter (invalid params).
inline constexpr std::string_view kInvalidParams = "用量查询参数无效";

}  // namespace tovira_app_server::usage::texts
