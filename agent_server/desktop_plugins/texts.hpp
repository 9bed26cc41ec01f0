// The desktop plugins' own messages, as the page shows them.
#pragma once

#include "agent_server/common/texts.hpp"
#include "agent_server/skills/texts.hpp"

namespace tovira_app_server::desktop_plugins::texts {

// Reading a bundle.
inline constexpr const char* kCannotReadManifest = "无法读取插件清单";
inline constexpr const char* kBadConfig = skills::texts::kConfigDefinitions;
inline constexpr const char* kManifestTooLarge = "插件清单超过大小限制";
inline constexpr const char* kUnsupported = "此插件的版本、平台或扩展类型暂不受支持";
inline constexpr const char* kBadPermissions = skills::texts::kPermissionsMalformed;
using skills::texts::kUnknownPermission;
inline constexpr const char* kBadMcpFile = "MCP 服务清单格式无效";
inline constexpr const char* kBadSkillDir = "插件技能目录无效";
inline constexpr const char* kSkillOutside = "插件技能必须位于插件目录内";
inline constexpr const char* kCannotReadSkills = "无法读取插件技能目录";
inline constexpr const char* kDuplicateSkillDir = "插件技能目录重复";
inline constexpr const char* kConfigConflict = "插件与技能的同名配置定义冲突";
inline constexpr const char* kBadMcpServer = "MCP 服务名称、地址或命令无效";
inline constexpr const char* kNothingToLoad = "插件目录内没有可加载的技能或 MCP 服务";
inline constexpr const char* kMissingPermissions = "插件清单缺少所需权限：{}";

// Installing and removing.
inline constexpr const char* kChooseDir = "请选择插件目录";
inline constexpr const char* kBadDirName = "插件目录名无效";
inline constexpr const char* kCannotReadDir = "无法读取插件目录";
inline constexpr const char* kContainsRoot = "插件目录不能包含应用的插件安装目录";
inline constexpr const char* kCannotCopy = "无法复制插件目录";
inline constexpr const char* kTooDeep = "插件目录层级过深";
inline constexpr const char* kTooManyEntries = "插件文件数量超出限制";
inline constexpr const char* kTooLarge = "插件文件总大小超出限制";
inline constexpr const char* kBadInstallPath = "插件安装路径无效";
inline constexpr const char* kBadSkillInstallPath = "技能安装路径无效";
inline constexpr const char* kDatabase = "无法读取或更新已安装的桌面插件";
inline constexpr const char* kNoLocalPlugin = "找不到本地插件";
inline constexpr const char* kNoRemovablePlugin = "找不到可卸载的本地插件";
inline constexpr const char* kCannotAccessInstall = "无法访问插件安装目录";
inline constexpr const char* kInstallNotDir = "插件安装记录指向非目录文件";
inline constexpr const char* kLeftoverFiles = "插件已卸载，无法清除剩余插件文件";

// Installed plugins.
inline constexpr const char* kFillRequired = "请填写插件的必填配置：{}";
inline constexpr const char* kBadSkillPath = "技能路径无效";

// Settings.
inline constexpr const char* kUndeclaredKey = "插件未声明该配置项";
inline constexpr const char* kBadValue = "插件配置值无效或过大";
inline constexpr const char* kDisableFirst = "请先停用插件，再清除必填配置";
inline constexpr const char* kPluginLevelOnly = "本地插件使用插件级配置";
inline constexpr const char* kPluginDisabled = "插件已停用";
inline constexpr const char* kPluginMissingConfig = "插件缺少必填配置";
inline constexpr const char* kSkillMissingConfig = "技能缺少必填配置";

// Requests.
inline constexpr const char* kMissingKey = "缺少插件配置项";
inline constexpr const char* kMissingValue = "缺少插件配置值";
inline constexpr const char* kMissingUuid = "缺少插件 ID";
inline constexpr const char* kMissingPath = common::texts::kMissingPluginPath;
inline constexpr const char* kMissingState = "缺少插件启停状态";
using common::texts::kNoPluginStore;

}  // namespace tovira_app_server::desktop_plugins::texts
