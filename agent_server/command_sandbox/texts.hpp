// The command sandbox's texts: why a command that asks for the sandbox could not have it.
#pragma once

namespace tovira_app_server::command_sandbox::texts {
inline constexpr const char* kUnavailable = "无法启动命令沙箱（bubblewrap 不可用）：{}";
inline constexpr const char* kNotFound = "未找到 {}";
inline constexpr const char* kNoNamespaces = "无法创建命名空间";
}  // namespace tovira_app_server::command_sandbox::texts
