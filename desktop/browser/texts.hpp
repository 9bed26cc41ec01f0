// The desktop browser's texts for the model.
#pragma once

#include <string_view>

#include "desktop/browser/extension_texts.hpp"

namespace tovira_desktop::browser::texts {

inline constexpr std::string_view kDisabled = "浏览器已停用";
inline constexpr std::string_view kRefusedAddress = extension::texts::kRefusedAddress;
inline constexpr std::string_view kCannotOpen = "无法打开网页";
inline constexpr std::string_view kNoPage = "请先打开一个网页";
inline constexpr std::string_view kScreenshotThroughImage = "浏览器截图需通过图片工具返回";
inline constexpr std::string_view kEnableExtension = "请在设置里启用浏览器扩展";
inline constexpr std::string_view kNoHistory = "当前网页没有上一页";

// Windows and pages.
inline constexpr std::string_view kWindowLimit = "浏览器窗口数量已达上限，请先关闭不用的窗口";
inline constexpr std::string_view kCannotCreate = "无法创建 Tovira 浏览器窗口";
inline constexpr std::string_view kOffOrTooMany = "浏览器已停用或打开的窗口过多";
inline constexpr std::string_view kUnreadablePage = "当前页面无法读取";
inline constexpr std::string_view kWindowUnavailable = "浏览器窗口不可用";
inline constexpr std::string_view kNoTimelyAnswer = "浏览器未及时返回页面内容";
inline constexpr std::string_view kWindowClosed = "浏览器窗口已关闭";
inline constexpr std::string_view kAnswerTooLong = extension::texts::kResultTooLong;
inline constexpr std::string_view kCannotReadPage = "无法读取当前页面";
inline constexpr std::string_view kNoAddress = "当前页面地址不可用";
inline constexpr std::string_view kPageChanged = extension::texts::kPageMoved;
inline constexpr std::string_view kUnconfirmed = extension::texts::kActionUnconfirmed;
inline constexpr std::string_view kLoadTimeout = "网页加载超时。请核对窗口后再读取页面";
inline constexpr std::string_view kNoPageContent = "浏览器未返回页面内容";
inline constexpr std::string_view kWindowTitle = "Tovira 浏览器";

// View capture.
inline constexpr std::string_view kCaptureSize = "请将浏览器窗口调整到可截图的大小";
inline constexpr std::string_view kCaptureNoAddress = "无法读取当前页面地址";
inline constexpr std::string_view kCaptureLoading = "请等待网页加载完成再截图";
inline constexpr std::string_view kCaptureTimeout = "浏览器截图超时";
inline constexpr std::string_view kCaptureWebKit = "WebKitGTK 无法获取网页截图";
inline constexpr std::string_view kCaptureEncode = "无法编码网页截图";
inline constexpr std::string_view kCaptureMoved = "截图时网页已跳转，请重新截图";
inline constexpr std::string_view kCaptureBadSize = "浏览器返回的截图大小无效";

// Downloads to the system's downloads folder.
inline constexpr const char* kDownloadUnconfirmed = "浏览器未确认下载成功，请核对后再试";
inline constexpr const char* kDownloadsDirFailed = "无法创建系统下载目录";
inline constexpr const char* kDownloadTempFailed = "无法准备临时下载目录";
inline constexpr const char* kDownloadRunning = "当前网页已有下载正在进行";
inline constexpr const char* kDownloadMissing = "未找到已下载的文件";
inline constexpr const char* kDownloadNotFile = "浏览器没有生成可保存的文件";
inline constexpr const char* kDownloadSaveFailed = "无法保存下载文件到系统下载目录";
inline constexpr const char* kDownloadTooManyNames = "同名下载文件过多，请整理后再试";
inline constexpr const char* kNoDownloadsDir = "无法确定系统下载目录";
inline constexpr const char* kDownloadFrameFailed = "无法准备下载窗口";
inline constexpr const char* kDownloadTimedOut = "等待浏览器下载完成超时，请先核对下载状态";
inline constexpr const char* kDownloadConfirmed = extension::texts::kDownloaded;

// A page as the snapshot tool gives it to the model: its controls, each with its options.
// unshown(model): what the tool read, for the model; the page shows a tool's reading as it came.
inline constexpr const char* kSnapshotControls = "\n\n可操作元素\n";
inline constexpr const char* kOptionSeparator = "、";
inline constexpr const char* kControlOptions = "（已选 {}，选项 {}）";
inline constexpr const char* kVerified = "Verification matched（已匹配）\n{}\n\n{}";

// A wait for a condition that ran out, with the page as it then was.
inline constexpr const char* kNotVerified = "等待结束，条件未匹配\n\n{}";

}  // namespace tovira_desktop::browser::texts
