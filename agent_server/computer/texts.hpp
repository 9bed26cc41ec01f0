// The computer tools' user-facing texts, exactly as the model and the page see them.
#pragma once

#include "agent_server/plugin_configs/texts.hpp"

namespace tovira_app_server::computer::texts {

// Arguments.
inline constexpr const char* kBadInput = "窗口输入参数无效";
inline constexpr const char* kBadPoint = "窗口坐标无效";
inline constexpr const char* kBadKey = "无效的按键名称";
inline constexpr const char* kBadChord = "窗口组合键参数无效";
inline constexpr const char* kBadText = "输入文字为空、过长或包含不支持的控制字符";
inline constexpr const char* kBadObserve = "电脑观察工具参数无效";
inline constexpr const char* kBadFilter = "电脑窗口筛选条件无效";
inline constexpr const char* kBadQuery = "窗口内容读取参数无效";
inline constexpr const char* kNothingToRead = "请选择辅助功能树或窗口截图";
inline constexpr const char* kNoPrompt = "请在系统设置中管理辅助功能和屏幕录制权限";
inline constexpr const char* kBadElement = "电脑元素操作参数无效";
inline constexpr const char* kBadToken = "无效的电脑元素编号";
inline constexpr const char* kBadTokenOrWindow = "无效的电脑元素编号或窗口";

// State and capabilities.
inline constexpr const char* kDisabled = "电脑操作插件已停用";
// An action on a window that was delivered before computer use was switched off or paused.
inline constexpr const char* kDisabledMayHaveRun = "电脑操作插件已停用；操作可能已执行，请重新读取窗口";
inline constexpr const char* kNoWindowInput = "当前系统暂不支持窗口鼠标和键盘输入";
inline constexpr const char* kNoElements = "当前系统无法操作窗口元素";
inline constexpr const char* kNoBackgroundInput = "当前系统不支持向后台窗口发送输入";
inline constexpr const char* kNoTree = "当前系统无法读取窗口的辅助功能内容";
inline constexpr const char* kNoCapture = "当前系统无法截取指定窗口";
inline constexpr const char* kBadControl = "无效的桌面控制操作";
inline constexpr const char* kPluginStore = "无法读取或保存电脑操作插件设置";
inline constexpr const char* kNoPlugin = "找不到电脑操作插件";
inline constexpr const char* kConfigAccess = plugin_configs::texts::kCannotAccess;
inline constexpr const char* kConfigOpen = plugin_configs::texts::kCannotOpen;
inline constexpr const char* kConfigRead = plugin_configs::texts::kCannotReadStore;
inline constexpr const char* kConfigInit = plugin_configs::texts::kCannotInit;

// The built-in plugin.
inline constexpr const char* kPluginUuid = "edb50659-0dad-5bb1-87b7-bb2994f6133b";
inline constexpr const char* kPluginId = "tovira.computer-use";
inline constexpr const char* kPluginName = "Computer Use";
inline constexpr const char* kPluginDir = "builtin-tovira.computer-use";
// unshown(stored): the built-in plugin's manifest as it is stored; the page describes computer use in
// its own words.
inline constexpr const char* kPluginDescription =
    "通过内嵌 Cua Driver "
    "优先在后台操作指定窗口；后台不支持时自动临时切到前台，并在适合时恢复原窗口。独立光标显示执行位置，"
    "支持批量动作、状态校验及暂停/停止。macOS 使用 Tovira 主 App 权限。";

inline constexpr const char* kCardInput = "读取和截取指定窗口，并向前台窗口发送经确认的鼠标和键盘输入。";
inline constexpr const char* kCardListOnly = "读取当前桌面中同一用户的应用窗口列表。";
inline constexpr const char* kCardTreeCapture = "读取本机窗口列表和辅助功能内容，截取指定窗口，并检查系统权限。";
inline constexpr const char* kCardTree = "读取本机窗口列表、指定窗口的辅助功能内容，以及系统权限状态。";
inline constexpr const char* kCardCapture = "读取当前桌面应用窗口列表，并截取指定窗口。";

// What the user approves for one action (its detail): the action, then the input it sends.
inline constexpr const char* kCheckPermissions = "检查本机的辅助功能和屏幕录制权限";
inline constexpr const char* kReadVerb = "读取";
inline constexpr const char* kCaptureVerb = "截取";
inline constexpr const char* kCaptureReadVerb = "截取并读取";
inline constexpr const char* kWindowOfProcess = "{}进程 {} 的窗口 {}";  // a verb above, pid, window
inline constexpr const char* kListAppWindows = "读取 {} 的窗口列表";
inline constexpr const char* kListProcessWindows = "读取进程 {} 的窗口列表";
inline constexpr const char* kListAllWindows = "读取本机窗口列表";
inline constexpr const char* kClickElement = "点击进程 {} 的窗口 {} 中的元素 {}";
inline constexpr const char* kSetElementValue = "替换进程 {} 的窗口 {} 中元素 {} 的文本\n\n{}";
inline constexpr const char* kInsertElementText = "在后台进程 {} 的窗口 {} 中，向已观察的元素 {} 输入文字\n\n{}";
inline constexpr const char* kSendElementKeys = "在后台进程 {} 的窗口 {} 中，向已观察的元素 {} 发送按键 {}";
inline constexpr const char* kForegroundInput = "将进程 {} 的窗口 {} 切到前台并输入：{}";
inline constexpr const char* kRightClick = "右键点击";
inline constexpr const char* kDoubleClick = "双击";
inline constexpr const char* kClick = "点击";
inline constexpr const char* kClickAt = "{}窗口内 ({}, {})";  // a click above, x, y
inline constexpr const char* kScrollAt = "在窗口内 ({}, {}) 处滚动 {} {} 行";
inline constexpr const char* kKeyPress = "按键 {}";
inline constexpr const char* kDragFromTo = "在窗口内从 ({}, {}) 拖到 ({}, {})";
inline constexpr const char* kTypeText = "在当前焦点输入文字\n{}";

}  // namespace tovira_app_server::computer::texts
