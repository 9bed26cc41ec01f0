// The runtime's user-facing texts: its method table's refusals, its queue and recovery
// answers, and the outcomes of requests the server sends to itself.
#pragma once

#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/app_config/texts.hpp"
#include "agent_server/common/texts.hpp"
#include "agent_server/computer/texts.hpp"
#include "agent_server/session/texts.hpp"
#include "agent_server/skills/texts.hpp"
#include "agent_server/turn/media_texts.hpp"

namespace tovira_app_server::runtime::texts {

using common::texts::kSessionIdRequired;
inline constexpr const char* kNoResponse = "未收到内核响应";
inline constexpr const char* kNoResult = "未收到内核结果";
inline constexpr const char* kAlreadyActive = "session is already active; configure its model instead";
inline constexpr const char* kInterruptedExecution = "上次执行意外中断，请核对当前结果。";
using common::texts::kWaitForTurn;
inline constexpr const char* kWaitBeforeFork = "请先等待当前轮次结束";
inline constexpr const char* kNothingToRecover = "这次执行已无需恢复处理";
using common::texts::kNeedRequestId;
inline constexpr const char* kBadQueueAction = "无效的队列操作";
inline constexpr const char* kNoComputer = "当前桌面不支持电脑操作";
inline constexpr const char* kBadComputerWord = computer::texts::kBadControl;
using common::texts::kInterrupted;
inline constexpr const char* kGoalSpent = common::texts::kGoalBudgetSpent;
inline constexpr const char* kNotStarted = "任务未启动";
inline constexpr const char* kBadArchived = "归档参数无效";

// Chat-channel messages: the refusals of the admission, the reply's failures, and the lines a
// received file leaves in the turn's text.
inline constexpr const char* kChannelModelUnavailable = "渠道会话模型不可用";
inline constexpr const char* kChannelSessionFailed = "无法创建渠道会话";
inline constexpr const char* kChannelBindFailed = "无法保存渠道会话关联";
inline constexpr const char* kChannelBusy = "渠道会话忙碌或模型不可用";
inline constexpr const char* kChannelStartFailed = "无法启动渠道对话";
inline constexpr const char* kChannelTurnFailed = "渠道对话执行失败，请在桌面查看会话记录";
// The log's lines when a chat message is refused: tried again later, or given up.
inline constexpr const char* kChannelRetrying = "Chat message not taken in, trying again: {}: {}";
inline constexpr const char* kChannelRefused = "Chat message not taken in: {}: {}";
inline constexpr const char* kChannelNoSessionId = "the new session has no id";
inline constexpr const char* kChannelAttachment = "\n[attachment:{}] {}";
inline constexpr const char* kChannelFileFailed = "\n[无法附加收到的文件 {}]";

// The desktop's direct service calls.
inline constexpr const char* kNoUserHome = "无法读取用户目录";
inline constexpr const char* kNoCommandFolder = "无法访问会话工作区";
inline constexpr const char* kNoUsableWorkspace = agent_tools::texts::kNoUsableWorkspace;
inline constexpr const char* kWorkspaceTaskFailed = common::texts::kWorkspaceUnreadable;
inline constexpr const char* kNoSttModel = agent_tools::texts::kNoSttModel;
inline constexpr const char* kNoProviderDatabase = turn::texts::kNoChannelDatabase;
inline constexpr const char* kSpeechUnavailable = turn::texts::kSpeechChannelFailed;
inline constexpr const char* kNoAttachmentStore = common::texts::kNoAttachmentRoot;
inline constexpr const char* kSessionUnreadable = "无法读取会话";
inline constexpr const char* kAttachmentSessionMissing = "附件所属会话不存在";
inline constexpr const char* kNoSchedules = app_config::texts::kNoSchedules;
inline constexpr const char* kOriginalSessionUnreadable = "无法读取原会话";
inline constexpr const char* kOriginalSessionGone = session::texts::kNoSource;
inline constexpr const char* kNoTaskSession = "无法创建任务会话";
inline constexpr const char* kTaskDidNotStart = "任务没有启动";
inline constexpr const char* kTaskSessionTitle = "⏰ {}";
inline constexpr const char* kMissingTaskId = app_config::texts::kMissingTask;
inline constexpr const char* kMissingEnabled = "缺少启停状态";
inline constexpr const char* kNoSkills = skills::texts::kNoSkillStore;
inline constexpr const char* kSkillsDirFailed = "无法创建技能目录";

// Copilot provider connection.
inline constexpr const char* kCopilotBadOperation = "无效的 Copilot 授权操作";
inline constexpr const char* kCopilotBadRequest = "无效的 Copilot 授权请求";
inline constexpr const char* kCopilotBusy = "已有 GitHub Copilot 登录正在进行";
inline constexpr const char* kCopilotCancelled = "GitHub Copilot 登录已取消";
inline constexpr const char* kCopilotGone = "GitHub Copilot 登录已取消或过期";
inline constexpr const char* kCopilotNotReady = "GitHub Copilot 登录尚未就绪";
inline constexpr const char* kCopilotName = "GitHub Copilot · {}";

// The log's lines for a database a start could not read: moved aside, or left where it was.
inline constexpr const char* kDatabaseSetAside =
    "The {} database {} cannot be read ({}); it was moved to {} and the application goes on with a new one. To "
    "recover, quit the application and put a good copy back, or read the kept file with the SQLite shell's "
    "\".recover\" command.";
inline constexpr const char* kDatabaseLeft =
    "The {} database {} cannot be read ({}); the parts of the application that need it are unavailable.";

}  // namespace tovira_app_server::runtime::texts
