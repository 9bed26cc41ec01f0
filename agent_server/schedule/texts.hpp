// The scheduled tasks' user-facing texts and the fixed parts of a run's prompt.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::schedule::texts {

// Rules.
inline constexpr const char* kBadTime = "时间要写成 09:00 这样";
inline constexpr const char* kBadDays = "请至少选择一个有效的星期";
// The five minutes named here match the `minimum` of `every_minutes` in the tool definition;
// change the two together.
inline constexpr const char* kBadInterval = "间隔必须是至少 5 分钟的有效时间";

// The task file and the store.
inline constexpr const char* kUnreadable = "无法读取定时任务文件：{}";
// Tells the user that the original file was kept, so it fits just those paths that leave the file
// untouched.
inline constexpr const char* kInvalidFile = "定时任务文件格式无效，已保留原文件";
inline constexpr const char* kNoDirectory = "定时任务目录不存在";
inline constexpr const char* kDirectoryFailed = "无法创建定时任务目录";
inline constexpr const char* kTempFailed = "无法创建定时任务暂存文件";
inline constexpr const char* kEncodeFailed = "无法编码定时任务";
inline constexpr const char* kSaveFailed = "无法保存定时任务";
inline constexpr const char* kReplaceFailed = "无法替换定时任务文件";
// `model_input` gives this one text for every malformed argument, whichever it was; failures from
// the rule's `normalize` carry their own.
inline constexpr const char* kBadInput = "定时任务参数无效";
inline constexpr const char* kEmptyNameOrPrompt = "任务名称和提示词不能为空";
using common::texts::kNoSuchTask;
inline constexpr const char* kRunningNoEdit = "任务执行中，请结束后再修改";
inline constexpr const char* kRunningNoDelete = "任务执行中，请结束后再删除";
inline constexpr const char* kNeedSession = "请选择跟进的会话";
// Says that the last run's outcome is uncertain and asks the user to look at the original session
// before enabling the task again.
inline constexpr const char* kLeftRunning = "上次执行结果不确定，请检查原会话后再启用";
// Bounds this store keeps so one file can never grow without end.
inline constexpr const char* kTooManyTasks = "定时任务数量已达上限（{}）";
inline constexpr const char* kTooLong = "任务名称或提示词过长";

// Runs.
inline constexpr const char* kAlreadyRunning = "任务已经在执行";
inline constexpr const char* kNotDueYet = "任务尚未到运行时间";
inline constexpr const char* kSessionBusy = "原会话已有跟进任务在执行";
inline constexpr const char* kCancelled = "定时任务已取消";
inline constexpr const char* kNoReport = "跟进没有返回检查结果，请检查会话";
inline constexpr const char* kBadReport = "跟进结果参数无效";
inline constexpr const char* kReportBounds = "检查结果与比较标识不能为空或过长";
inline constexpr const char* kReportNotCurrent = "检查结果不属于当前执行";
inline constexpr const char* kReportStored = "已记录本次检查结果";
// States that the missed run was not made up for, so it doesn't suit a run that is merely late.
inline constexpr const char* kMissed = "应用未运行，错过时间过长，本次未补跑";
// Brings its own line break, unlike the other texts here.
inline constexpr const char* kCompletionFailed = "Failed to store scheduled turn completion: {}\n";

// The three places are filled by position: the first label, the task ID, then the run ID.
inline constexpr const char* kPromptHead = "(Scheduled check {}; task ID {}; run ID {}. The user may be away.)";
// Four places, in order: previous result, stop condition, task ID, run ID. The two IDs are the
// `id` and `run_id` that the `schedule_report` definition requires, and `complete` is optional
// there. Renaming a parameter in the definition means changing this sentence as well, or the model
// is told to send a name the schema doesn't have.
inline constexpr const char* kPromptFollowup =
    "\n\nPrevious result: {}\nStop condition: {}\nAfter checking, call schedule_report with id={} and run_id={}, a "
    "concise result and a stable result_key describing observed state. Keep timestamps out of result_key. Set "
    "complete only when you have verified the stop condition.";
inline constexpr const char* kNoStopCondition = "none; keep monitoring";

// Tools.
inline constexpr const char* kListDescription = "List scheduled tasks and their next run times.";
// Asks for a stable key because a key that changed with each check would make unchanged
// observations look different.
inline constexpr const char* kReportDescription =
    "Record a follow-up result for the scheduled run currently executing. Use the supplied task ID and run ID. Keep "
    "the comparison key stable across unchanged observations.";
// The model reads this to choose between the two values of `mode`; a create call without one
// becomes a followup in `model_input`.
inline constexpr const char* kCreateDescription =
    "Schedule a task explicitly requested by the user. Followup continues the current chat. Cron uses a dedicated "
    "chat. Local clock rules only run while the app is open.";
inline constexpr const char* kDeleteDescription = "Delete a scheduled task by ID after the user's request.";
// The offset matters because a clock time without one doesn't name a single instant.
inline constexpr const char* kAtDescription = "ISO 8601 time with a UTC offset";

}  // namespace tovira_app_server::schedule::texts
