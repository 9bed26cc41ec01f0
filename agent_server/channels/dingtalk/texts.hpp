// The DingTalk transport's own texts and fixed names: worker errors shown on the page (never
// in a chat), the Stream protocol's names and the acknowledgement messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovira_app_server::channels::dingtalk::texts {

inline constexpr std::string_view kChannelId = "dingtalk";

inline constexpr std::string_view kInvalidAddress = "钉钉返回了无效地址";
inline constexpr std::string_view kCannotConnect = "无法连接钉钉消息服务";
inline constexpr std::string_view kHttpStatus = "钉钉消息服务返回 HTTP {}";
inline constexpr std::string_view kCannotRead = "无法读取钉钉消息服务响应";
inline constexpr std::string_view kTooLarge = "钉钉消息服务响应过大";
inline constexpr std::string_view kBadAnswer = "钉钉消息服务响应格式无效";
inline constexpr std::string_view kBadGateway = "钉钉网关地址无效";
inline constexpr std::string_view kStopped = "钉钉连接已停止";
inline constexpr std::string_view kBadTicket = "钉钉返回的连接票据无效";
inline constexpr std::string_view kReadTimeout = "钉钉连接读取超时";
inline constexpr std::string_view kReconnectAsked = "钉钉要求重新连接";
inline constexpr std::string_view kPongFailed = "无法回应钉钉连接心跳";
inline constexpr std::string_view kAckFailed = "无法确认钉钉 Stream 事件";
inline constexpr std::string_view kDisconnected = "钉钉 Stream 连接已断开";
// The WebSocket connect fails, for whatever reason.
inline constexpr std::string_view kCannotOpen = "无法连接钉钉 Stream 服务";
inline constexpr std::string_view kWebhookExpired = "钉钉回复地址已过期";
inline constexpr std::string_view kReplyRefused = "钉钉拒绝了回复";
// A callback the worker stepped past, too large to read (its message id, when that could be
// read): the worker's last error, and a line of the log.
inline constexpr std::string_view kSkippedTooLarge = "钉钉消息 {} 超过大小限制，已跳过";
inline constexpr std::string_view kSkippedTooLargeUnknown = "一条钉钉消息超过大小限制，已跳过";
inline constexpr std::string_view kSkippedLog = "DingTalk message {} skipped: over the message size limit";

inline constexpr std::string_view kBotTopic = "/v1.0/im/bot/messages/get";
inline constexpr std::string_view kWebhookPath = "/robot/sendBySession";
inline constexpr std::string_view kGatewayPath = "/v1.0/gateway/connections/open";
inline constexpr std::string_view kUserAgent = "Tovira";

inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kInvalidCallback = "invalid callback";
inline constexpr std::string_view kBusy = "assistant busy";
inline constexpr std::string_view kUnavailable = "assistant unavailable";

inline constexpr std::size_t kMaxAnswerBytes = 1048576;
inline constexpr std::size_t kMaxTicketBytes = 4096;
// The type and headers of a frame too large to hold, kept at most.
inline constexpr std::size_t kMaxHeadBytes = 65536;
inline constexpr std::size_t kMaxIdentifierBytes = 512;
inline constexpr std::size_t kMaxNameChars = 200;
inline constexpr std::size_t kMaxTextChars = 20000;
inline constexpr std::size_t kMaxReplyChars = 16000;
inline constexpr std::size_t kPieceChars = 4000;

}  // namespace tovira_app_server::channels::dingtalk::texts
