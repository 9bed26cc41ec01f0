// Texts of the extension bridge: what the user and the model read, and the close reasons
// the extension sees.
// They live beside the desktop browser's texts, which share several, since the bridge builds on
// the browser and not the other way round.
#pragma once

namespace tovira_desktop::browser::extension::texts {

// Listener.
inline constexpr const char* kPortBusy = "端口 {} 已被占用，请关闭占用它的程序";
// The port is held by Tovira itself: another instance of it, or this one still letting go.
inline constexpr const char* kPortOtherInstance = "端口 {} 已被另一个正在运行的 Tovira 占用，请先退出那个 Tovira";
inline constexpr const char* kPortStillOurs = "端口 {} 仍由本程序占用，正在重试";
inline constexpr const char* kListenFailed = "无法启动浏览器扩展连接";

// Peer selection and pairing.
inline constexpr const char* kNotConnected = "浏览器扩展未连接，请先完成配对";
inline constexpr const char* kTokenFailed = "无法生成浏览器配对码";

// Requests.
inline constexpr const char* kReconnected = "浏览器已重新连接，请重新选择标签页";
inline constexpr const char* kBusyOrGone = "浏览器扩展正忙或已断开";
inline constexpr const char* kGone = "浏览器扩展已断开";
inline constexpr const char* kTimedOut = "浏览器扩展响应超时";
inline constexpr const char* kBusy = "浏览器扩展正忙";
inline constexpr const char* kRefused = "浏览器未能执行操作，请检查标签页是否可访问";
inline constexpr const char* kNoTabList = "浏览器扩展没有返回标签页列表";

// Sessions in the user's browser.
inline constexpr const char* kTooManySessions = "浏览器会话数量已达上限，请关闭不用的会话";
inline constexpr const char* kOpenFirst = "请先打开网页，或重新列出标签页后选择";
inline constexpr const char* kSessionIdFailed = "无法生成浏览器会话标识";
inline constexpr const char* kSessionStopped = "浏览器会话已停止";
inline constexpr const char* kNoTab = "请先打开网页或选择一个标签页";
inline constexpr const char* kNotListed = "请使用最新标签页列表中的编号";
inline constexpr const char* kTabMoved = "标签页地址已变化，请重新列出标签页";
inline constexpr const char* kUnsupported = "当前扩展模式还不支持此网页操作";
inline constexpr const char* kNavigationStopped = "浏览器导航任务已停止";
inline constexpr const char* kNoWebAddress = "当前标签页没有可访问的 HTTP(S) 地址";
inline constexpr const char* kLoadTimeout = "网页加载超时，请核对页面后再操作";
inline constexpr const char* kRefusedAddress = "这个地址无法在 Tovira 浏览器中打开";
inline constexpr const char* kBadTabId = "浏览器未返回有效标签页编号";
inline constexpr const char* kOtherTab = "浏览器返回了不同的标签页";
// Reading and acting on a page in an isolated world.
inline constexpr const char* kNoMainFrame = "浏览器未返回主页面";
inline constexpr const char* kNoWorld = "无法创建网页读取环境";
inline constexpr const char* kNoResult = "页面已变化或网页未返回结果，请重新读取当前网页";
inline constexpr const char* kResultTooLong = "页面返回内容过长";
inline constexpr const char* kActionUnconfirmed = "操作结果待核对，请先重新读取页面";
inline constexpr const char* kPageMoved = "页面已变化，请重新读取当前网页";
inline constexpr const char* kDoneButUnchecked = "操作已执行，结果待核对。{}";
inline constexpr const char* kNoPreviousPage = "当前标签页没有上一页";
inline constexpr const char* kBackNotConfirmed = "浏览器尚未返回上一页，请重新读取当前网页";
inline constexpr const char* kControlNotReady = "原来的元素未进入可操作状态";
// A step of a batch that finds the page navigated away since the batch began.
inline constexpr const char* kNavigatedEarly = "网页已提前跳转";
inline constexpr const char* kBatchStopped =
    "批量操作停在第 {} 步，前 {} 步已执行。{}。请核对页面再决定后续操作。\n\n{}";
inline constexpr const char* kBatchUnchecked = "已执行 {} 步，结果待核对。{}";
inline constexpr const char* kBatchDone = "已执行 {} 步\n{}";
// Downloads the user's browser makes for a session.
inline constexpr const char* kBadDownloadLink = "下载链接无效";
inline constexpr const char* kDownloadIdFailed = "无法生成浏览器下载标识";
inline constexpr const char* kDownloadTimeout = "等待浏览器下载完成超时，请核对下载列表后再试";
inline constexpr const char* kDownloadNotStarted = "浏览器未确认开始下载。{}。请核对下载列表及扩展是否为当前版本";
inline constexpr const char* kDownloadCancelled = "浏览器下载已取消";
inline constexpr const char* kDownloadFailed = "浏览器报告下载失败，请核对下载列表";
inline constexpr const char* kNoDownloadPath = "浏览器未返回有效下载路径";
inline constexpr const char* kNoFileName = "浏览器未返回文件名";
inline constexpr const char* kUnreadableDownload = "浏览器报告下载完成，但本机无法读取该文件";
inline constexpr const char* kDownloadMismatch = "浏览器下载文件与完成记录不一致，请核对下载列表";
inline constexpr const char* kDownloaded = "浏览器已确认下载完成\n{}";
// Captures of a session's tab.
inline constexpr const char* kCaptureNoTab = "请先打开网页或选择标签页";
inline constexpr const char* kNoLoaderId = "浏览器未返回页面标识";
inline constexpr const char* kCaptureFailed = "浏览器无法截取当前视口，请先将标签页切到前台";
inline constexpr const char* kPageChanged = "截图时页面已变化，请重新截图";
inline constexpr const char* kNoScreenshot = "浏览器未返回截图";
inline constexpr const char* kScreenshotTooLarge = "浏览器截图超过 16 MiB";
inline constexpr const char* kScreenshotInvalid = "浏览器截图数据无效";
inline constexpr const char* kNotPng = "浏览器未返回有效 PNG 截图";

// The user's answer to a pairing shown in the page.
inline constexpr const char* kNoPairing = "没有等待确认的浏览器配对";

// Close reasons (ASCII, as the extension reads them).
inline constexpr const char* kBadProof = "bad proof";
inline constexpr const char* kReplaced = "replaced";
inline constexpr const char* kPaired = "paired";
inline constexpr const char* kSuperseded = "superseded";
inline constexpr const char* kPairTimeout = "pair timeout";
inline constexpr const char* kTooManyPairings = "too many pairings";
inline constexpr const char* kPairingBusy = "another pairing is waiting";
inline constexpr const char* kHandshakeTimeout = "handshake timeout";
inline constexpr const char* kDeclined = "declined";
inline constexpr const char* kHeartbeatTimeout = "heartbeat timeout";

}  // namespace tovira_desktop::browser::extension::texts
