// Texts of the attachment store.
#pragma once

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
inline constexpr const char* kBadUtf8 = "invalid utf-8 sequence";
inline constexpr const char* kBadSurrogate = "invalid utf-16: lone surrogate found";
inline constexpr const char* kBadQuery = "invalid read_attachment arguments";
inline constexpr const char* kBadClaims = "附件会话或附件数量无效";

}  // namespace tovira_app_server::attachments::texts
