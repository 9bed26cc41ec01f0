// The WeChat transport's user-facing texts, exactly as the user sees them. Templates hold
// "{}" where a value goes, filled with fill().
#pragma once

#include <string_view>

#include "agent_server/channels/texts.hpp"

namespace tovira_app_server::channels::wechat::texts {

// QR login.
inline constexpr std::string_view kClientInit = "无法初始化微信连接";
// Shares the channels' common text, so a change there also changes what a WeChat user reads.
inline constexpr std::string_view kNoPlugin = channels::texts::kNotFound;
inline constexpr std::string_view kUnknownLogin = "未知微信登录操作";
inline constexpr std::string_view kLoginExpired = "微信登录二维码已过期";
inline constexpr std::string_view kTooManyLogins = "同时进行的微信登录过多，请稍后重试";
inline constexpr std::string_view kLoginConnect = "无法连接微信中继，请检查网络后重试";
inline constexpr std::string_view kRelayHttp = "微信中继返回 HTTP {}";
inline constexpr std::string_view kRelayRead = "读取微信中继响应失败";
inline constexpr std::string_view kRelayInvalid = "微信中继返回的数据无效";
inline constexpr std::string_view kQrEncode = "无法生成微信二维码";
inline constexpr std::string_view kRelayAddress = "微信中继地址无效";
inline constexpr std::string_view kBoundElsewhere = "该微信号已绑定到另一个连接";
inline constexpr std::string_view kOtherAccount = "请扫描此连接原有微信号，或选择添加微信号";
inline constexpr std::string_view kConnectionName = "微信 {}";

// Relay calls of the worker.
inline constexpr std::string_view kRelayConnect = "连接微信中继失败";
inline constexpr std::string_view kRelayTooLarge = "微信中继响应超过大小限制";
inline constexpr std::string_view kRelayFormat = "微信中继响应格式无效";
// Two places here, so fill() needs two values.
inline constexpr std::string_view kRelayRefused = "微信中继拒绝请求（{} / {}），请检查连接或重新扫码";
// The outcome of a poll whose delay was cut short by cancellation. The worker's loop checks the
// token before it looks at that outcome, so a cancelled worker does not count this as a failed
// attempt.
inline constexpr std::string_view kStopped = "微信连接已停止";
// A poll that ends with this text is retried from the stored cursor, since accept_batch is not
// reached.
inline constexpr std::string_view kCursorTooLong = "微信消息游标过长";
// A message the worker stepped past, too large to read (who sent it, when that could be
// read): the worker's last error, and a line of the log.
inline constexpr std::string_view kSkippedTooLarge = "来自 {} 的微信消息超过大小限制，已跳过";
// Used when sender_of() finds no readable sender.
inline constexpr std::string_view kSkippedTooLargeUnknown = "一条微信消息超过大小限制，已跳过";
// Needs no variant without a sender, unlike the two texts above: skipped() fills in "?" instead.
inline constexpr std::string_view kSkippedLog = "WeChat message from {} skipped: over the answer size limit";

// Messages.
inline constexpr std::string_view kChatTitle = kConnectionName;
// Stands in for the message text, so a voice message without a transcript is not dropped by
// Message::read as empty.
inline constexpr std::string_view kVoiceNoTranscript = "[收到语音，微信未提供转写]";
inline constexpr std::string_view kVideo = "[收到视频，此连接暂时只能处理文本]";
inline constexpr std::string_view kMediaIncomplete = "[微信附件信息不完整]";
// Added for each reference past kMaxMediaItems: with a limit of four, six images give four
// references and two of these lines.
inline constexpr std::string_view kTooManyMedia = "[超出单条消息的微信附件数量上限]";
inline constexpr std::string_view kQuoted = channels::texts::kQuoted;
inline constexpr std::string_view kDisplayName = "微信";
// An identifier, not a display text: Bot::load compares it with the plugin bundle's channel, and
// routes, bindings and delivery owners carry it. If it changed, a bundle still naming the old
// value would no longer load as a bot.
inline constexpr std::string_view kChannelId = "wechat";

// Media downloads.
inline constexpr std::string_view kNoAddress = "附件缺少下载地址";
inline constexpr std::string_view kBadAddress = "附件地址无效";
inline constexpr std::string_view kForeignAddress = "附件地址不属于微信 HTTPS 服务";
inline constexpr std::string_view kImageKey = "图片密钥无效";
inline constexpr std::string_view kMediaKey = "微信附件密钥无效";
inline constexpr std::string_view kFileNoKey = "微信文件缺少解密密钥";
inline constexpr std::string_view kDownload = "微信附件下载失败";
inline constexpr std::string_view kDownloadHttp = "微信附件下载返回 HTTP {}";
// The limit is written out rather than filled in, so this text has to change together with the
// limit itself.
inline constexpr std::string_view kMediaTooLarge = "微信附件超过 25 MiB";
inline constexpr std::string_view kMediaRead = "读取微信附件失败";
inline constexpr std::string_view kCipherLength = "微信附件密文长度无效";
inline constexpr std::string_view kDecrypt = "微信附件解密失败";
inline constexpr std::string_view kMediaSize = "微信附件大小无效";
// The leading newline puts the note on its own line when it is appended to a message's text.
inline constexpr std::string_view kMediaFailed = "\n[无法接收微信{}：{}]";
inline constexpr std::string_view kImage = channels::texts::kImageKind;
inline constexpr std::string_view kFile = channels::texts::kFileKind;

}  // namespace tovira_app_server::channels::wechat::texts
