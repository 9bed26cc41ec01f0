// User-facing texts of the session store.
#pragma once

namespace tovira_app_server::session_store::texts {
inline constexpr const char* kTitleEmpty = "会话名称不能为空";
inline constexpr const char* kTitleTooLong = "会话名称最多 200 个字符";
inline constexpr const char* kTitleControl = "会话名称不能包含换行或控制字符";
}  // namespace tovira_app_server::session_store::texts
