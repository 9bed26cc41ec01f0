// The Feishu transport's own texts and limits. Error texts become a worker's last error on
// the page; they never go into a chat.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovira_app_server::channels::feishu::texts {

inline constexpr std::string_view kChannelId = "feishu";

// Open-platform requests.
inline constexpr std::string_view kStopped = "飞书连接已停止";
inline constexpr std::string_view kCannotConnect = "无法连接飞书消息服务";
inline constexpr std::string_view kHttpStatus = "飞书消息服务返回 HTTP {}";
inline constexpr std::string_view kCannotRead = "无法读取飞书消息服务响应";
inline constexpr std::string_view kTooLarge = "飞书消息服务响应过大";
inline constexpr std::string_view kBadAnswer = "飞书消息服务响应格式无效";
inline constexpr std::string_view kRefused = "飞书拒绝了请求（{}）";
inline constexpr std::string_view kBadToken = "飞书没有返回有效的租户令牌";
inline constexpr std::string_view kBadExpiry = "飞书租户令牌有效期无效";

// The long connection.
inline constexpr std::string_view kNoBotInfo = "飞书机器人信息不可用";
inline constexpr std::string_view kBadEndpoint = "飞书连接信息无效";
inline constexpr std::string_view kInvalidAddress = "飞书返回了无效地址";
inline constexpr std::string_view kBadServiceId = "飞书连接服务标识无效";
inline constexpr std::string_view kReadTimeout = "飞书长连接读取超时";
inline constexpr std::string_view kPingFailed = "无法发送飞书心跳";
inline constexpr std::string_view kPongFailed = "无法确认飞书 WebSocket 心跳";
inline constexpr std::string_view kAckFailed = "无法确认飞书事件";
inline constexpr std::string_view kDisconnected = "飞书长连接已断开";
inline constexpr std::string_view kCannotOpen = "无法连接飞书长连接服务";
// An event the worker stepped past, too large to read (its message id, when that could be
// read): the worker's last error, and a line of the log.
inline constexpr std::string_view kSkippedTooLarge = "飞书事件 {} 超过大小限制，已跳过";
inline constexpr std::string_view kSkippedTooLargeUnknown = "一个飞书事件超过大小限制，已跳过";
inline constexpr std::string_view kSkippedLog = "Feishu event {} skipped: over the message size limit";

// Replies.
inline constexpr std::string_view kBadReplyAddress = "飞书回复地址无效";

// Paths under the open platform's base address.
inline constexpr std::string_view kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
inline constexpr std::string_view kBotInfoPath = "/open-apis/bot/v3/info";
inline constexpr std::string_view kEndpointPath = "/callback/ws/endpoint";
inline constexpr std::string_view kMessagesPath = "/open-apis/im/v1/messages";
inline constexpr std::string_view kUserAgent = "Tovira";
inline constexpr std::string_view kEventType = "im.message.receive_v1";

inline constexpr std::size_t kMaxIdentifierBytes = 512;
inline constexpr std::size_t kMaxTokenBytes = 8192;
inline constexpr std::size_t kMaxAnswerBytes = 1048576;
inline constexpr std::size_t kMaxTextChars = 20000;
inline constexpr std::size_t kMaxReplyChars = 16000;
inline constexpr std::size_t kPieceChars = 4000;

}  // namespace tovira_app_server::channels::feishu::texts
