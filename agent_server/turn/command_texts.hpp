// Texts of the command run.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::turn::command_texts {
inline constexpr const char* kNoDesktop = "当前会话不支持桌面命令";
inline constexpr const char* kNever = "无人值守模式不执行桌面命令";
inline constexpr const char* kReuseWithCwd = "复用常驻 Shell 时，请用 cd 更改目录";
inline constexpr const char* kNotUtf8 = common::texts::kWorkdirNotUtf8;
inline constexpr const char* kDirectoryChanged = "命令工作目录已变更，请重新确认";
inline constexpr const char* kPolicyChanged = "审批策略已更新，请重新发起命令";
inline constexpr const char* kSandboxChanged = "沙箱设置已变更，请重新发起命令";
inline constexpr const char* kDeclined = common::texts::kUserDeclined;
inline constexpr const char* kCancelled = "命令已中断，请核对可能已经发生的改动";
inline constexpr const char* kGoalSpent = common::texts::kGoalBudgetSpent;
inline constexpr const char* kGoalIncomplete = "模型未报告完整 Token 用量，目标已暂停";
inline constexpr const char* kQuestionInterrupted = common::texts::kInterrupted;
// The reason the model gave for a command, with the risk that makes it asked.
inline constexpr const char* kReasonWithRisk = "{}（{}）";
}  // namespace tovira_app_server::turn::command_texts
