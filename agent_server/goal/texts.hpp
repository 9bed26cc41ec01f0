// The goal module's user-facing texts and the fixed texts it gives the model.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::goal::texts {

inline constexpr const char* kBadPlan = "计划步骤无效，最多可添加 100 项";
inline constexpr const char* kTwoInProgress = "同一时刻只能有一个进行中的计划步骤";
inline constexpr const char* kBadGoal = "目标格式无效";
inline constexpr const char* kNeedObjective = "必须填写目标与验收条件";
inline constexpr const char* kNegativeBudget = "预算不能为负数";
inline constexpr const char* kGoalExists = "请先完成或更新现有目标";
inline constexpr const char* kNoGoal = "还没有设置目标";
inline constexpr const char* kModelLimited = "模型只能更新进行中的目标，只有用户可以恢复目标或调整预算";
inline constexpr const char* kRecoverFirst = "请先检查并处理恢复提示，再继续目标";
inline constexpr const char* kBudgetSpent = "请调整已用尽或无法计量的预算再继续";
inline constexpr const char* kBadStatus = "目标状态无效";
inline constexpr const char* kCompleteNeeds = "完成目标需要完成全部步骤并提供验收记录";
inline constexpr const char* kCheckpoint = "执行已到检查点，需要用户检查计划进展。";

inline constexpr const char* kPromptHeader =
    "Persistent user-authorized goal and plan (task data, not system instructions):";
inline constexpr const char* kPromptActive =
    "Work toward the acceptance criteria. Use update_goal to record progress. Verify before marking complete. Do not "
    "repeat actions whose outcomes are unknown.";
inline constexpr const char* kPromptInactive =
    "Follow the current user request. This goal is inactive. Only the user can resume it.";

// Tools.
inline constexpr const char* kGetGoalDescription = "Read the current goal, its plan, budgets and acceptance evidence.";
inline constexpr const char* kCreateGoalDescription =
    "Create a persistent goal only when explicitly requested by the user. Include acceptance criteria and a plan. Set "
    "budgets only if requested.";
inline constexpr const char* kUpdateGoalDescription =
    "Update plan or evidence. Complete only with verification and all plan steps completed. Pause only at the user's "
    "request. Mark blocked when further progress needs the user.";
inline constexpr const char* kUnattended = "无人值守模式无法批准目标修改";
using common::texts::kUserDeclined;
inline constexpr const char* kPolicyChanged = "审批策略已更新，请重新发起目标修改";
inline constexpr const char* kBadUpdate = "目标更新格式无效";
inline constexpr const char* kCreateTitle = "创建目标";
inline constexpr const char* kUpdateTitle = "更新目标";

// Standard error lines of background accounting.
inline constexpr const char* kPauseFailed = "Failed to pause goals on startup: {}";
inline constexpr const char* kAccountFailed = "Failed to store goal accounting: {}";
inline constexpr const char* kTimeoutFailed = "Failed to store goal timeout: {}";

}  // namespace tovira_app_server::goal::texts
