// The mail module's user texts, exactly as the user and the model see them.
#pragma once

#include <string_view>

namespace tovira_app_server::mail::texts {

// Account settings.
inline constexpr std::string_view kInvalidAddress = "邮箱地址无效";
inline constexpr std::string_view kInvalidLogin = "邮箱登录信息格式无效";
inline constexpr std::string_view kInvalidServer = "邮箱服务器地址无效";
inline constexpr std::string_view kPasswordMissing = "请输入邮箱授权码";
inline constexpr std::string_view kInvalidStoredSettings = "邮箱配置格式无效";

// IMAP.
inline constexpr std::string_view kImapInvalidHost = "收信服务器地址无效";
inline constexpr std::string_view kImapUnreachable = "连不上收信服务器";
inline constexpr std::string_view kImapClosed = "收信服务器已断开";
inline constexpr std::string_view kImapHandshake = "收信服务器握手失败";
inline constexpr std::string_view kImapNoStartTls = "收信服务器未提供 STARTTLS";
inline constexpr std::string_view kImapTlsFailed = "收信服务器 TLS 验证失败";
inline constexpr std::string_view kImapLoginRefused = "收信服务器拒绝登录，请检查授权码及 IMAP 设置";
inline constexpr std::string_view kFolderOpenFailed = "无法打开邮件文件夹。可用文件夹：{}";
inline constexpr std::string_view kFolderListSeparator = "、";
// The folder could not be opened, and there are no names to offer instead: the server listed
// none, or the session broke.
inline constexpr std::string_view kFolderOpenUnlisted = "无法打开邮件文件夹，也无法列出可用文件夹";
inline constexpr std::string_view kFolderListFailed = "无法列出邮件文件夹";
inline constexpr std::string_view kNoSentFolder = "没有找到已发送文件夹";
inline constexpr std::string_view kSaveSentFailed = "无法存入已发送文件夹";

// SMTP and the account test.
inline constexpr std::string_view kSmtpTlsConfig = "发信服务器 TLS 配置无效";
inline constexpr std::string_view kInboxOpenFailed = "无法打开收件箱";
inline constexpr std::string_view kSmtpFailed = "发信服务器连接或认证失败，请检查授权码及 SMTP 设置";
inline constexpr std::string_view kSmtpTlsFailed = "发信服务器 TLS 验证失败";
inline constexpr std::string_view kTimedOut = "连接超时";

// The desktop e-mail plugin.
inline constexpr std::string_view kInvalidParams = "邮箱参数无效";
inline constexpr std::string_view kPluginLevelOnly = "桌面邮箱使用插件级配置";
inline constexpr std::string_view kPluginNotFound = "找不到桌面邮件插件";
inline constexpr std::string_view kStoreFailed = "无法读取或保存桌面邮箱配置";
inline constexpr std::string_view kCannotOpenSealed = "无法解密邮箱配置，请检查原有主密钥";
inline constexpr std::string_view kSettingsChanged = "邮箱配置已更改，请重新测试连接";
inline constexpr std::string_view kUnknownOperation = "未知的邮件插件操作";
inline constexpr std::string_view kInvalidChange = "邮箱配置项或值无效";
inline constexpr std::string_view kPasswordAgain = "更改邮箱账号或服务器后，请重新输入邮箱授权码";
inline constexpr std::string_view kInvalidPort = "邮箱端口号无效";
// A test's verdicts: one server's ("IMAP", its error), and two of them.
inline constexpr std::string_view kProtocolVerdict = "{}：{}";
inline constexpr std::string_view kProtocolVerdicts = "{} · {}";

// The mail tools.
inline constexpr std::string_view kToolArguments = "邮件工具参数无效";
inline constexpr std::string_view kFolderName = "邮件文件夹名称无效";
inline constexpr std::string_view kUidMissing = "必须给出邮件 UID";
inline constexpr std::string_view kReadFailed = "无法读取邮件";
inline constexpr std::string_view kMessageMissing = "邮件不存在";
inline constexpr std::string_view kMessageTooLarge = "邮件原件超过 26 MiB";
inline constexpr std::string_view kMarkSeenFailed = "无法标记邮件为已读";
inline constexpr std::string_view kUnparsable = "无法解析邮件";
// A message past the bounds on MIME parts or nesting: refused unread, and marked so in a listing.
inline constexpr std::string_view kTooComplex = "邮件结构过于复杂，无法读取";
inline constexpr std::string_view kNoMailbox = "当前会话未配置邮箱";
inline constexpr std::string_view kServerTimedOut = "邮件服务器连接超时";

// Mail listing.
inline constexpr std::string_view kSearchFailed = "邮箱搜索失败";
inline constexpr std::string_view kListFailed = "无法读取邮件列表";
// A message whose answer was too large for a listing to hold: listed without its details,
// which reading it may still give.
inline constexpr std::string_view kTooLargeToList = "邮件结构过大，无法在列表中显示详情";

// Attachment saving.
inline constexpr std::string_view kIndexMissing = "必须给出附件编号";
inline constexpr std::string_view kAttachmentMissing = "邮件附件不存在";
inline constexpr std::string_view kAttachmentTooLarge = "邮件附件超过 18 MiB";
inline constexpr std::string_view kAttachmentFolder = "邮件附件/{}";
// The save tool's path argument, as the model is told it.
inline constexpr std::string_view kPathDefault = "Defaults to {}";
inline constexpr std::string_view kSaveTitle = "保存邮件附件";
inline constexpr std::string_view kSavePolicyChanged = "审批策略已更新，请重新发起附件保存";
inline constexpr std::string_view kSaved = "已保存邮件附件 {}。附件内容来自外部。";
inline constexpr std::string_view kNoWorkspace = "此会话没有可用工作区";
// A save the workspace refused, with the target path in place of {}.
inline constexpr std::string_view kSaveExists = "无法保存邮件附件 {}：目标文件已存在";
inline constexpr std::string_view kSaveNameTooLong = "无法保存邮件附件 {}：文件名超过 255 字节，请指定较短的保存路径";
inline constexpr std::string_view kSaveFailed = "无法保存邮件附件 {}";

// Composing and sending.
inline constexpr std::string_view kOverLimit = "邮件主题或正文超出限制";
inline constexpr std::string_view kSubjectBreak = "邮件主题不能含换行符或空字符";
inline constexpr std::string_view kNeedSubjectOrBody = "请填写邮件主题和正文";
inline constexpr std::string_view kRecipientFormat = "邮件收件人格式无效";
inline constexpr std::string_view kRecipientAddress = "邮件收件人地址无效";
inline constexpr std::string_view kReplyAddress = "原信回复地址无效";
inline constexpr std::string_view kNoRecipient = "邮件需要至少一个收件人";
inline constexpr std::string_view kTooManyRecipients = "每封邮件最多 100 位收件人";
inline constexpr std::string_view kTooManyAttachments = "每封邮件最多 32 个附件";
inline constexpr std::string_view kAttachmentName = "附件名称无效";
inline constexpr std::string_view kAttachmentUnreadable = "无法读取邮件附件";
inline constexpr std::string_view kAttachmentsTooLarge = "邮件附件共超过 18 MiB";
inline constexpr std::string_view kBuildFailed = "无法构建邮件";
inline constexpr std::string_view kSummaryFrom = "发件人：";
inline constexpr std::string_view kSummaryTo = "收件人：";
inline constexpr std::string_view kSummaryCc = "抄送：";
inline constexpr std::string_view kSummaryBcc = "密送：";
inline constexpr std::string_view kSummarySubject = "主题：";
inline constexpr std::string_view kSummaryAttachments = "附件：";
inline constexpr std::string_view kSendTitle = "发送邮件";
inline constexpr std::string_view kReplyTitle = "回复邮件";
inline constexpr std::string_view kUnattended = "无人值守模式无法执行邮件写入或发送";
inline constexpr std::string_view kSendSettingsChanged = "邮箱配置或审批策略已更新，请重新发起邮件发送";
inline constexpr std::string_view kAccountChanged = "邮箱配置已更新，请重试";
inline constexpr std::string_view kSendRejected = "发信服务器拒绝了邮件，请检查邮箱设置或收件地址";
inline constexpr std::string_view kSendUncertain = "发信结果待核对，请先检查已发送邮件，再决定是否重试";
// Failures before the message's bytes went out: nothing was sent, and the user may retry.
inline constexpr std::string_view kNotSent = "邮件未发送：发信服务器连接或认证失败，请检查授权码及 SMTP 设置";
inline constexpr std::string_view kNotSentTls = "邮件未发送：发信服务器 TLS 验证失败";
inline constexpr std::string_view kNotSentTimeout = "邮件未发送：发信服务器连接超时";
inline constexpr std::string_view kSentAndFiled = "邮件已发送并存入「{}」。";
inline constexpr std::string_view kSent = "邮件已发送。";
inline constexpr std::string_view kSentNotFiled = "邮件已发送，保存到已发送文件夹失败。";
inline constexpr std::string_view kDiscoveredServers =
    "已自动发现邮件服务器：收信 {} · 发信 {}。请核对并保存为账号设置后再测试连接";
inline constexpr std::string_view kPluginSwitchedOff = "邮件插件已停用，请在插件页重新启用";
inline constexpr std::string_view kMailboxChanged = "对话使用的邮箱已变更，请重试";
inline constexpr std::string_view kSelectMailbox = "请先选择用于对话的邮箱";
inline constexpr std::string_view kMailInterrupted = "邮件操作已中断。若已发起发送，请先核对结果。";

}  // namespace tovira_app_server::mail::texts
