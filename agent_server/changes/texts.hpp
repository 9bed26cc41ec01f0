// Texts of the change history.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::changes::texts {

using common::texts::kInterrupted;
inline constexpr const char* kNotUtf8 = "文件不是 UTF-8 文本";
// The placeholder takes what is left open about a write that already happened, so this text must
// not be used for a write that failed.
inline constexpr const char* kWrittenPending = "文件已写入，记录仍待核对：{}";
// Takes two values in this order: what was written, then its size in bytes. Swapped values would
// still fill the text, but wrongly.
inline constexpr const char* kWritten = "已写入 {}（{} 字节）";
inline constexpr const char* kNoSession = common::texts::kNoSuchSession;
inline constexpr const char* kNoChange = "找不到文件改动";
using common::texts::kNoWritableWorkspace;
inline constexpr const char* kChangedCannotUndo = "文件已有其他改动，无法撤销";
inline constexpr const char* kExternalMoved = common::texts::kExternalPathChanged;
using common::texts::kWaitForTurn;
inline constexpr const char* kUnreadableRecord = "无法读取此改动记录";
inline constexpr const char* kUnreadableChanges = "无法读取文件改动";
inline constexpr const char* kNotAnOutput = "文件必须位于当前工作区内或属于此会话的改动记录。";

}  // namespace tovira_app_server::changes::texts
