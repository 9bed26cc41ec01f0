// Texts of the media downloads.
#pragma once

namespace tovira_app_server::media_http::texts {

inline constexpr const char* kBadUrl = "媒体服务地址无效";
inline constexpr const char* kUrlRules = "媒体地址必须是无凭据和片段的 HTTP(S) 地址";
inline constexpr const char* kCrossSiteHttps = "跨站媒体地址必须使用 HTTPS";
inline constexpr const char* kBadMediaUrl = "无效的媒体地址";
inline constexpr const char* kNotPublic = "跨站媒体地址必须指向公网";
// The lookup itself failed; a name that resolved, but to no public address, gets the next text.
inline constexpr const char* kLookupFailed = "无法解析媒体服务域名";
inline constexpr const char* kNoPublicAddress = "媒体服务域名未解析到公网地址";
inline constexpr const char* kNoDownloadClient = "无法初始化媒体下载连接";
// Used when no response head arrived; once one has, a broken transfer reports kReadFailed.
inline constexpr const char* kNoConnection = "无法连接媒体服务";
// receive() puts the status code in the `{}`, so the slot must stay.
inline constexpr const char* kStatus = "媒体服务返回 HTTP {}";
inline constexpr const char* kTooLarge = "媒体服务响应超过大小限制";
inline constexpr const char* kReadFailed = "无法读取媒体服务响应";

}  // namespace tovira_app_server::media_http::texts
