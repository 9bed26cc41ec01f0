// Texts of the extension bridge: what the user and the model read, and the close reasons
// the extension sees.
#pragma once

namespace tovira_desktop::browser::extension::texts {

// Listener.
inline constexpr const char* kPortBusy = "端口 {} 已被占用，请关闭占用它的程序";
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

// The user's answer to a pairing shown in the page.
inline constexpr const char* kNoPairing = "没有等待确认的浏览器配对";

// Close reasons (ASCII, as the extension reads them).
inline constexpr const char* kBadProof = "bad proof";
inline constexpr const char* kReplaced = "replaced";
inline constexpr const char* kPaired = "paired";
inline constexpr const char* kSuperseded = "superseded";
inline constexpr const char* kPairTimeout = "pair timeout";
inline constexpr const char* kTooManyPairings = "too many pairings";
inline constexpr const char* kHandshakeTimeout = "handshake timeout";
inline constexpr const char* kDeclined = "declined";
inline constexpr const char* kHeartbeatTimeout = "heartbeat timeout";

}  // namespace tovira_desktop::browser::extension::texts
