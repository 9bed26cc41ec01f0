// Texts of the workspace tools.
#pragma once

namespace tovira_app_server::agent_tools::texts {

inline constexpr const char* kEmptyPath = "路径是空的";
inline constexpr const char* kOutsideWorkspace = "文件必须位于当前工作区内。";
inline constexpr const char* kOnlyInside = "只能读取所选工作区内的路径";
inline constexpr const char* kPlainOnly = "只能读取所选工作区内的普通路径和非凭据文件";
inline constexpr const char* kCannotOpenWorkspace = "无法打开工作区";
inline constexpr const char* kDirLink = "无法打开工作区目录，符号链接不可访问";
inline constexpr const char* kNotAFile = "这不是一个文件";
inline constexpr const char* kFileMissing = "找不到工作区文件";
inline constexpr const char* kNotRegular = "这不是一个普通文件";
inline constexpr const char* kCannotReadWorkspaceFile = "无法读取工作区文件";
inline constexpr const char* kNameFile = "请指定工作区文件";
inline constexpr const char* kCannotStat = "无法读取文件信息";
inline constexpr const char* kRegularOnly = "只支持读取普通文件";
inline constexpr const char* kCannotRead = "无法读取文件";
inline constexpr const char* kCannotStatRoot = "无法读取工作区信息";
inline constexpr const char* kNotFileOrDir = "该路径不是普通文件或目录";
inline constexpr const char* kNoWorkspace = "此会话没有可用的工作区";
inline constexpr const char* kUnknownTool = "当前会话不提供此工具";
inline constexpr const char* kNotObject = "工具参数应为 JSON 对象";
inline constexpr const char* kNoHome = "无法打开用户目录";
inline constexpr const char* kNoReadableWorkspace = "此会话没有可读取的工作区";
inline constexpr const char* kNotUtf8Path = "文件路径不是 UTF-8";
inline constexpr const char* kOfficeUnavailable = "当前版本不支持读写 Office 文档";

inline constexpr const char* kDirNotAbsolute = "目录必须使用绝对路径";
inline constexpr const char* kCannotOpenDir = "无法打开目录";
inline constexpr const char* kInvalidDir = "无效的目录";
inline constexpr const char* kBadFilePath = "文件路径无效";
inline constexpr const char* kProtectedTarget = "目标是受保护的路径或凭据文件";
inline constexpr const char* kCannotAccessPath = "无法访问文件路径";
inline constexpr const char* kExternalFullPath = "工作区外文件必须使用完整绝对路径";
inline constexpr const char* kMissingFileName = "缺少文件名";
inline constexpr const char* kCannotOpenTargetDir = "无法打开目标目录";
inline constexpr const char* kCannotResolveTargetDir = "无法解析目标目录";
inline constexpr const char* kExternalPathChanged = "工作区外的改动路径已变更";

inline constexpr const char* kInvalidList = "无效的目录参数";
inline constexpr const char* kInvalidRead = "无效的文件读取参数";
inline constexpr const char* kInvalidSearch = "无效的文件搜索参数";
inline constexpr const char* kInvalidOffice = "无效的 Office 读取参数";
inline constexpr const char* kNoAttachments = "当前会话不提供附件读取";
inline constexpr const char* kMissingSkillName = "缺少技能名";
inline constexpr const char* kMissingSkillPath = "缺少技能文件路径";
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
