// The accessibility worker's own texts, given to the model as they are.
#pragma once

#include "desktop/computer/texts.hpp"

namespace tovira_desktop::computer::accessibility::texts {

inline constexpr const char* kBadArguments = "Linux 目标窗口参数无效";
using computer::texts::kForeignProcess;
using computer::texts::kNoUser;
using computer::texts::kWindowChanged;
inline constexpr const char* kNoBus = "Linux AT-SPI 会话总线不可用，请检查桌面辅助功能服务";
inline constexpr const char* kRemoteBus = "Linux AT-SPI 总线不在本机";
inline constexpr const char* kNoRegistry = "Linux AT-SPI 尚未提供应用列表";
inline constexpr const char* kNoBusDaemon = "无法验证 AT-SPI 窗口进程";
inline constexpr const char* kAmbiguous = "无法唯一对应 X11 与 AT-SPI 窗口";

inline constexpr const char* kBadReplacement = "文本替换参数无效";
inline constexpr const char* kElementChanged = "X11 窗口或元素已变化，请重新读取窗口";
inline constexpr const char* kUnsupported = "当前元素不支持此操作";
inline constexpr const char* kFieldChanged = "字段内容已变化，请重新读取后再填写";
inline constexpr const char* kUnconfirmed = "Linux 应用未确认操作结果，请重新读取窗口核对";
inline constexpr const char* kClickDispatched = "点击已交给目标应用，请重新读取窗口核对结果";

inline constexpr const char* kNotForeground = "X11 目标窗口未取得前台焦点，请先切换到目标窗口";
inline constexpr const char* kNoFocus = "没有唯一可验证的普通文字焦点，请先选择目标输入框";
inline constexpr const char* kManySelections = "不支持向多个文字选区输入";
inline constexpr const char* kTooLongAfterEdit = "编辑后的文本超过 8192 个 Unicode 字符";
inline constexpr const char* kPartial = "文字可能已部分输入，请重新读取文字控件后再继续";
inline constexpr const char* kTyped = "目标控件已写入文字并读回核对";

inline constexpr const char* kBadRead = computer::texts::kBadAccessibility;
inline constexpr const char* kBadText = "文字输入为空、过长或包含不支持的控制字符";
inline constexpr const char* kCannotPrepare = "无法准备 Linux 辅助功能参数";
inline constexpr const char* kBadReply = "Linux 辅助功能进程返回了无效的数据";
inline constexpr const char* kCannotEncode = "无法编码 Linux 辅助功能树";

inline constexpr const char* kNoSnapshotId = "无法生成窗口快照编号";
inline constexpr const char* kStaleToken = "窗口或元素已变化，或元素编号已失效，请重新读取窗口";

}  // namespace tovira_desktop::computer::accessibility::texts
