// The Office tools' own texts.
#pragma once

#include "agent_server/attachments/texts.hpp"
#include "agent_server/common/texts.hpp"

namespace tovira_app_server::office::texts {

// Supplies the wording the Office tools return, as compile-time string constants. A text with `{}`
// is a template: the caller fills in one value per placeholder, in order, before the text goes
// out. Other texts are full sentences returned as they stand, or short fragments that name an XML
// fault and are set into a wrapper such as kWordXmlInvalid. A few names are aliases of texts in
// the attachments or common namespaces, and rewording one of those changes the message here as
// well.
inline constexpr const char* kNotOfficeOpenXml = "请选择 Word、Excel 或 PowerPoint 的 Office Open XML 文件";
using attachments::texts::kDoctype;
inline constexpr const char* kWordTooLong = "Word 正文超过读取上限";
// An alias, so this error is worded in the attachments texts and reads the same in both places.
inline constexpr const char* kBadOffset = attachments::texts::kBadTextOffset;
inline constexpr const char* kNoSheets = "工作簿没有工作表";
// Takes two values in this order: the sheet asked for, then the sheets to choose from. Swapped
// values would still fit the template but reverse its meaning.
inline constexpr const char* kSheetMissing = "找不到工作表 {}。可选工作表：{}";
inline constexpr const char* kBadRange = "Excel 范围无效，请使用 A1:F200 这样的单元格范围";
// write_xlsx: the request, the sheet writer and the workbook writer.
inline constexpr const char* kExcelArgsTooLarge = "Excel 写入参数超过 1 MiB";
inline constexpr const char* kInvalidExcel = "无效的 Excel 写入参数";
inline constexpr const char* kExcelExtension = "Excel 文件扩展名必须是 .xlsx 或 .xlsm";
// The bounds 1 and 100 are plain characters in the text, so a changed limit has to be changed here
// by hand too. The same holds for the other numbers written into these messages.
inline constexpr const char* kSheetCount = "每次需要指定 1 到 100 张工作表";
inline constexpr const char* kBadSheetName = "工作表名称无效：{}";
inline constexpr const char* kDuplicateSheet = "工作表重复：{}";
inline constexpr const char* kBlockOutOfRange = "单元格超出 Excel 范围：{}";
inline constexpr const char* kTooManyCells = "每次 Excel 写入支持最多 50000 个单元格";
// 32767 is Excel's own limit on the characters of one cell.
inline constexpr const char* kCellTextTooLong = "Excel 单元格文本超过 32767 个字符";
inline constexpr const char* kBadNumber = "Excel 编号无效：{}";
inline constexpr const char* kBadCellAddress = "Excel 单元格地址无效：{}";
inline constexpr const char* kBadArea = "Excel 区域无效：{}";
inline constexpr const char* kOverlappingEdits = "Excel 部件的写入位置重叠";
inline constexpr const char* kBadWorksheet = "Excel 工作表 XML 无效";
inline constexpr const char* kNoSheetData = "Excel 工作表缺少单元格数据";
inline constexpr const char* kRowOutOfRange = "已有工作表行号超出范围";
inline constexpr const char* kDuplicateRow = "已有工作表包含重复行号";
inline constexpr const char* kCellRowMismatch = "已有单元格地址与行号不一致";
inline constexpr const char* kCellColumnOutOfRange = "已有单元格列号超出范围";
inline constexpr const char* kBadCellStyle = "已有单元格样式无效";
inline constexpr const char* kDuplicateCell = "已有工作表包含重复单元格地址";
inline constexpr const char* kTooManyMerges = "合并单元格较多，请缩小此次更新范围";
// In a worksheet one cell holds the formula of a shared or array group and the others depend on
// it, so overwriting only some of them would break the rest. The placeholder names the group
// concerned.
inline constexpr const char* kPartialFormulaGroup = "无法更新共享或数组公式 {} 的一部分，请覆盖完整区域";
inline constexpr const char* kBadColumnRanges = "已有 Excel 列宽区间无效或重叠";
inline constexpr const char* kPartNotUtf8 = "Excel 部件 {} 必须使用 UTF-8";
inline constexpr const char* kNoWorkbookPart = "找不到 Excel 工作簿主部件";
inline constexpr const char* kRelationWithoutTarget = "Excel 部件关系缺少地址";
inline constexpr const char* kBadRelationTarget = "Excel 部件关系地址无效";
inline constexpr const char* kBadWorkbookNamespace = "Excel 工作簿 XML 命名空间无效";
inline constexpr const char* kNoSheetList = "Excel 工作簿缺少工作表列表";
inline constexpr const char* kSheetWithoutName = "工作表缺少名称";
inline constexpr const char* kSheetWithoutId = "工作表缺少 ID";
inline constexpr const char* kDuplicateExistingSheet = "Excel 工作簿有重名工作表";
inline constexpr const char* kDuplicateEntry = "Excel 工作簿有重名 ZIP 部件";
// A package that could not be written; {} says why, as the ZIP reader words a fault of the
// package the writer read its unchanged parts from.
inline constexpr const char* kZipWriteFailed = "ZIP 写入失败";
inline constexpr const char* kZipWriteFailedBecause = "ZIP 写入失败：{}";
inline constexpr const char* kZipWriteNoMemory = "ZIP 写入失败：内存不足";
inline constexpr const char* kNoFonts = "Excel 样式表缺少字体";
inline constexpr const char* kNoCellFormats = "Excel 样式表缺少单元格样式";
inline constexpr const char* kNoStylesPart = "Excel 样式部件不存在";
inline constexpr const char* kSheetWithoutRelation = "工作表缺少关系 ID";
inline constexpr const char* kNoSheetRelation = "找不到工作表关系";
inline constexpr const char* kSheetIdOutOfRange = "工作表 ID 超出范围";
inline constexpr const char* kSharedPart = "多个工作表关系指向同一部件";
// The placeholder takes the number of slides in the file, which tells the reader what range would
// be valid.
inline constexpr const char* kBadSlides = "幻灯片范围无效，文件共有 {} 页";
inline constexpr const char* kNoSlides = "演示文稿没有幻灯片";
inline constexpr const char* kUnknownWriteTool = "未知的 Office 写入工具";
inline constexpr const char* kInvalidWord = "无效的 Word 工具参数";
inline constexpr const char* kWordExtension = "Word 文件扩展名无效";
inline constexpr const char* kOldTextParagraph = "old_text 必须非空且不能跨段";
inline constexpr const char* kBadXmlText = "Office 内容过长或包含不支持的控制字符";
inline constexpr const char* kEditMissing = "要修改的 Word 文档不存在";
// The Word editor returns this only after scanning the whole main document without a match.
inline constexpr const char* kOldTextMissing = "Word 正文中找不到 old_text";
// Also covers two matches that overlap inside one paragraph, since either could be the one meant.
inline constexpr const char* kOldTextRepeated = "old_text 在正文中出现多次，请补充上下文";
inline constexpr const char* kWordNotUtf8 = "Word 正文必须是 UTF-8 XML";
// The Word editor answers with this for a `<!` token that opens neither a comment nor a CDATA
// section.
inline constexpr const char* kWordDoctype = "Word 文档包含不支持的 XML 文档类型声明";
// Means the scan reached the end of the part with an element still open.
inline constexpr const char* kWordIncomplete = "Word 正文 XML 不完整";
// Where a document part's XML is not well formed (the Word editor and the workbook reader share them).
inline constexpr const char* kXmlUnendedReference = "未结束的引用";
// A fragment, not a sentence: the Word editor sets it into kWordXmlInvalid, so it carries no file
// kind and no closing punctuation.
inline constexpr const char* kXmlBadCharacterReference = "字符引用无效";
inline constexpr const char* kXmlUnendedComment = "注释未结束";
inline constexpr const char* kXmlUnendedInstruction = "处理指令未结束";
inline constexpr const char* kXmlEmptyTagName = "标签名为空";
inline constexpr const char* kXmlUnendedTag = "标签未结束";
inline constexpr const char* kXmlBadAttribute = "属性格式错误";
inline constexpr const char* kXmlUnendedAttribute = "属性未结束";
inline constexpr const char* kXmlUndeclaredPrefix = "未声明的命名空间前缀";
// Unlike the fragments above, this is a full sentence and the Word editor returns it without a
// wrapper.
inline constexpr const char* kXmlTooDeep = "Office 文档 XML 嵌套层级超过上限";
using common::texts::kInterrupted;
inline constexpr const char* kPptxTooLarge = "PowerPoint 写入参数超过 1 MiB";
inline constexpr const char* kInvalidPptx = "无效的 PowerPoint 写入参数";
inline constexpr const char* kPptxExtension = "PowerPoint 文件扩展名必须是 .pptx";
inline constexpr const char* kPptxSlideCount = "PowerPoint 演示文稿支持 1 至 120 张幻灯片";
inline constexpr const char* kSlideBodyTooLong = attachments::texts::kSlideTooLong;
inline constexpr const char* kSlideTableTooLarge = "幻灯片表格超过读取上限";
// The slide-range parser's own words for a part that is no unsigned number.
inline constexpr const char* kNumberEmpty = "cannot parse integer from empty string";
inline constexpr const char* kNumberInvalid = "invalid digit found in string";
inline constexpr const char* kNumberTooLarge = "number too large to fit in target type";
using attachments::texts::kUnknownEntity;

// Where a workbook part's XML is not well formed: what, then the byte it was found at.
inline constexpr const char* kXmlMalformedAt = "XML 格式错误：{}（第 {} 字节）";
inline constexpr const char* kXmlLessThanInValue = "属性值中出现 <";
inline constexpr const char* kXmlTextOutsideRoot = "根元素外有文本";
inline constexpr const char* kXmlBadCdata = "CDATA 无效";
inline constexpr const char* kXmlUnknownDeclaration = "无法识别的声明";
inline constexpr const char* kXmlManyRoots = "多个根元素";
inline constexpr const char* kXmlNoRoot = "没有根元素";
inline constexpr const char* kXmlUnendedElement = "元素未结束";
inline constexpr const char* kXmlTooManyNodes = "节点超过 2000000 个";
inline constexpr const char* kXmlBadTagForm = "标签格式错误";
inline constexpr const char* kXmlNoSpaceBetweenAttributes = "属性之间缺少空白";
inline constexpr const char* kXmlDuplicateAttribute = "属性重复";
inline constexpr const char* kXmlPrefixUndeclared = "命名空间前缀不能取消声明";
inline constexpr const char* kXmlUnendedEndTag = "结束标签未结束";
inline constexpr const char* kXmlEndTagMismatch = "结束标签不匹配";

// The Word editor's refusals.
inline constexpr const char* kWordXmlInvalid = "Word 正文 XML 无效：{}";
// Returned when the match includes a tab or line break that stands for an element rather than for
// characters of a text element.
inline constexpr const char* kOldTextAcrossObjects = "old_text 包含无法在文本节点中替换的制表或对象";
inline constexpr const char* kXmlUnendedCdata = "CDATA 未结束";
// Filled twice over: the tag name goes in here, and the result then becomes the value of
// kWordXmlInvalid.
inline constexpr const char* kXmlEndTagMismatchNamed = "结束标签不匹配：{}";
// Two entries of the same name would leave it unclear which one the edit applies to.
inline constexpr const char* kWordDuplicateBody = "Word 包包含重名正文";

// unshown(model): the header of a sheet's rows as read_document gives them to the model.
inline constexpr const char* kRowHeader = "| 行 |";

}  // namespace tovira_app_server::office::texts
