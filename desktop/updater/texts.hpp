// The updater's own texts.
#pragma once

namespace tovira_desktop::updater::texts {

inline constexpr const char* kUserAgent = "Tovira Desktop";
inline constexpr const char* kNoStableRelease = "无法从官网或 GitHub 获取稳定版本";
inline constexpr const char* kFeedTooLarge = "发布信息超过大小限制";
inline constexpr const char* kHttpStatus = "HTTP {}";
inline constexpr const char* kBadRedirect = "invalid update redirect";
inline constexpr const char* kRedirectWrapped = "error following redirect: {}";
inline constexpr const char* kBadNotes = "更新日志格式错误";
inline constexpr const char* kResponseMismatch = "安装包响应与发布信息不一致";
inline constexpr const char* kBadCacheDir = "无效的更新缓存目录";
inline constexpr const char* kPackageTooLarge = "安装包大于发布信息中记录的大小";
inline constexpr const char* kChecksumFailed = "安装包 SHA-256 校验失败";
// The verified package's folder or file was replaced before the package was shown.
inline constexpr const char* kPackageChanged = "安装包在校验后被更改";
inline constexpr const char* kPersistFailed = "failed to persist temporary file: {}";
inline constexpr const char* kTaskFailed = "background task failed";
inline constexpr const char* kUnknownAction = "未知更新操作";
inline constexpr const char* kInstalling = "正在下载更新";
inline constexpr const char* kNoPackage = "没有适用于当前平台的新安装包";
inline constexpr const char* kInstallLabel = "下载并打开安装包";
inline constexpr const char* kPackagingTool = "desktop";

}  // namespace tovira_desktop::updater::texts
