// The texts and fixed values of the WeCom transport: worker errors, the chat's fixed answers
// and the notes left in a message's text.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "agent_server/channels/texts.hpp"

namespace tovira_app_server::channels::wecom::texts {

inline constexpr std::string_view kChannelId = "wecom";

// Frame commands.
inline constexpr std::string_view kSubscribe = "aibot_subscribe";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kRespond = "aibot_respond_msg";
inline constexpr std::string_view kCallback = "aibot_msg_callback";
// A message pushed to a chat without a callback to answer: how an answer still reaches the
// chat once the callback's request id died with the connection it came on.
inline constexpr std::string_view kSend = "aibot_send_msg";

// Connection.
inline constexpr std::string_view kBadEndpoint = "企业微信连接地址无效";
inline constexpr std::string_view kStopped = "企业微信连接已停止";
inline constexpr std::string_view kSubscribeFailed = "无法订阅企业微信机器人";
inline constexpr std::string_view kSubscribeTimeout = "等待企业微信订阅确认超时";
inline constexpr std::string_view kSubscribeRefused = "企业微信拒绝机器人订阅（{}）";
inline constexpr std::string_view kDroppedBeforeSubscribed = "企业微信连接已断开";
inline constexpr std::string_view kPongBeforeSubscribed = "无法确认企业微信连接心跳";
inline constexpr std::string_view kPingsUnanswered = "企业微信心跳未确认";
inline constexpr std::string_view kPingFailed = "无法发送企业微信心跳";
inline constexpr std::string_view kPongFailed = "无法确认企业微信 WebSocket 心跳";
inline constexpr std::string_view kReplyWriteFailed = "无法发送企业微信回复";
inline constexpr std::string_view kDisconnected = "企业微信长连接已断开";
inline constexpr std::string_view kNotHandled = "企业微信消息暂未处理，请稍后重试";

// Socket opening.
inline constexpr std::string_view kSocketScheme = channels::texts::kSocketScheme;
inline constexpr std::string_view kSocketTimeout = channels::texts::kSocketTimeout;
inline constexpr std::string_view kSocketUnreachable = channels::texts::kSocketUnreachable;
inline constexpr std::string_view kSocketHandshake = channels::texts::kSocketHandshake;

// Reply frames.
inline constexpr std::string_view kAckTimeout = "企业微信回复确认超时";
inline constexpr std::string_view kOutgoingClosed = "企业微信连接已关闭";
inline constexpr std::string_view kAckMissing = "企业微信回复未获确认";
inline constexpr std::string_view kReplyRefused = "企业微信拒绝了回复（{}）";

// What the chat sees.
inline constexpr std::string_view kWorking = "正在处理…";
inline constexpr std::string_view kNoAnswer = "这次没有得到可用的回复，请换个说法再试一次。";
inline constexpr std::string_view kReplyFailed = channels::texts::kReplyFailed;
// What a stream shows when the application stops before the answer: the next run sends the
// answer as a message of its own.
// unshown(peer): the chat reads it in WeCom.
inline constexpr std::string_view kAnswerFollows = "处理已暂停，稍后将另行回复这条消息。";

// Message content.
inline constexpr std::string_view kNoTranscript = "[企业微信未提供语音转写]";
inline constexpr std::string_view kVideo = "[收到视频，暂时无法查看]";
inline constexpr std::string_view kImage = "[收到企业微信图片]";
inline constexpr std::string_view kFile = "[收到企业微信文件]";
inline constexpr std::string_view kTooManyAttachments = "[超过企业微信单条消息的附件数量上限]";
inline constexpr std::string_view kQuoted = channels::texts::kQuoted;
inline constexpr std::string_view kGroupName = "企业微信群 {}";
inline constexpr std::string_view kDirectName = "企业微信 {}";
inline constexpr std::string_view kAttachmentNote = "\n[企业微信{}未能读取：{}]";
inline constexpr std::string_view kImageKind = channels::texts::kImageKind;
inline constexpr std::string_view kFileKind = channels::texts::kFileKind;

// Attachments.
inline constexpr std::string_view kNoAttachmentUrl = "缺少附件下载地址";
inline constexpr std::string_view kBadAttachmentUrl = "企业微信附件地址无效";
inline constexpr std::string_view kUntrustedAttachmentUrl = "企业微信附件地址不在受信任的 HTTPS 服务内";
inline constexpr std::string_view kBadAttachmentKey = "企业微信附件密钥无效";
inline constexpr std::string_view kDownloadFailed = "无法下载企业微信附件";
inline constexpr std::string_view kDownloadStatus = "企业微信附件下载返回 HTTP {}";
inline constexpr std::string_view kTooLarge = "文件超过 25 MiB";
inline constexpr std::string_view kReadFailed = "无法读取企业微信附件";
inline constexpr std::string_view kCipherLength = "企业微信附件密文长度无效";
inline constexpr std::string_view kDecryptFailed = "企业微信附件解密失败";
inline constexpr std::string_view kBadSize = "企业微信附件大小无效";
inline constexpr std::string_view kDefaultFileName = "企业微信附件";
inline constexpr std::size_t kMaxDownloadBytes = 26214400;

// Limits.
inline constexpr std::size_t kMaxIdentifierBytes = 512;
inline constexpr std::size_t kMaxTextChars = 20000;
inline constexpr std::size_t kMaxAttachments = 4;
inline constexpr std::size_t kMaxContentBytes = 20480;
inline constexpr std::size_t kOutgoingRoom = 16;
// Chats of given-up callbacks told at once, at most.
inline constexpr std::size_t kTellingRoom = 64;
// The first pause before a held callback is recorded again, and how often it doubles while
// the store keeps failing (0.25 s up to 4 s).
inline constexpr std::chrono::milliseconds kHeldRetry{250};
inline constexpr std::size_t kHeldRetryDoublings = 4;

}  // namespace tovira_app_server::channels::wecom::texts
