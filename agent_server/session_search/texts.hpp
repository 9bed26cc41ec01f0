// The session search's own texts: why a search gave no answer.
#pragma once

namespace tovira_app_server::session_search::texts {
inline constexpr const char* kCancelled = "会话搜索已取消";
inline constexpr const char* kTooMany = "正在搜索的请求过多";
inline constexpr const char* kTimedOut = "会话搜索超时";
inline constexpr const char* kFailed = "无法搜索会话";
inline constexpr const char* kBadParams = "会话搜索参数无效";
inline constexpr const char* kBadRequestId = "会话搜索请求 ID 无效";
}  // namespace tovira_app_server::session_search::texts
