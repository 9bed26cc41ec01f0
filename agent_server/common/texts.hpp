// User-facing texts that more than one module answers with, kept once. A module's own
// texts header names these (`using common::texts::...`, or under its own name) instead of
// spelling them again.
#pragma once

namespace tovira_app_server::common::texts {

inline constexpr const char* kSessionIdRequired = "需要会话 ID";
inline constexpr const char* kNoSuchSession = "会话不存在";
inline constexpr const char* kInterrupted = "已中断";
inline constexpr const char* kInvalidParams = "invalid params";
inline constexpr const char* kWaitForTurn = "请等待当前轮次结束";
inline constexpr const char* kGoalBudgetSpent = "目标预算已用尽";
inline constexpr const char* kNoWorkspace = "此会话没有可用的工作区";
inline constexpr const char* kNoWritableWorkspace = "此会话没有可写入的工作区";
inline constexpr const char* kWorkspaceUnreadable = "无法读取会话工作区";
inline constexpr const char* kExternalPathChanged = "工作区外的改动路径已变更";
inline constexpr const char* kMissingPath = "缺少文件路径";
inline constexpr const char* kUnknownTool = "当前会话不提供此工具";
inline constexpr const char* kNoAttachmentRoot = "此客户端未配置附件目录";
inline constexpr const char* kNoMcpConfig = "此客户端未配置 MCP 服务";
inline constexpr const char* kTooManyImages = "每条消息最多附加 4 张图片";
inline constexpr const char* kNeedRequestId = "需要待处理消息的请求 ID";
inline constexpr const char* kWorkdirNotUtf8 = "工作目录不是 UTF-8";
// unshown(model): the prefix of a failure as the model reads it; the page shows the failure
// through the template below.
inline constexpr const char* kToolFailurePrefix = "错误：";

// The same failure as the page is told it: the prefix and the adapter's message.
inline constexpr const char* kToolFailure = "错误：{}";
inline constexpr const char* kImageFormat = "图片格式需为 PNG、JPEG、GIF 或 WebP";
inline constexpr const char* kPreviousScreenshot = "（上一步截屏的画面）";
inline constexpr const char* kSessionGone = "会话已归档或不存在";
inline constexpr const char* kUserDeclined = "用户拒绝了这次操作";
inline constexpr const char* kMissingSkillName = "缺少技能名";
inline constexpr const char* kMissingSkillPath = "缺少技能文件路径";
inline constexpr const char* kMissingPluginPath = "缺少插件目录";
inline constexpr const char* kNoPluginStore = "插件配置库未启用";
inline constexpr const char* kCannotSavePlugin = "无法保存插件配置";
inline constexpr const char* kNoSuchTask = "没有这个任务";
inline constexpr const char* kNoUsableSession = "找不到可用的会话";
// Between the names of a list inside a text.
inline constexpr const char* kListSeparator = "、";
// A store's file that cannot be opened: the file, then what stands in the way.
inline constexpr const char* kStoreCannotOpen = "无法打开数据库 {}：{}";
inline constexpr const char* kStoreIsDirectory = "这里是一个目录，不是数据库文件";
inline constexpr const char* kStoreIsLink = "这里是一个符号链接，数据库不经由链接打开";
inline constexpr const char* kStoreNotRegular = "这里不是普通文件";
inline constexpr const char* kStoreNoPermission = "没有读取它的权限";
inline constexpr const char* kStoreLogAlone = "这里只有数据库的日志，没有数据库文件本身，它可能被移走了";
inline constexpr const char* kStoreHeldDamaged =
    "文件已损坏，另一个进程正打开着它，关闭那个进程后再启动即可保留并替换它";
// A write that found no room left on the disk of a store.
inline constexpr const char* kStoreDiskFull = "磁盘空间已满，无法写入数据库 {}";

}  // namespace tovira_app_server::common::texts
