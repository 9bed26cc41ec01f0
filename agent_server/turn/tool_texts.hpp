// Texts of the tool dispatcher and its workspace adapters.
#pragma once

#include "agent_server/app_config/texts.hpp"
#include "agent_server/schedule/texts.hpp"
#include "agent_server/turn/command_texts.hpp"
#include "agent_server/common/texts.hpp"

namespace tovira_app_server::turn::texts {

inline constexpr const char* kToolFailed = "工具执行失败";
// Begins with its own newline, so it can be appended straight to cut text and still stands on a
// line of its own.
inline constexpr const char* kOutputCut = "\n[输出已截断]";
inline constexpr const char* kImageTaskFailed = "无法读取工作区图片";
// An alias of the command tools' wording: editing that text also changes what transcribe_audio
// answers when the user declines.
inline constexpr const char* kDeclined = turn::command_texts::kDeclined;
inline constexpr const char* kNoWebSearch = "此会话未启用联网搜索";

// The computer tools, by class: reading the desktop, or acting on a window.
inline constexpr const char* kComputerReadTitle = "读取电脑状态";
inline constexpr const char* kComputerReadDeclined = "用户拒绝读取电脑状态";
inline constexpr const char* kComputerReadStopped = "已停止读取电脑状态";
inline constexpr const char* kComputerActTitle = "操作电脑窗口";
inline constexpr const char* kComputerActDeclined = "用户拒绝操作电脑窗口";
inline constexpr const char* kComputerActStopped = "电脑窗口操作已停止";
inline constexpr const char* kCaptureTitle = "桌面窗口截图";
// The slot takes the text that follows the notice, so the full stop before it already closes the
// first sentence.
inline constexpr const char* kNoTreeWithCapture = "辅助功能树不可用。{}";
// Takes width, then height. If a 1600 × 1000 window is shown as an 800 × 500 picture, the picture
// point (100, 50) means the offset (200, 100) from the window's top left. The leading newline
// belongs to the note, so leaving the note out of kObservedCapture leaves no blank line.
inline constexpr const char* kFrameNote =
    "\n窗口框大小：{} × {}。如果截图已缩放，请将操作坐标按窗口框大小换算为相对左上角的偏移。";
// A capture's result: what was observed, the frame note (or nothing), the picture's text.
inline constexpr const char* kObservedCapture = "{}{}\n{}";
// The slot takes a title: with kBrowserCaptureTitle it reads "浏览器截图超过 16 MiB". The limit is
// spelled out in the text, so a changed limit has to be changed here too.
inline constexpr const char* kCaptureTooLarge = "{}超过 16 MiB";
inline constexpr const char* kCapturePreviewFailed = "无法生成{}预览";

// The browser tools.
inline constexpr const char* kBrowserTitle = "浏览器操作";
inline constexpr const char* kBrowserDisabled = "当前会话的浏览器已停用";
inline constexpr const char* kBrowserDeclined = "用户拒绝了浏览器操作";
inline constexpr const char* kBrowserStopped = "已中断浏览器操作";
inline constexpr const char* kBrowserPolicyChanged = "审批策略已更新，请重新发起浏览器操作";
inline constexpr const char* kBrowserCaptureTitle = "浏览器截图";

inline constexpr const char* kWritePrepareFailed = "无法准备文件写入";
// Claims neither success nor failure: the file may or may not have changed, so the result has to
// be checked before the write is repeated.
inline constexpr const char* kWriteUncertain = "文件写入结果待核对";
inline constexpr const char* kWritePolicyChanged = "审批策略已更新，请重新发起写入";
// The target became a place that runs code later after the write was decided.
inline constexpr const char* kWriteBecamePlaceThatRuns =
    "写入位置在确认后成为会在以后运行代码的位置，未写入，请重新发起写入";
using common::texts::kMissingPath;
using common::texts::kNoWritableWorkspace;
inline constexpr const char* kMissingDirectory = "缺少文件目录";
// Speaks of files outside the workspace, while kUnattendedSensitiveWrite speaks of a protected
// location; keep the two apart, as they give different reasons for a refusal.
inline constexpr const char* kUnattendedExternalWrite = "无人值守模式无法写入工作区外文件";

inline constexpr const char* kUnattendedSensitiveWrite = "无人值守模式无法写入此受保护位置";

inline constexpr const char* kTitleWriteFile = "写入文件";
inline constexpr const char* kTitleEditFile = "修改文件";
inline constexpr const char* kTitleWriteDocx = "写入 Word 文档";
inline constexpr const char* kTitleEditDocx = "修改 Word 文档";
inline constexpr const char* kTitleWriteXlsx = "写入 Excel 工作簿";
inline constexpr const char* kTitleWritePptx = "写入 PowerPoint 演示文稿";

}  // namespace tovira_app_server::turn::texts

// The schedule tools.
namespace tovira_app_server::turn::schedule_texts {
using app_config::texts::kNoSchedules;
// Shares the schedule subsystem's wording, so an edit there shows here as well.
inline constexpr const char* kBadArguments = schedule::texts::kBadInput;
inline constexpr const char* kTitleCreate = "新建定时任务";
inline constexpr const char* kTitleDelete = "删除定时任务";
inline constexpr const char* kMissingId = "缺少定时任务 ID";
// Speaks of changes only, since an unattended turn may still read and report its schedules.
inline constexpr const char* kUnattended = "无人值守模式无法批准定时任务修改";
inline constexpr const char* kPolicyChanged = "审批策略已更新，请重新发起定时任务修改";
// The one text of this group with a slot; it has to go through a fill, or the braces reach the
// reader.
inline constexpr const char* kDeleted = "已删除定时任务 {}";
inline constexpr const char* kNoTask = "定时任务不存在";
inline constexpr const char* kFailed = "定时任务处理失败";
}  // namespace tovira_app_server::turn::schedule_texts

// The memory tool.
namespace tovira_app_server::turn::memory_texts {
inline constexpr const char* kUnattendedMemory = "无人值守模式无法写入长期记忆";
inline constexpr const char* kMemoryPolicyChanged = "审批策略已更新，请重新发起记忆写入";
inline constexpr const char* kMemoryUncertain = "记忆写入结果待核对";
inline constexpr const char* kTitleWorkspaceMemory = "写入工作区记忆";
inline constexpr const char* kTitleGlobalMemory = "写入全局记忆";
}  // namespace tovira_app_server::turn::memory_texts

namespace tovira_app_server::turn {
namespace mcp_texts {
inline constexpr const char* kStartTimedOut = "MCP 启动超时";
inline constexpr const char* kConfigurationChanged = "MCP 服务配置已更新";
inline constexpr const char* kStartCancelled = "MCP 启动已取消";
// The tool calls of mounted servers.
inline constexpr const char* kArgumentsNotObject = "MCP 工具参数应为 JSON 对象";
// kUnattended and kPolicyChanged also exist in schedule_texts with other wording, so qualify them
// by namespace.
inline constexpr const char* kUnattended = "无人值守模式无法批准此 MCP 工具";
inline constexpr const char* kPolicyChanged = "审批策略已更新，请重新发起 MCP 调用";
// Stopping the call does not take back a request already sent, so the text leaves its result open.
inline constexpr const char* kCallInterrupted = "MCP 调用已中断，已发出的请求结果待核对";
// A prefix, not a template: it has no slot and ends in a separator and a space, so the rest of the
// title is appended.
inline constexpr const char* kApprovalTitle = "调用 MCP 工具 · ";
}  // namespace mcp_texts
}  // namespace tovira_app_server::turn
