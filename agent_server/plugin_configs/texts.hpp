// The plugin settings table's own messages.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::plugin_configs::texts {

inline constexpr const char* kCannotInit = "无法初始化插件配置库";
inline constexpr const char* kCannotAccess = "无法访问插件配置库";
inline constexpr const char* kCannotOpen = "无法打开插件配置库";
inline constexpr const char* kCannotReadStore = "无法读取插件配置库";
inline constexpr const char* kCannotRead = "无法读取插件配置";
inline constexpr const char* kCannotSave = common::texts::kCannotSavePlugin;
inline constexpr const char* kCannotDelete = "无法删除插件配置";

}  // namespace tovira_app_server::plugin_configs::texts
