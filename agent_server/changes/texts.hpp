// Texts of the change history.
#pragma once

namespace tovira_app_server::changes::texts {

inline constexpr const char* kInterrupted = "已中断";
inline constexpr const char* kNotUtf8 = "文件不是 UTF-8 文本";
inline constexpr const char* kWrittenPending = "文件已写入，记录仍待核对：{}";
inline constexpr const char* kWritten = "已写入 {}（{} 字节）";
inline constexpr const char* kNoSession = "会话不存在";
inline constexpr const char* kNoChange = "找不到文件改动";
inline constexpr const char* kNoWritableWorkspace = "此会话没有可写入的工作区";
inline constexpr const char* kChangedCannotUndo = "文件已有其他改动，无法撤销";
inline constexpr const char* kExternalMoved = "工作区外的改动路径已变更";
inline constexpr const char* kWaitForTurn = "请等待当前轮次结束";
inline constexpr const char* kUnreadableRecord = "无法读取此改动记录";
inline constexpr const char* kUnreadableChanges = "无法读取文件改动";
inline constexpr const char* kNotAnOutput = "文件必须位于当前工作区内或属于此会话的改动记录。";

}  // namespace tovira_app_server::changes::texts
