// Texts of the attachment store.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::attachments::texts {

inline constexpr const char* kBadStoreDir = "附件目录无效";
inline constexpr const char* kBadPermissions = "附件目录权限无效";
inline constexpr const char* kBadId = "附件 ID 无效";
inline constexpr const char* kBadFile = "无效的附件文件";
inline constexpr const char* kGrew = "附件大小超过限制";
inline constexpr const char* kBadRecord = "附件记录已损坏";
inline constexpr const char* kRejected = "附件格式无效或文件超过 25 MiB";
inline constexpr const char* kMissing = "附件不存在";
inline constexpr const char* kNotOwned = "附件不属于此会话";
inline constexpr const char* kDamaged = "附件原件已损坏，请重新上传";
inline constexpr const char* kBadListing = "附件列表参数无效";
inline constexpr const char* kBadRange = "附件范围无效";
inline constexpr const char* kMemberNotArchive = "只有压缩包支持指定成员";
inline constexpr const char* kBadTextOffset = "正文偏移无效，请使用上一页返回的 nextOffset";
inline constexpr const char* kNoSection = "附件分段不存在";
inline constexpr const char* kUnreadableKind = "不支持读取这种附件格式";
inline constexpr const char* kBadUtf16 = "UTF-16 附件编码无效";
inline constexpr const char* kBinary = "二进制文件无法作为文本读取";
inline constexpr const char* kBadUtf8 = "附件不是有效的 UTF-8 文本";
inline constexpr const char* kBadSurrogate = "UTF-16 附件含有不成对的代理字符";
inline constexpr const char* kBadQuery = "invalid read_attachment arguments";
inline constexpr const char* kBadClaims = "附件会话或附件数量无效";

inline constexpr const char* kExpandedTooLarge = "压缩包解压大小超过上限";
inline constexpr const char* kTooManyEntries = "压缩包条目超过上限";
inline constexpr const char* kArchiveOverLimit = "压缩包解压大小或条目数超过上限";
inline constexpr const char* kNoMember = "压缩包成员不存在";
inline constexpr const char* kNeedMember = "请指定压缩包成员名称";
inline constexpr const char* kDuplicateMember = "压缩包包含重名成员";
inline constexpr const char* kMemberNotReadable = "不支持读取这个压缩包成员";
inline constexpr const char* kMemberUnsupported = "成员格式不受支持、已加密或需要其他分卷";
inline constexpr const char* kMemberBadSize = "压缩包成员大小无效";
inline constexpr const char* kMemberEmpty = "压缩包成员没有可读取的内容";
inline constexpr const char* kBadGzipName = "压缩文件名无效";
inline constexpr const char* kSheetTooLong = "工作表正文超过读取上限";
inline constexpr const char* kPdfNoText = "此 PDF 页没有可提取的文字，扫描页需要 OCR";
inline constexpr const char* kPdfTimeLimit = "PDF 读取超过时间上限，文件内容可能解压后过大或过于复杂";
inline constexpr const char* kPdfMemoryLimit = "PDF 读取超过内存上限，文件内容可能解压后过大或过于复杂";
inline constexpr const char* kPdfInterrupted = common::texts::kInterrupted;
inline constexpr const char* kPdfReaderFailed = "PDF 读取进程意外结束";
inline constexpr const char* kNoContent = "文档没有可读取的内容";
inline constexpr const char* kSlideTooLong = "幻灯片正文超过读取上限";
inline constexpr const char* kPartTooLong = "文档正文超过读取上限";
inline constexpr const char* kDoctype = "文档包含不支持的 XML 文档类型声明";
inline constexpr const char* kUnknownEntity = "文档包含未知的 XML 实体";
// A document part's XML that the reader refuses, in our own words (the XML library's are
// English and name its options), with the line it stopped at in place of {}.
inline constexpr const char* kXmlMalformed = "文档 XML 格式错误（第 {} 行）";
inline constexpr const char* kXmlTooDeep = "文档 XML 嵌套层级超过上限（第 {} 行）";
inline constexpr const char* kXmlTooLarge = "文档 XML 内容超过读取上限（第 {} 行）";
inline constexpr const char* kXmlBadCharacter = "文档 XML 含有无效字符或编码（第 {} 行）";
inline constexpr const char* kXmlBadReference = "文档 XML 字符引用无效（第 {} 行）";
inline constexpr const char* kXmlBadTag = "文档 XML 标签不匹配或未结束（第 {} 行）";
inline constexpr const char* kXmlBadAttribute = "文档 XML 属性格式错误（第 {} 行）";
inline constexpr const char* kXmlBadNamespace = "文档 XML 使用了未声明的命名空间前缀（第 {} 行）";
inline constexpr const char* kXmlIncomplete = "文档 XML 不完整或结尾有多余内容（第 {} 行）";
inline constexpr const char* kXmlCannotStart = "无法开始读取文档 XML";
inline constexpr const char* kBadRelPath = "文档关系路径无效";
inline constexpr const char* kBadRelations = "文档关系数量或标识无效";
inline constexpr const char* kSlideNoRelation = "幻灯片缺少关系记录";
inline constexpr const char* kSlideBadRelation = "幻灯片关系无效";
inline constexpr const char* kTooManySlides = "幻灯片数量超过上限";
inline constexpr const char* kManyNotes = "一个幻灯片包含多份备注";
inline constexpr const char* kLegacyBroken = "旧版 Office 文档的结构无效";
inline constexpr const char* kEncryptedDoc = "无法读取加密的 DOC 文件";
inline constexpr const char* kDocTooLong = "DOC 正文超过读取上限";
inline constexpr const char* kEncryptedPpt = "无法读取加密的 PPT 文件";
inline constexpr const char* kTooManyNotes = "幻灯片备注数量超过上限";
inline constexpr const char* kPptTooManyRecords = "PPT 记录数量超过上限";
inline constexpr const char* kBadPhoneQuery = "附件读取参数无效";
inline constexpr const char* kPhoneTimedOut = "手机端附件读取超时";
inline constexpr const char* kPhoneCannotRead = "手机端无法读取此附件";
inline constexpr const char* kPhoneAnswerTooLong = "附件内容超过读取限制，请缩小分页范围";
using common::texts::kInterrupted;
// What a reader met in a file, said in our own words: the libraries beneath (libzip,
// libarchive, zlib, libgsf, poppler) report codes or English sentences about their
// internals, and each library's codes map onto these.
inline constexpr const char* kZipNotPackage = "文件不是 ZIP 压缩包";
inline constexpr const char* kZipDamaged = "ZIP 压缩包已损坏或不完整";
inline constexpr const char* kZipSplit = "不支持读取分卷 ZIP 压缩包";
inline constexpr const char* kZipMemberDamaged = "ZIP 成员数据已损坏";
inline constexpr const char* kZipMethod = "ZIP 成员使用了不支持的压缩方式";
inline constexpr const char* kZipEncrypted = "ZIP 成员已加密，无法读取";
inline constexpr const char* kZipNoEntry = "ZIP 包中缺少所需的部件";
inline constexpr const char* kZipNoMemory = "读取 ZIP 压缩包时内存不足";
inline constexpr const char* kZipUnreadable = "无法读取 ZIP 压缩包";
// {} is the archive's kind: TAR, 7z or RAR.
inline constexpr const char* kArchiveNotRecognized = "文件不是 {} 压缩包";
inline constexpr const char* kArchiveDamaged = "压缩包已损坏或不完整";
inline constexpr const char* kArchiveMemberUnreadable = "压缩包成员无法解压，数据可能已损坏或使用了不支持的压缩方式";
inline constexpr const char* kArchiveEncrypted = "压缩包已加密，无法读取";
inline constexpr const char* kArchiveNoMemory = "读取压缩包时内存不足";
inline constexpr const char* kArchiveCannotStart = "无法开始读取压缩包";
inline constexpr const char* kGzipNotGzip = "文件不是 gzip 压缩文件";
inline constexpr const char* kGzipDamaged = "gzip 压缩数据已损坏";
inline constexpr const char* kGzipTruncated = "gzip 压缩文件不完整";
inline constexpr const char* kGzipCannotStart = "无法开始解压 gzip 文件";
inline constexpr const char* kCompoundNotFile = "文件不是旧版 Office 文档（OLE 复合文档）";
inline constexpr const char* kCompoundDamaged = "旧版 Office 文档的复合文件已损坏";
inline constexpr const char* kCompoundNoStream = "旧版 Office 文档缺少所需的数据流";
inline constexpr const char* kCompoundStreamDamaged = "旧版 Office 文档的数据流已损坏或不完整";
inline constexpr const char* kBadWorkbook = "Excel 工作簿的结构无效";
inline constexpr const char* kEncryptedXls = "无法读取加密的 XLS 文件";
inline constexpr const char* kPdfUnreadable = "无法读取 PDF 文件，文件可能已损坏或不是 PDF";
inline constexpr const char* kPdfPageUnreadable = "无法读取这一页 PDF 的文字";
inline constexpr const char* kPdfLocked = "无法读取加密的 PDF 文件";

}  // namespace tovira_app_server::attachments::texts
