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

}  // namespace tovira_desktop::browser::texts
