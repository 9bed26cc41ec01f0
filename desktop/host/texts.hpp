// The desktop host's own texts, shown to the page or printed.
#pragma once

#include "desktop/computer/texts.hpp"
#include "desktop/diagnostics/texts.hpp"
#include "agent_server/runtime/texts.hpp"
#include "agent_server/attachments/texts.hpp"
#include "agent_server/audio/texts.hpp"
#include "agent_server/common/texts.hpp"
#include "agent_server/history/texts.hpp"

namespace tovira_desktop::texts {

inline constexpr const char* kMainWindowOnly = "Desktop commands are limited to the main window";
inline constexpr const char* kBundledPagesOnly = "Desktop commands are limited to bundled application pages";
// The test build's automation door runs whatever the driver sends; it opens only where no
// other user's program can reach it.
inline constexpr const char* kAutomationSharedNetwork =
    "--automation opens only in a network of its own (a network namespace other than the first "
    "process's, with nothing but its loopback interface up), where no other local user can connect to the "
    "automation door\n";
inline constexpr const char* kOverlayOnly = "Desktop overlay commands require the actual control window";
inline constexpr const char* kOverlayRefused = "此时无法执行桌面控制操作";
inline constexpr const char* kOverlayFailed = "Desktop control overlay: {}\n";
inline constexpr const char* kMethodNotMoved = "该操作尚未迁移到桌面应用";
inline constexpr const char* kNoKernelResponse = "内核未返回响应";
inline constexpr const char* kProjectSessionFailed = "无法创建项目会话";
inline constexpr const char* kBadFolderList = "文件夹列表无效";
inline constexpr const char* kJobLost = "后台任务意外结束";
inline constexpr const char* kRevealed = "已在文件管理器中显示此路径。";
// A workspace file the desktop could not open or show: the reason, then where the file is, so
// the user can go there by hand.
inline constexpr const char* kFileUnopened = "无法打开文件：{}。文件在 {}";
inline constexpr const char* kFileUnshown = "无法在文件管理器中显示文件：{}。文件在 {}";
inline constexpr const char* kNoApplication = "这台电脑没有设置打开这类文件的应用";
inline constexpr const char* kNoFileManager = "这台电脑没有可以打开文件夹的文件管理器";
// The skills folder could not be shown: the system's reason, then where the folder is, so the
// user can open it by hand.
inline constexpr const char* kSkillsFolderUnopened = "无法用文件管理器打开技能文件夹：{}。技能文件夹在 {}";
inline constexpr const char* kNoWorkspace = tovira_app_server::runtime::texts::kNoUsableWorkspace;
inline constexpr const char* kPickedNotLocal = "无法读取所选文件路径";
inline constexpr const char* kWorkspaceLost = tovira_app_server::common::texts::kWorkspaceUnreadable;
inline constexpr const char* kMemoryFilterName = "Markdown / Text";

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr const char* kBadConfigFile = "桌面配置文件格式不正确";
inline constexpr const char* kBadPreferences = "无效的桌面配置";
inline constexpr const char* kBadPreferenceKey = "无效的桌面配置：{}";
inline constexpr const char* kSettingNotMoved = "该设置尚未迁移到桌面应用：{}";
inline constexpr const char* kBadConfigPath = "无效的配置路径";
inline constexpr const char* kPersistFailed = tovira_desktop::diagnostics::texts::kPersistFailed;

inline constexpr const char* kUploadTooLarge = "上传内容超过 {} MiB";
inline constexpr const char* kUploadInvalid = "上传内容无效";
inline constexpr const char* kUploadHeadersInvalid = "附件上传参数无效";
inline constexpr const char* kAttachmentNameMissing = "缺少附件名称";
inline constexpr const char* kAttachmentRejected = tovira_app_server::attachments::texts::kRejected;
inline constexpr const char* kAttachmentDirFailed = "无法打开附件目录";
inline constexpr const char* kNoAttachmentRoot = tovira_app_server::common::texts::kNoAttachmentRoot;
inline constexpr const char* kSaveAudioFailed = tovira_app_server::audio::texts::kSaveFailed;
inline constexpr const char* kNoSttModel = tovira_app_server::runtime::texts::kNoSttModel;

inline constexpr const char* kBadControl = tovira_app_server::runtime::texts::kBadComputerWord;
inline constexpr const char* kNoComputer = tovira_app_server::runtime::texts::kNoComputer;
inline constexpr const char* kControlFailed = "无法更新桌面控制状态";
// unshown(printed): start-up and exit go on without the stop shortcut, saying why.
inline constexpr const char* kShortcutInitFailed = "无法初始化桌面停止快捷键：{}\n";
inline constexpr const char* kShortcutTaken = "无法注册桌面停止快捷键，请使用应用内停止按钮：{}\n";
inline constexpr const char* kShortcutUnregisterFailed = "无法注销桌面停止快捷键：{}\n";

inline constexpr const char* kSkillsDirFailed = tovira_app_server::runtime::texts::kSkillsDirFailed;
inline constexpr const char* kQuitting = "应用正在退出";
inline constexpr const char* kNoSuchTask = tovira_app_server::common::texts::kNoSuchTask;
inline constexpr const char* kBadGroupArgument = "分组参数无效：{}";
inline constexpr const char* kUnknownGroupAction = "未知分组操作";
inline constexpr const char* kBadGroupName = "分组名称无效";
inline constexpr const char* kNoSuchGroup = "分组不存在";
inline constexpr const char* kBadCollapsed = "折叠状态无效";
inline constexpr const char* kBadProjectDirectories = "项目目录无效";
inline constexpr const char* kRelativeProjectDirectory = "项目目录必须使用绝对路径";
inline constexpr const char* kTooManyProjectDirectories = "一个项目最多支持 30 个目录";
inline constexpr const char* kBadProjectId = "项目 ID 无效";
inline constexpr const char* kNoSuchProject = "项目不存在";
inline constexpr const char* kNotAProjectDirectory = "请选择此项目已配置的目录";
inline constexpr const char* kBadProjectWorkspace = "项目工作区无效";
inline constexpr const char* kGroupsUnreadable = "无法读取会话分组";
inline constexpr const char* kSessionListUnreadable = tovira_app_server::history::texts::kListFailed;
inline constexpr const char* kInvalidProjectId = "无效的项目 ID";
inline constexpr const char* kNewSessionWithoutId = "新会话缺少 ID";
inline constexpr const char* kProjectUndoFailed = "未能保存项目归属，也无法撤销新会话：{}。{}";
inline constexpr const char* kGroupsUpdateFailed = "Failed to update desktop groups: {}\n";
inline constexpr const char* kBadCommandRequest = "无效的命令请求";
inline constexpr const char* kCommandStartFailed = "无法启动命令";
inline constexpr const char* kCommandBusy = "命令已在运行，或已达到并发上限";
inline constexpr const char* kNoCommandPid = "无法获取命令进程";
inline constexpr const char* kOutputTruncated = "\n[Output truncated after 1,000,000 bytes]\n";
inline constexpr const char* kStopFailed = "无法停止命令";
inline constexpr const char* kSavePathInvalid = tovira_desktop::diagnostics::texts::kBadSavePath;
inline constexpr const char* kNoSpeech = tovira_app_server::runtime::texts::kSpeechUnavailable;

inline constexpr const char* kTrayOpenZh = "打开 Tovira";
inline constexpr const char* kTrayOpen = "Open Tovira";
inline constexpr const char* kTrayQuitZh = "退出 Tovira";
inline constexpr const char* kTrayQuit = "Quit Tovira";
// Quitting while turns run: the question, its explanation and its two answers ("_" marks the
// key that answers with Alt).
inline constexpr const char* kQuitBusyZh = "还有任务正在运行";
inline constexpr const char* kQuitBusy = "A task is still running";
inline constexpr const char* kQuitBusyDetailZh = "退出会中断正在运行的回合，已经生成的内容会保存。仍要退出吗？";
inline constexpr const char* kQuitBusyDetail =
    "Quitting interrupts the running turns; what they have produced so far is kept. Quit anyway?";
inline constexpr const char* kQuitAnywayZh = "仍然退出(_Q)";
inline constexpr const char* kQuitAnyway = "_Quit anyway";
inline constexpr const char* kKeepRunningZh = "继续运行(_K)";
inline constexpr const char* kKeepRunning = "_Keep running";
inline constexpr const char* kTrayFailed = "Could not create the system tray icon: {}\n";
inline constexpr const char* kRestoreFailed = "Could not restore window size: {}\n";
inline constexpr const char* kSaveSizeFailed = "Could not save window size: {}\n";
inline constexpr const char* kNoParent = "Window size path has no parent";
inline constexpr const char* kNoComputerHost = computer::texts::kStartFailed;
inline constexpr const char* kNoDisplay =
    "Tovira needs a graphical display, and none was found (DISPLAY and WAYLAND_DISPLAY are unset). "
    "Start it inside a desktop session, or run the agent server alone with --stdio.";

// A sign-in to an MCP server whose authorization page the system browser did not take.
inline constexpr const char* kMcpBrowser = "无法打开浏览器进行 MCP 授权";

// The browser-extension bridge command.
inline constexpr const char* kNoExtensionDir = "找不到浏览器扩展目录";
inline constexpr const char* kExtensionDirFailed = "无法打开浏览器扩展目录";
inline constexpr const char* kBadBridgeAction = "无效的浏览器扩展操作";
inline constexpr const char* kSettingsNotSaved = "无法保存桌面配置";

// Scheduled tasks: the notification of a finished run, in the desktop's language.
inline constexpr const char* kScheduleDoneZh = "定时任务「{}」已完成";
inline constexpr const char* kScheduleDone = "Scheduled task completed: {}";
inline constexpr const char* kScheduleFailedZh = "定时任务「{}」未完成";
inline constexpr const char* kScheduleFailed = "Scheduled task failed: {}";
inline constexpr const char* kScheduleStartFailed = "无法启动定时任务";
// unshown(printed): a scheduled run's session that could not join the scheduled group.
inline constexpr const char* kScheduleMarkFailed = "无法标记定时任务会话：{}\n";
inline constexpr const char* kBadScheduleGroups = "会话分组无效";

}  // namespace tovira_desktop::texts
