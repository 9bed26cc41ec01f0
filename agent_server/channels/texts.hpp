// The chat channels' own user-facing texts.
#pragma once

#include "agent_server/desktop_plugins/texts.hpp"

namespace tovira_app_server::channels::texts {

inline constexpr const char* kStoreError = "无法读取或保存消息渠道";
inline constexpr const char* kNotFound = "找不到渠道插件或连接";
inline constexpr const char* kBadName = "连接名无效";
inline constexpr const char* kMissingParam = "缺少渠道请求参数";
inline constexpr const char* kConfigureFirst = "请先添加并配置渠道连接";
inline constexpr const char* kUnknownMethod = "未知渠道操作";
inline constexpr const char* kAtLeastOne = "至少一个可用的连接";
inline constexpr const char* kConnectorSuffix = "连接器";

inline constexpr const char* kBadKey = "外部会话标识无效";
inline constexpr const char* kChooseProvider = "放行前请先选择模型渠道";
inline constexpr const char* kChooseModel = "放行前请先选择模型";
inline constexpr const char* kBadPolicy = "无效的渠道审批策略";
inline constexpr const char* kNoSuchChat = "找不到该外部会话";
// A group chat is answered only for the senders the user approved, and never without approvals.
inline constexpr const char* kGroupNoBypass = "群聊不能使用免审批策略";
inline constexpr const char* kBadSenders = "群聊放行名单无效";
inline constexpr const char* kBadTools = "渠道工具限制无效";

// The router's parameter checks of the plugin methods.
inline constexpr const char* kMissingPluginId = desktop_plugins::texts::kMissingUuid;
inline constexpr const char* kMissingEnabled = desktop_plugins::texts::kMissingState;
using desktop_plugins::texts::kMissingKey;
using desktop_plugins::texts::kMissingValue;

// A failure and its cause, as the worker's last error shows them.
inline constexpr const char* kFailureCause = "{}：{}";
// What the chat is told when its message could not be answered at all.
inline constexpr const char* kReplyFailed = "处理这条消息时出错了，请稍后再试。";

// The title of a chat's session: connection name, a middle dot, the chat.
inline constexpr const char* kTitle = "{} · {}";

// Shared by the chat channels' sockets and message frames.
inline constexpr const char* kSocketScheme = "消息服务地址协议无效";
inline constexpr const char* kSocketTimeout = "消息服务连接超时";
inline constexpr const char* kSocketUnreachable = "无法连接消息服务";
inline constexpr const char* kSocketHandshake = "消息服务 WebSocket 握手无效";
inline constexpr const char* kSocketUpgrade = "无法完成消息服务 WebSocket 握手";
inline constexpr const char* kQuoted = "（引用）{}";
inline constexpr const char* kImageKind = "图片";
inline constexpr const char* kFileKind = "文件";

// The channel kinds' names, as a worker's status names its kind.
inline constexpr const char* kWechatName = "微信";
inline constexpr const char* kWecomName = "企业微信";
inline constexpr const char* kFeishuName = "飞书";
inline constexpr const char* kDingtalkName = "钉钉";
// A bot that a second connection names too: "{}" is the kind's name.
inline constexpr const char* kDuplicateBot = "同一个 {} 机器人已用于另一个连接";
// A received image whose preview for the model would be too large.
inline constexpr const char* kPreviewTooLarge = "图片预览超过大小限制";

}  // namespace tovira_app_server::channels::texts
