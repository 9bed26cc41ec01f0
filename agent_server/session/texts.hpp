// Texts of session creation, configuration and resumption.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::session::texts {
using common::texts::kInvalidParams;
// Each text is a literal with static storage, so a pointer taken from here stays valid for the
// whole run of the program.
inline constexpr const char* kInvalidModel = "invalid model configuration";
inline constexpr const char* kModelMissing = "模型未配置";
inline constexpr const char* kInvalidProviderId = "invalid provider id";
inline constexpr const char* kInvalidApproval = "invalid approval policy";
inline constexpr const char* kInvalidDesktopApproval = "invalid desktop approval policy";
// One text for three states: whoever receives it can't tell from it which of them holds.
inline constexpr const char* kUnavailable = "session is archived, missing or closing";
// Says that reasoning effort and approval policy of a desktop session need an update of their own.
inline constexpr const char* kSeparateUpdate = "推理强度和审批策略需要单独更新桌面会话";
inline constexpr const char* kBadWorkspace = "工作区不可用，或不是目录";
inline constexpr const char* kRecoveryModel = "恢复会话时请选择有效的模型服务和模型";

// Refusals of "session/fork".
inline constexpr const char* kNeedSession = common::texts::kSessionIdRequired;
inline constexpr const char* kBadItem = "派生位置无效";
inline constexpr const char* kNoSource = "原会话不存在或已归档";
// Covers both a turn still going on and run records that wait to be checked.
inline constexpr const char* kRunning = "请先等待当前轮次结束，或处理待核对的运行记录";
inline constexpr const char* kNoItem = "要派生的消息已不存在";
}  // namespace tovira_app_server::session::texts
