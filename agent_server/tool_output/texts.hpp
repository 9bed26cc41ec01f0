// The texts of read_tool_output and of the store of long tool output.
#pragma once

namespace tovira_app_server::tool_output::texts {
inline constexpr const char* kBadPage = "无效的输出分页参数";
inline constexpr const char* kBadId = "无效的 output_id";
inline constexpr const char* kLimitRange = "limit 必须在 1 到 {} 之间";
inline constexpr const char* kNotFound = "此会话中找不到该输出";
inline constexpr const char* kUnreadable = "无法读取已保留的输出";
inline constexpr const char* kBadOffset = "offset 必须指向已保留输出中的 UTF-8 字符边界";
inline constexpr const char* kSmallLimit = "limit 小于下一个 UTF-8 字符占用的字节数";
inline constexpr const char* kNoDatabase = "会话数据库不可用";
}  // namespace tovira_app_server::tool_output::texts
