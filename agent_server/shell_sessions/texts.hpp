// The persistent shells' own texts.
#pragma once

#include "agent_server/command_tool/texts.hpp"
#include "agent_server/common/texts.hpp"

namespace tovira_app_server::shell_sessions::texts {
inline constexpr const char* kUnavailable = "常驻 Shell 不可用";
inline constexpr const char* kLimit = "常驻 Shell 已达到数量上限，请复用已有 Shell";
inline constexpr const char* kStartFailed = "无法启动常驻 Shell：";
inline constexpr const char* kGone = "常驻 Shell 不存在或已结束，请用 session=\"new\" 新建";
inline constexpr const char* kBusy = "常驻 Shell 正在执行命令";
inline constexpr const char* kDirectoryMoved = "工作目录已变化，命令未执行";
inline constexpr const char* kTimedOut = "命令超过 {} 秒，已终止整个常驻 Shell";
inline constexpr const char* kEnded = "常驻 Shell 已结束：{}";
inline constexpr const char* kNotUtf8 = common::texts::kWorkdirNotUtf8;
inline constexpr const char* kExited = "进程已退出";
inline constexpr const char* kBadReply = "无效的 Shell 响应";
// Notes after a command's output: the exit code, then the shell that ran it.
inline constexpr const char* kExitCode = command_tool::texts::kExitCode;
inline constexpr const char* kShellId = "\n（常驻 Shell ID：{}）";
}  // namespace tovira_app_server::shell_sessions::texts
