// The command tool's own texts.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::command_tool::texts {
inline constexpr const char* kInvalidArguments = "无效的命令参数";
inline constexpr const char* kBadCommand = "命令为空、过长或含无效字符";
inline constexpr const char* kForbidden = "命令包含被禁止的操作（{}）";
inline constexpr const char* kStartFailed = "启动命令失败：";
inline constexpr const char* kRedactorFailed = "无法初始化命令输出的凭据过滤";
inline constexpr const char* kWaitFailed = "等待命令结束失败：";
inline constexpr const char* kRedacted = "[REDACTED]";
inline constexpr const char* kStderrLabel = "[stderr]";
// Notes after a command's output: the time-out in seconds, the exit code, output still held
// by what the command left running.
inline constexpr const char* kTimedOut = "\n命令超过 {} 秒，已终止";
inline constexpr const char* kExitCode = "\n[退出码 {}]";
inline constexpr const char* kBackgroundIncomplete = "\n（命令已退出，后台进程的输出未收集完毕）";
inline constexpr const char* kDescription =
    "Run a shell command on the desktop. Pass session=\"new\" to keep its shell state, or reuse the returned shell ID.";
}  // namespace tovira_app_server::command_tool::texts
