// The Linux computer-use host's texts, exactly as the model sees them.
#pragma once

namespace tovira_desktop::computer::texts {

// The display and window discovery.
inline constexpr const char* kWayland = "Wayland 会话尚不支持原生窗口发现";
inline constexpr const char* kNoDisplay = "当前会话未提供本地 X11 显示";
inline constexpr const char* kNoConnection = "无法连接本地 X11 显示";
inline constexpr const char* kNoResource = "X11 未提供可校验的窗口进程归属";
inline constexpr const char* kOldResource = "当前 X11 Resource 扩展无法校验窗口的所属进程";
inline constexpr const char* kNoScreen = "X11 屏幕不可读取";
inline constexpr const char* kNoAtoms = "X11 窗口属性不可读取";
inline constexpr const char* kNoUser = "无法校验当前 Linux 用户";
inline constexpr const char* kForeignProcess = "该 X11 进程不属于当前用户或不可读取";
inline constexpr const char* kWindowChanged = "目标窗口已变化或不可见，请重新列出 X11 窗口";
inline constexpr const char* kNoTopLevel = "无法读取 X11 顶层窗口";
inline constexpr const char* kNoTarget = "找不到可定位的 X11 目标窗口";
inline constexpr const char* kNotVisible = "目标 X11 窗口不可见";
inline constexpr const char* kQueryNotSent = "无法发送 X11 窗口查询";
inline constexpr const char* kBadFilters = "X11 窗口查询参数无效";
inline constexpr const char* kCannotEncodeList = "无法编码 X11 窗口列表";
inline constexpr const char* kBadCapture = "X11 截图参数无效";
inline constexpr const char* kBadAccessibility = "Linux 窗口读取参数无效";

// The worker exchange.
inline constexpr const char* kSpawn = "无法启动 电脑操作进程";
inline constexpr const char* kNoOutput = "无法读取 电脑操作结果";
inline constexpr const char* kWrite = "无法写入 电脑操作参数";
inline constexpr const char* kRead = "无法读取 电脑操作数据";
inline constexpr const char* kTooLarge = "电脑操作数据超出上限";
inline constexpr const char* kWait = "电脑操作进程异常";
inline constexpr const char* kExit = "电脑操作进程未正常结束";
inline constexpr const char* kTimeout = "电脑操作超时";
inline constexpr const char* kBadFrame = "电脑操作进程返回了无效的数据";
inline constexpr const char* kCannotPrepare = "无法准备 X11 窗口查询参数";
inline constexpr const char* kBadList = "X11 工作进程返回了无效的窗口列表";

// The host.
inline constexpr const char* kNoWindowsWorker = "无法定位 X11 工作进程";
inline constexpr const char* kNoAccessibilityWorker = "无法定位辅助功能工作进程";
inline constexpr const char* kNoCaptureWorker = "无法定位 X11 截图工作进程";
inline constexpr const char* kBadImage = "X11 截图进程返回了无效的图像";
inline constexpr const char* kInputFailed = "X11 窗口输入失败";
inline constexpr const char* kStartFailed = "电脑操作服务启动失败：{}\n";

}  // namespace tovira_desktop::computer::texts
