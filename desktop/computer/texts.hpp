// The Linux computer-use host's texts, exactly as the model sees them.
#pragma once

namespace tovira_desktop::computer::texts {

// The display and window discovery.
inline constexpr const char* kWayland = "Wayland 会话尚不支持原生窗口发现";
// Returned by display() when DISPLAY is unset or is not a plain local name: ":0" and "unix:0.1"
// pass, while "localhost:10.0" gets this text.
inline constexpr const char* kNoDisplay = "当前会话未提供本地 X11 显示";
inline constexpr const char* kNoConnection = "无法连接本地 X11 显示";
// For connect() when the X-Resource version query brings no reply. owner_pid() depends on that
// extension, so without it no window could be tied to a process.
inline constexpr const char* kNoResource = "X11 未提供可校验的窗口进程归属";
// For a server that reports less than 1.2 of the extension, the version that brought the client id
// query owner_pid() sends.
inline constexpr const char* kOldResource = "当前 X11 Resource 扩展无法校验窗口的所属进程";
inline constexpr const char* kNoScreen = "X11 屏幕不可读取";
inline constexpr const char* kNoAtoms = "X11 窗口属性不可读取";
inline constexpr const char* kNoUser = "无法校验当前 Linux 用户";
inline constexpr const char* kForeignProcess = "该 X11 进程不属于当前用户或不可读取";
inline constexpr const char* kWindowChanged = "目标窗口已变化或不可见，请重新列出 X11 窗口";
inline constexpr const char* kNoTopLevel = "无法读取 X11 顶层窗口";
// windows() gives this one text for each refused frame lookup: no pid, the pid of the worker or
// its parent, an id absent from the window list, an owner that differs, or a process app_name()
// rejects.
inline constexpr const char* kNoTarget = "找不到可定位的 X11 目标窗口";
// Follows kNoTarget in the frame lookup: the window was found and its owner matched, but
// visible_frame() then gave nothing.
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
// The exit status is looked at before the frame, so a worker that wrote a complete reply and then
// ended badly still yields this text.
inline constexpr const char* kExit = "电脑操作进程未正常结束";
inline constexpr const char* kTimeout = "电脑操作超时";
// Stands for an empty reply, a status byte other than 0 or 1, and a success that carries no
// payload.
inline constexpr const char* kBadFrame = "电脑操作进程返回了无效的数据";
inline constexpr const char* kCannotPrepare = "无法准备 X11 窗口查询参数";
inline constexpr const char* kBadList = "X11 工作进程返回了无效的窗口列表";

// The host.
inline constexpr const char* kNoWindowsWorker = "无法定位 X11 工作进程";
inline constexpr const char* kNoAccessibilityWorker = "无法定位辅助功能工作进程";
inline constexpr const char* kNoCaptureWorker = "无法定位 X11 截图工作进程";
inline constexpr const char* kBadImage = "X11 截图进程返回了无效的图像";
inline constexpr const char* kInputFailed = "X11 窗口输入失败";

// unshown(printed): start-up goes on without computer use, saying why on the standard error.
inline constexpr const char* kStartFailed = "电脑操作服务启动失败：{}\n";

// Input sent to a window.
inline constexpr const char* kStopped = "电脑操作已停止";
inline constexpr const char* kBadTarget = "X11 目标窗口参数无效";
inline constexpr const char* kNotOurs = "X11 目标窗口不属于可读取的当前用户进程";
inline constexpr const char* kInvisible = "目标 X11 窗口不可见或与进程不匹配";
inline constexpr const char* kNoXtest = "当前 X11 显示未提供 XTEST 输入扩展";
inline constexpr const char* kBadCount = "点击次数无效";
inline constexpr const char* kBadAmount = "滚动行数无效";
inline constexpr const char* kNoText = "当前系统暂不支持向焦点输入文字";
inline constexpr const char* kOutside = "输入坐标在 X11 窗口之外";
inline constexpr const char* kOffScreen = "输入坐标超出 X11 屏幕范围";
inline constexpr const char* kChanged = "X11 目标窗口已变化或失去焦点，请重新读取窗口";
inline constexpr const char* kCovered = "X11 输入位置被其他窗口遮挡，请重新读取窗口";
inline constexpr const char* kMoved = "X11 指针已移动，未发送下一步输入";
inline constexpr const char* kFailed = "X11 输入请求失败，请重新观察窗口";
inline constexpr const char* kButtonHeld = "检测到鼠标按钮处于按下状态，请释放后重试";
inline constexpr const char* kKeyHeld = "检测到键盘按键处于按下状态，请释放后重试";
inline constexpr const char* kNoActivation = "X11 窗口管理器未提供前台切换，请先激活目标窗口";
inline constexpr const char* kNotActivated = "X11 未能将目标窗口切至前台，未发送输入";
inline constexpr const char* kSamePoint = "拖拽起点和终点必须不同";
// The placeholder takes a failure text, and the full stop after it belongs to the template. That
// is why the plain texts here end without one: adding it to them would print it twice. This
// template has no closing stop either, so its result can fill a placeholder in turn.
inline constexpr const char* kDragPartly = "{}。拖拽可能已部分执行，请重新观察窗口";
inline constexpr const char* kNoMapping = "X11 键盘映射不可用";
inline constexpr const char* kBadModifier = "无效的 X11 修饰键";
inline constexpr const char* kBadKeyName = "X11 不支持这个按键名称";
inline constexpr const char* kNoKeycode = "当前 X11 键盘映射没有该按键";
inline constexpr const char* kMayHaveMissed = "X11 输入可能未送达目标窗口，请重新读取窗口";

// A window capture.
inline constexpr const char* kNoPixmap = "X11 未提供指定窗口的离屏图像";
inline constexpr const char* kBadSize = "X11 窗口截图尺寸无效或超出上限";
inline constexpr const char* kNoFormat = "X11 窗口像素格式不可读取";
inline constexpr const char* kNoTrueColor = "X11 窗口色彩格式不受支持";
inline constexpr const char* kBadLayout = "X11 窗口像素格式不受支持";
inline constexpr const char* kBadData = "X11 截图数据尺寸不正确";
inline constexpr const char* kBadPixels = "无法解析 X11 截图像素";
inline constexpr const char* kNoEncode = "无法编码 X11 窗口截图";

// An action that may have run before its worker failed: the failure, then what to do.
inline constexpr const char* kActedMaybe = "{}。操作结果待核对，请重新读取窗口。";
// Closes with its own full stop, unlike kDragPartly, so the result is a finished message and does
// not fit into another placeholder.
inline constexpr const char* kTypedMaybe = "{}。文字可能已部分输入，请重新读取窗口。";

}  // namespace tovira_desktop::computer::texts
