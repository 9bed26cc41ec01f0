// Texts of the memory module, shown to the user or given to the model.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::memory::texts {

inline constexpr const char* kTooLong = "记忆不能超过 {} 字节，请先精简内容。";
inline constexpr const char* kNulByte = "记忆不能包含空字符。";
inline constexpr const char* kBadScope = "记忆范围无效，请选择 workspace 或 global";
inline constexpr const char* kFileTooLarge = "记忆文件超过 512 KB，请先在本地精简。";
inline constexpr const char* kWorkspaceUnreadable = "无法访问所选工作区的记忆文件";
inline constexpr const char* kChooseWorkspace = "请先选择一个工作区";
inline constexpr const char* kNoGlobalFile = "全局记忆文件未配置";
inline constexpr const char* kBadGlobalDir = "全局记忆目录无效";
inline constexpr const char* kBadMemoryDir = "记忆目录无效";
inline constexpr const char* kCannotOpenMemoryDir = "无法打开记忆目录";
inline constexpr const char* kCannotCreateGlobalDir = "无法创建全局记忆目录";
inline constexpr const char* kChanged = "记忆已被其他操作修改，请刷新后再编辑。";
inline constexpr const char* kBadSave = "记忆保存参数无效";
inline constexpr const char* kSessionLookup = common::texts::kWorkspaceUnreadable;
inline constexpr const char* kUnknownSession = "找不到记忆所属的会话";
inline constexpr const char* kImportExtension = "请选择 UTF-8 文本或 Markdown 文件。";
inline constexpr const char* kImportPath = "导入路径无效";
inline constexpr const char* kImportName = "导入文件名无效";
inline constexpr const char* kImportDir = "无法打开所选文件目录";
inline constexpr const char* kImportMissing = "找不到所选文件";

inline constexpr const char* kBadToolArguments = "记忆工具参数无效";
inline constexpr const char* kEmptyFact = "记忆内容为空";
inline constexpr const char* kNotOneLine = "一条记忆只能是一行可打印的文字，不能含控制字符或文字方向控制符。";
inline constexpr const char* kChooseAccessibleWorkspace = "请先选择一个可访问的工作区";
using common::texts::kInterrupted;
inline constexpr const char* kSavedWorkspace = "已记进这个工作区的记忆。";
inline constexpr const char* kSavedGlobal = "已记住（全局）。";
inline constexpr const char* kAlreadyKnown = "这条记忆已经存在。";

inline constexpr const char* kBlockHeading =
    "\nLong-term memory about the user and the current work (saved in earlier chats):\n";
inline constexpr const char* kWorkspaceHeading = "[Workspace memory]\n";

}  // namespace tovira_app_server::memory::texts
