// The fixed texts of the history module: what the page sees in transcript items and
// tool summaries, and the user inputs that the transcript never shows.
#pragma once

#include <array>
#include <string_view>

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::history::texts {

// The answer of "session/history" when there is no sessions database or no such session.
inline constexpr std::string_view kNoSuchSession = common::texts::kNoSuchSession;

// Inputs written for the model, not by the user. A record without a shown part whose
// content is exactly kScreenshotInput, or begins with one of the prefixes, is not shown.
inline constexpr std::string_view kScreenshotInput = common::texts::kPreviousScreenshot;
// unshown(stored): inputs older sessions stored for the model, recognised to keep them hidden.
inline constexpr std::string_view kInterruptedInputPrefix = "用户主动中断了上一轮。";
inline constexpr std::string_view kSummaryInputPrefix = "上一个模型已经开始处理这个任务，并留下了它的思考过程摘要。";
inline constexpr std::array<std::string_view, 3> kHiddenInputPrefixes = {
    kInterruptedInputPrefix,
    kSummaryInputPrefix,
    "Another model already started working on this task and left a summary of its progress. Build on the work "
    "it has done and don't repeat what is already finished. Here is the summary it left:",
};

// A tool result that begins with one of these reports a failure.
inline constexpr std::string_view kFailurePrefixZh = common::texts::kToolFailurePrefix;
inline constexpr std::string_view kFailurePrefixEn = "Error: ";

// Cut lines end with this one character.
inline constexpr std::string_view kEllipsis = "…";

// Tool summaries.
inline constexpr std::string_view kExecUntitled = "运行代码脚本";
inline constexpr std::string_view kAskUser = "提问：{}";
inline constexpr std::string_view kSpawnAgent = "开子 agent {}：{}";
inline constexpr std::string_view kMessageAgent = "→ {}：{}";
inline constexpr std::string_view kInterruptAgent = "打断 {}";
inline constexpr std::string_view kWaitAgent = "等子 agent 的结果";
inline constexpr std::string_view kListAgents = "看看子 agent 们在干什么";

// Identifiers of rendered items whose record has no "ID" of its own.
inline constexpr std::string_view kUserItemId = "{}_h{}";   // "user", position
inline constexpr std::string_view kReplyItemId = "{}_h{}";  // "msg", position
inline constexpr std::string_view kModelCallItemId = "llm_h{}";
inline constexpr std::string_view kToolItemId = "tool_h{}";  // position * 1000 + call index

// The transcript identifier of a stored record without a usable "ID" (missing, empty or
// already taken by an earlier record); the placeholder is the record's position. The
// "kesh-" tag is part of the stored format.
inline constexpr std::string_view kLegacyMessageId = "kesh-legacy-{}";

// Kinds of the evidence rows in work_state: "{prefix}:{key}".
inline constexpr std::string_view kCodeTraceKind = "code-trace";
inline constexpr std::string_view kUiPhaseKind = "ui-phase";

// Refusals of the tools that list and read other sessions.
inline constexpr const char* kBadArguments = "会话工具参数无效";
inline constexpr const char* kLimitInteger = "limit 必须是整数";
inline constexpr const char* kListFailed = "无法读取会话列表";
inline constexpr const char* kBadRead = "会话读取参数无效";
inline constexpr const char* kOtherThread = "请选择另一个有效的会话 ID";
inline constexpr const char* kTurnLimit = "turnLimit 必须在 1 到 20 之间";
inline constexpr const char* kMaxChars = "maxOutputCharsPerItem 不能超过 20000";
inline constexpr const char* kBadCursor = "请使用上次返回的 nextCursor";
inline constexpr const char* kNotFound = "会话不存在或已删除";
inline constexpr const char* kReadFailed = "无法读取会话历史";

}  // namespace tovira_app_server::history::texts
