// The desktop browser's texts for the model.
#pragma once

#include <string_view>

namespace tovira_desktop::browser::texts {

inline constexpr std::string_view kDisabled = "浏览器已停用";
inline constexpr std::string_view kRefusedAddress = "这个地址无法在 Tovira 浏览器中打开";
inline constexpr std::string_view kCannotOpen = "无法打开网页";
inline constexpr std::string_view kNoPage = "请先打开一个网页";
inline constexpr std::string_view kScreenshotThroughImage = "浏览器截图需通过图片工具返回";
inline constexpr std::string_view kEnableExtension = "请在设置里启用浏览器扩展";
inline constexpr std::string_view kNoHistory = "当前网页没有上一页";

}  // namespace tovira_desktop::browser::texts
