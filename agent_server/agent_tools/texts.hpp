// Texts of the workspace tools.
#pragma once

#include "agent_server/common/texts.hpp"
#include "agent_server/workspace/texts.hpp"

namespace tovira_app_server::agent_tools::texts {

using common::texts::kNoWorkspace;
using common::texts::kUnknownTool;
inline constexpr const char* kNotObject = "工具参数应为 JSON 对象";
// JSON whose text escapes half of a UTF-16 surrogate pair, which names no character.
inline constexpr const char* kLoneSurrogate = "工具参数含有无效的 Unicode 转义（落单的代理项）";
inline constexpr const char* kNoUsableWorkspace = "请先设置可访问的会话工作区。";
inline constexpr const char* kNoSttModel = "未配置听写模型";
inline constexpr const char* kNoHome = "无法打开用户目录";
inline constexpr const char* kNoReadableWorkspace = "此会话没有可读取的工作区";
inline constexpr const char* kCannotAccessCommandDir = "无法访问命令工作目录";
inline constexpr const char* kCommandDirChanged = "命令工作目录已变更";
inline constexpr const char* kOfficeUnavailable = "当前版本不支持读写 Office 文档";

inline constexpr const char* kInvalidList = "无效的目录参数";
inline constexpr const char* kInvalidRead = "无效的文件读取参数";
inline constexpr const char* kInvalidSearch = "无效的文件搜索参数";
inline constexpr const char* kInvalidOffice = "无效的 Office 读取参数";
inline constexpr const char* kNoAttachments = "当前会话不提供附件读取";
using common::texts::kMissingSkillName;
using common::texts::kMissingSkillPath;
inline constexpr const char* kCannotList = "无法列出目录";
inline constexpr const char* kCannotReadEntry = "无法读取目录条目";
inline constexpr const char* kOffsetLimit = "offset 和 limit 必须大于零，且 offset 不能与 byte_offset 一起使用";
inline constexpr const char* kCannotSeek = "无法定位文件偏移";
inline constexpr const char* kCannotSkipLines = "无法定位行号";
inline constexpr const char* kLineBeyondScan = "行号超出扫描范围，请改用 byte_offset";
inline constexpr const char* kNotUtf8Text = "文件不是 UTF-8 文本，或 byte_offset 位于字符中间";
inline constexpr const char* kNotPlainText = "文件不是普通文本";
inline constexpr const char* kCannotReadOffice = "无法读取 Office 文件";
inline constexpr const char* kOfficeTooLarge = "Office 文件超过 25 MiB 的读取上限";

}  // namespace tovira_app_server::agent_tools::texts

namespace tovira_app_server::agent_tools::texts {

inline constexpr const char* kUnknownWriteTool = "未知的文件写入工具";
inline constexpr const char* kInvalidWrite = "无效的文件写入参数";
inline constexpr const char* kInvalidEdit = "无效的文件编辑参数";
inline constexpr const char* kEmptyOldText = "old_text 不能为空";
inline constexpr const char* kEditMissing = "要修改的文件不存在";
inline constexpr const char* kOldTextMissing = "文件中找不到 old_text";
inline constexpr const char* kOldTextRepeated = "old_text 在文件中出现多次，请补充上下文";
inline constexpr const char* kOfficeRenderTooLarge = "生成的 Office 文件超过 25 MiB 的撤销快照上限";
using common::texts::kMissingPath;
using common::texts::kNoWritableWorkspace;

// A picture view_image could not open: the format's name, then what is wrong with the file,
// said in our words (the decoders report English or codes).
inline constexpr const char* kImageCannotOpen = "无法打开 {} 图片：{}";
inline constexpr const char* kImageCannotDecode = "无法解码 {} 图片";
inline constexpr const char* kImageDamaged = "图片数据已损坏";
inline constexpr const char* kImageIncomplete = "图片数据不完整";
inline constexpr const char* kImageUnsupported = "图片使用了不支持的编码方式";
inline constexpr const char* kImageNoMemory = "内存不足";
// The bounds every picture is decoded under, whoever asks for its preview: the pixels of
// the picture and of each frame, the scans of a JPEG (a reason after kImageCannotOpen), and
// the time and memory of the process that decodes it.
inline constexpr const char* kImageTooManyPixels = "图片像素尺寸超过看图工具上限";
inline constexpr const char* kImageTooManyScans = "扫描次数超过看图工具上限";
inline constexpr const char* kImageTimeLimit = "图片解码超过看图工具的时间上限";
inline constexpr const char* kImageMemoryLimit = "图片解码超过看图工具的内存上限";
inline constexpr const char* kImageDecoderEnded = "看图工具的解码进程意外结束";

}  // namespace tovira_app_server::agent_tools::texts

namespace tovira_app_server::agent_tools::texts {

// search_files: the pattern's and the glob's refusals begin with their texts, the engine's
// own reason after them.
inline constexpr const char* kSearchTooLong = "搜索表达式过长";
inline constexpr const char* kSearchBadPattern = "正则表达式无效：";
inline constexpr const char* kSearchBadGlob = "文件名通配符无效：";
inline constexpr const char* kSearchBadPath = "无效的搜索路径";
inline constexpr const char* kSearchStopped = "文件搜索已停止";
inline constexpr const char* kSearchNoHit = "没有命中。";
inline constexpr const char* kSearchLimit = "搜索已达到上限，请缩小目录或文件名范围。";

// view_image.
inline constexpr const char* kImageBadArgs = "无效的看图参数";
inline constexpr const char* kImageBadPath = "图片路径无效";
inline constexpr const char* kImageTooLarge = "图片文件超过 12 MiB";
inline constexpr const char* kImageCannotRead = "无法读取图片文件";
inline constexpr const char* kImageCannotStat = "无法读取图片大小";
inline constexpr const char* kImageFormatUnknown = "无法识别图片格式";
inline constexpr const char* kImageCannotPreview = "无法生成图片预览";

// The git review tools.
inline constexpr const char* kGitUnreadable = "Git 工作区不可读取。";
inline constexpr const char* kGitTimeout = "Git 工作区读取超时。";
inline constexpr const char* kNoGit = "未安装 Git 或系统找不到 git 命令。";
inline constexpr const char* kGitBadPath = "Git 文件路径无效。";

// The workspace files the page browses and previews.
inline constexpr const char* kFileInfoUnreadable = "无法读取工作区文件信息";
inline constexpr const char* kBadBrowsePath = "文件浏览路径无效。";
inline constexpr const char* kCannotListFiles = "无法列出工作区文件";
inline constexpr const char* kTextPreviewTooLarge = "文件超过 512 KB，无法在应用内预览。";
inline constexpr const char* kPreviewNotUtf8 = "这个文件不是 UTF-8 文本，无法预览。";
inline constexpr const char* kPreviewUnsupportedMedia = "不支持在应用内预览此媒体格式";
inline constexpr const char* kMediaPreviewTooLarge = "文件超过 24 MiB，无法在应用内预览。";
inline constexpr const char* kMediaMismatch = "媒体内容与文件格式不一致";
inline constexpr const char* kBadFileList = "文件列表无效";
inline constexpr const char* kNoSpeechModel = "未配置朗读模型";
// The preview of a viewed image: its format, the source's width and height, the preview's.
inline constexpr const char* kImagePreviewNote = "{}，原图 {}×{}，预览 {}×{}";

}  // namespace tovira_app_server::agent_tools::texts
