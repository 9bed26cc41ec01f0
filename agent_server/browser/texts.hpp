// The browser tools' texts for the model and for approval requests.
#pragma once

#include <string_view>

namespace tovira_app_server::browser::texts {

// Arguments of the single-action tools.
inline constexpr std::string_view kBadElementArguments = "浏览器元素参数无效";
inline constexpr std::string_view kBadElementNumber = "请输入最新页面快照中的元素编号";
inline constexpr std::string_view kTextTooLong = "输入文字过长";
inline constexpr std::string_view kBadOption = "请选择有效的选项值";
inline constexpr std::string_view kBadScroll = "请输入一个滚动距离（-4000 到 4000）或元素编号";
inline constexpr std::string_view kBadTab = "请选择标签页列表中的有效编号";
inline constexpr std::string_view kNeedAddress = "请输入完整 HTTP(S) 地址";
inline constexpr std::string_view kBadAddress = "浏览器地址无效";
inline constexpr std::string_view kNotWebAddress = "浏览器只支持不含凭据的 HTTP(S) 网页";

// Arguments of the workflow tools.
inline constexpr std::string_view kBadWorkflowArguments = "浏览器操作参数无效";
inline constexpr std::string_view kUnsupportedKey = "此按键不受内置浏览器支持";
inline constexpr std::string_view kBadStepCount = "批量浏览器操作只支持 1 到 8 步";
inline constexpr std::string_view kBadStepText = "批量输入文字或下拉选项无效";
inline constexpr std::string_view kBadTimeout = "浏览器条件的等待时间应在 100 到 8000 毫秒之间";
inline constexpr std::string_view kConditionTooLong = "浏览器条件参数过长";
inline constexpr std::string_view kConditionNeeds = "请提供此条件所需的 CSS 选择器或要查找的文字";

// Descriptions of what an action changes ({} filled in order).
inline constexpr std::string_view kOpen = "打开 {}";
inline constexpr std::string_view kUseTab = "接管浏览器标签页 {}";
inline constexpr std::string_view kBack = "返回上一页";
inline constexpr std::string_view kScroll = "滚动 {} 像素";
inline constexpr std::string_view kDownload = "将 {} 号链接的文件保存到系统下载目录";
inline constexpr std::string_view kKey = "在网页中按 {}";
inline constexpr std::string_view kClick = "点击 {} 号元素";
inline constexpr std::string_view kType = "填写 {} 号输入框";
inline constexpr std::string_view kTypeSubmit = "填写 {} 号输入框并提交";
inline constexpr std::string_view kSelect = "在 {} 号下拉框选择 {}";
inline constexpr std::string_view kScrollTo = "滚动到 {} 号元素";

}  // namespace tovira_app_server::browser::texts
