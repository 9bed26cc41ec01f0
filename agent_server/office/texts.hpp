// The Office tools' own texts.
#pragma once

namespace tovira_app_server::office::texts {

inline constexpr const char* kNotOfficeOpenXml = "请选择 Word、Excel 或 PowerPoint 的 Office Open XML 文件";
inline constexpr const char* kDoctype = "文档包含不支持的 XML 文档类型声明";
inline constexpr const char* kWordTooLong = "Word 正文超过读取上限";
inline constexpr const char* kBadOffset = "正文偏移无效，请使用上一页返回的 nextOffset";
inline constexpr const char* kNoSheets = "工作簿没有工作表";
inline constexpr const char* kSheetMissing = "找不到工作表 {}。可选工作表：{}";
inline constexpr const char* kBadRange = "Excel 范围无效，请使用 A1:F200 这样的单元格范围";
inline constexpr const char* kBadSlides = "幻灯片范围无效，文件共有 {} 页";
inline constexpr const char* kNoSlides = "演示文稿没有幻灯片";
inline constexpr const char* kUnknownWriteTool = "未知的 Office 写入工具";
inline constexpr const char* kInvalidWord = "无效的 Word 工具参数";
inline constexpr const char* kWordExtension = "Word 文件扩展名无效";
inline constexpr const char* kOldTextParagraph = "old_text 必须非空且不能跨段";
inline constexpr const char* kBadXmlText = "Office 内容过长或包含不支持的控制字符";
inline constexpr const char* kEditMissing = "要修改的 Word 文档不存在";
inline constexpr const char* kOldTextMissing = "Word 正文中找不到 old_text";
inline constexpr const char* kOldTextRepeated = "old_text 在正文中出现多次，请补充上下文";
inline constexpr const char* kWordNotUtf8 = "Word 正文必须是 UTF-8 XML";
inline constexpr const char* kWordDoctype = "Word 文档包含不支持的 XML 文档类型声明";
inline constexpr const char* kWordIncomplete = "Word 正文 XML 不完整";
inline constexpr const char* kPptxTooLarge = "PowerPoint 写入参数超过 1 MiB";
inline constexpr const char* kInvalidPptx = "无效的 PowerPoint 写入参数";
inline constexpr const char* kPptxExtension = "PowerPoint 文件扩展名必须是 .pptx";
inline constexpr const char* kPptxSlideCount = "PowerPoint 演示文稿支持 1 至 120 张幻灯片";
inline constexpr const char* kSlideBodyTooLong = "幻灯片正文超过读取上限";
inline constexpr const char* kSlideTableTooLarge = "幻灯片表格超过读取上限";
// The slide-range parser's own words for a part that is no unsigned number.
inline constexpr const char* kNumberEmpty = "cannot parse integer from empty string";
inline constexpr const char* kNumberInvalid = "invalid digit found in string";
inline constexpr const char* kNumberTooLarge = "number too large to fit in target type";
inline constexpr const char* kUnknownEntity = "文档包含未知的 XML 实体";

}  // namespace tovira_app_server::office::texts
