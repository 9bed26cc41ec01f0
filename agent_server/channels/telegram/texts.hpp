// The Telegram transport's own texts, shown only as a worker's last error (never sent to a
// chat), and its fixed names.
#pragma once

#include <string_view>

namespace tovira_app_server::channels::telegram::texts {

inline constexpr std::string_view kStopped = "Telegram 连接已停止";
inline constexpr std::string_view kConnectFailed = "连接 Telegram 失败";
inline constexpr std::string_view kRefusedCheckCredentials = "Telegram 拒绝了请求，请检查机器人凭据和连接";
inline constexpr std::string_view kReadFailed = "读取 Telegram 响应失败";
inline constexpr std::string_view kTooLarge = "Telegram 响应超过大小限制";
inline constexpr std::string_view kBadFormat = "Telegram 响应格式无效";
inline constexpr std::string_view kRefused = "Telegram 拒绝了请求";
inline constexpr std::string_view kNoResult = "Telegram 响应缺少结果";

inline constexpr std::string_view kBadToken = "Telegram 机器人令牌格式无效";
inline constexpr std::string_view kIdentityFailed = "Telegram 机器人身份验证失败";
inline constexpr std::string_view kTooManyUpdates = "Telegram 返回的消息数量超过请求上限";
inline constexpr std::string_view kBadUpdateId = "Telegram 更新标识无效";
inline constexpr std::string_view kAdmitFailed = "无法登记 Telegram 会话";
inline constexpr std::string_view kRouteCheckFailed = "无法核对 Telegram 放行记录";
// An update the worker stepped past without reading it (its id): the worker's last error,
// and a line of the log.
inline constexpr std::string_view kSkippedTooLarge = "Telegram 消息 {} 超过大小限制，已跳过";
inline constexpr std::string_view kSkippedUnreadable = "Telegram 消息 {} 无法读取，已跳过";
inline constexpr std::string_view kSkippedLog = "Telegram update {} skipped: {}";

inline constexpr std::string_view kPluginName = "Telegram";
inline constexpr std::string_view kChannelId = "telegram";

}  // namespace tovira_app_server::channels::telegram::texts
