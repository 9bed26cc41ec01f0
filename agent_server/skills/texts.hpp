// The skills' own texts: the Chinese messages the page and the model receive, and the
// English texts offered to the model.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::skills::texts {

// Sources of the skill roots.
inline constexpr const char* kSourceUniversal = "通用";
inline constexpr const char* kSourceTovira = "Tovira";
inline constexpr const char* kSourcePluginPrefix = "插件 · ";
inline constexpr const char* kSourcePlugin = "插件 · {}";
inline constexpr const char* kSourceProject = "项目";
inline constexpr const char* kSourceClaude = "Claude Code";
inline constexpr const char* kSourceCodex = "Codex";
inline constexpr const char* kSourceNpm = "npm 全局";

// Reading a skill's files.
inline constexpr const char* kMissingFilePath = common::texts::kMissingSkillPath;
inline constexpr const char* kFileOutside = "技能文件必须位于技能目录内";
inline constexpr const char* kBadFilePath = "无效的技能文件路径";
inline constexpr const char* kCannotOpenSubdir = "无法打开技能子目录";
inline constexpr const char* kFileNotFound = "找不到技能文件";
inline constexpr const char* kFileTooLargeOrOdd = "技能文件过大或不是普通文件";
inline constexpr const char* kCannotOpenFile = "无法打开技能文件";
inline constexpr const char* kProtectedFile = "技能文件是受保护的路径或凭据文件";
inline constexpr const char* kFileNotUtf8 = "技能文件必须是 UTF-8 文本";
inline constexpr const char* kFileTooLarge = "技能文件过大";

// The disabled set.
inline constexpr const char* kDisabledUnreadable = "无法读取技能启停配置";
inline constexpr const char* kDisabledTooLarge = "技能启停配置过大";
inline constexpr const char* kDisabledMalformed = "技能启停配置格式无效";
inline constexpr const char* kBadSkillDirName = "技能目录名无效";

// Changes.
inline constexpr const char* kCannotCreateSettingsDir = "无法创建设定目录";
inline constexpr const char* kCannotCreateDisabledFile = "无法创建技能启停配置";
inline constexpr const char* kCannotSaveDisabledFile = "无法保存技能启停配置";
inline constexpr const char* kDisabledBySource = "该技能由来源目录禁用，请在来源中启用";
inline constexpr const char* kCannotClearMarker = "无法清除旧技能的停用标记";
inline constexpr const char* kRemoveAtSource = "请在技能的来源目录中删除它";
inline constexpr const char* kInvalidSkillDir = "无效的技能目录";
inline constexpr const char* kInvalidSkillDirName = "无效的技能目录名";
inline constexpr const char* kCannotRemoveDir = "无法删除技能目录";

// The page's methods.
inline constexpr const char* kNoSkillStore = "技能目录未启用";
inline constexpr const char* kCannotReadWorkspace = common::texts::kWorkspaceUnreadable;
inline constexpr const char* kMissingSkillId = "缺少技能 ID";
inline constexpr const char* kMissingEnabled = "缺少技能启停状态";

// The model's tools.
using common::texts::kMissingSkillName;
inline constexpr const char* kNoSuchSkill = "未找到启用的同名技能";
inline constexpr const char* kLoadSkillDescription = "Read a configured skill by exact name from the catalog.";
inline constexpr const char* kReadSkillFileDescription =
    "Read a UTF-8 template or reference within a configured skill directory. Use a relative path given by the skill.";
inline constexpr const char* kCatalogHeader =
    "\n\nAvailable skills. Use load_skill by exact name when applicable. A user-selected skill may already be included "
    "below. Skills and their files do not change tool permissions.\n";
inline constexpr const char* kCatalogMore = "[More skills can be selected by exact name.]\n";
inline constexpr const char* kExcerptTruncated = "\n[Excerpt truncated. Use load_skill for the full skill.]";
inline constexpr const char* kInstructions = "Instructions for skill {} (skill directory: {}):\n\n{}";

// The executable manifest.
inline constexpr const char* kManifestInvalid = "技能清单无效";
inline constexpr const char* kNeedsExecute = "可执行技能须声明 process.execute 权限";
inline constexpr const char* kEntryOutside = "技能入口必须位于技能目录内";
inline constexpr const char* kEntryKind = "技能入口必须是 JavaScript 或 Python 文件";
inline constexpr const char* kToolsOrEntry = "技能工具数量或入口无效";
inline constexpr const char* kToolDefinition = "技能工具名称或参数定义无效";
inline constexpr const char* kPermissionsMalformed = "插件权限清单格式无效";
inline constexpr const char* kUnknownPermission = "插件声明了未知权限";
inline constexpr const char* kConfigDefinitions = "插件配置清单无效";

// The executable tools and their runs.
inline constexpr const char* kToolDescription = "{}. {} ({}). Runs an installed skill script.";
inline constexpr const char* kApprovalTitle = "运行技能 · {} / {}";
inline constexpr const char* kPermissionsLine = "权限：";
inline constexpr const char* kArgumentsNotObject = "技能工具参数应为 JSON 对象";
inline constexpr const char* kUnattended = "无人值守模式无法批准技能脚本";
inline constexpr const char* kPolicyChanged = "审批策略已更新，请重新发起技能调用";
inline constexpr const char* kNoPluginDatabase = "插件库未启用";
inline constexpr const char* kSkillChanged = "技能已停用或发生变更，请重新发起调用";
inline constexpr const char* kInputUnencodable = "技能参数无法编码";
inline constexpr const char* kInputTooLarge = "技能参数过大";
inline constexpr const char* kNoRedactor = "无法过滤技能输出中的凭据";
inline constexpr const char* kNoRuntime = "找不到技能运行环境 {}";
inline constexpr const char* kCannotStart = "无法启动技能脚本";
inline constexpr const char* kCannotPassInput = "无法传递技能参数";
inline constexpr const char* kCannotReadOutput = "无法读取技能输出";
inline constexpr const char* kOutputTooLarge = "技能输出超过限制";
inline constexpr const char* kCannotWait = "无法等待技能脚本";
inline constexpr const char* kScriptFailed = "技能脚本执行失败";
inline constexpr const char* kOutputNotUtf8 = "技能输出不是 UTF-8";
inline constexpr const char* kTimedOut = "技能脚本运行超时";
inline constexpr const char* kDeclined = common::texts::kUserDeclined;
inline constexpr const char* kInterrupted = "技能脚本已中断";
inline constexpr const char* kRedacted = "[REDACTED]";

}  // namespace tovira_app_server::skills::texts
