// The question tool's own texts.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::question::texts {
inline constexpr const char* kInvalidArguments = "提问参数无效";
inline constexpr const char* kEmptyQuestion = "问题（question）不能为空";
inline constexpr const char* kSkipped = "用户跳过了这个问题，没有回答。按你的最佳判断继续，并说明你的假设。";
inline constexpr const char* kChose = "用户选了：{}";
inline constexpr const char* kWrote = "用户写道：{}";
inline constexpr const char* kLabelSeparator = common::texts::kListSeparator;
inline constexpr const char* kNoAnswer = "用户没有给出回答。按你的最佳判断继续，并说明你的假设。";
inline constexpr const char* kNoCard = "此会话无法显示提问卡片。请在回复中提出问题。";
inline constexpr const char* kTimedOut = "等了 30 分钟，用户没有回答。";
inline constexpr const char* kClientCannotAnswer = "客户端无法提交回答。";
using common::texts::kInterrupted;
inline constexpr const char* kMissingQuestionId = "缺少提问请求 ID";
inline constexpr const char* kBadAnswer = "回答格式无效";
inline constexpr const char* kDescription =
    "Pause this turn to ask the user one question only when a decision is required and cannot be inferred. "
    "Offer 2\u20134 options when useful. Users may choose, write their own answer, or skip.";
}  // namespace tovira_app_server::question::texts
