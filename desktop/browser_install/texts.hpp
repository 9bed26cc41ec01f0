// Texts of the browser-extension installation help.
#pragma once

namespace tovira_desktop::browser_install::texts {

inline constexpr const char* kUnsupported = "不支持此浏览器";
inline constexpr const char* kNotFound = "找不到此浏览器";
inline constexpr const char* kStartFailed = "无法启动浏览器：{}";
inline constexpr const char* kOpenFailed = "无法打开浏览器扩展页";

}  // namespace tovira_desktop::browser_install::texts
