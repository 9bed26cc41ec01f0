// Texts of the workspace handle, outside access and the write layer.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::agent_tools::texts {

inline constexpr const char* kEmptyPath = "路径是空的";
inline constexpr const char* kOutsideWorkspace = "文件必须位于当前工作区内。";
inline constexpr const char* kOnlyInside = "只能读取所选工作区内的路径";
inline constexpr const char* kPlainOnly = "只能读取所选工作区内的普通路径和非凭据文件";
inline constexpr const char* kCannotOpenWorkspace = "无法打开工作区";
inline constexpr const char* kDirLink = "无法打开工作区目录，符号链接不可访问";
// The other ways a folder on the way fails to open.
inline constexpr const char* kDirMissing = "找不到工作区目录";
inline constexpr const char* kNotADirOnTheWay = "路径中有一项不是目录";
inline constexpr const char* kDirNoPermission = "没有权限打开工作区目录";
inline constexpr const char* kCannotOpenWorkspaceDir = "无法打开工作区目录";
inline constexpr const char* kNameTooLong = "文件或目录名过长";
inline constexpr const char* kNoSuchFile = "找不到文件";
// A file with several names where the protected places could not all be looked at.
inline constexpr const char* kUndecidedLink =
    "该文件另有名字，而受保护的位置过深、过大或无法读取，无法确认它不是凭据文件";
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
inline constexpr const char* kNotUtf8Path = "文件路径不是 UTF-8";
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
using common::texts::kExternalPathChanged;
using common::texts::kInterrupted;
inline constexpr const char* kBadText = "可写入的文本不能含空字节或超过 4 MiB";
inline constexpr const char* kNeedFilePath = "请指定工作区内的文件路径";
inline constexpr const char* kCannotCreateParent = "无法创建父目录";
inline constexpr const char* kCannotOpenNewParent = "无法打开写入父目录";
inline constexpr const char* kParentLink = "无法打开写入父目录，符号链接不可访问";
inline constexpr const char* kChangedMeanwhile = "文件已有其他改动，请重新读取后再操作";
inline constexpr const char* kReadOnly = "原文件为只读";
inline constexpr const char* kCannotUndoCreate = "无法撤销新建文件";
inline constexpr const char* kContentTooLarge = "文件超过 4 MiB 的撤销快照上限";
inline constexpr const char* kCannotCreateTemp = "无法创建写入暂存文件";
inline constexpr const char* kCannotWriteTemp = "无法写入暂存文件";
inline constexpr const char* kCannotKeepMode = "无法保留原文件权限";
inline constexpr const char* kCannotSyncTemp = "无法同步暂存文件";
inline constexpr const char* kCannotLinkNew = "无法新建文件，目标可能已存在";
inline constexpr const char* kCannotReplace = "无法替换文件";
inline constexpr const char* kCannotStatOriginal = "无法读取原文件信息";
inline constexpr const char* kOriginalNotRegular = "只支持普通文件，符号链接不可访问";
inline constexpr const char* kTargetIsDir = "目标是目录，不是文件";
inline constexpr const char* kPathHasNul = "文件路径不能含空字节";
inline constexpr const char* kCannotReadOriginal = "无法读取原文件";
inline constexpr const char* kOriginalTooLarge = "原文件不是可保存快照的普通文件，或文件超过 4 MiB";
inline constexpr const char* kOriginalGrew = "原文件超过 4 MiB 的撤销快照上限";
// The same three limits for Office documents, which may be as large as the files read_office reads.
inline constexpr const char* kOfficeContentTooLarge = "文件超过 25 MiB 的撤销快照上限";
inline constexpr const char* kOfficeOriginalTooLarge = "原文件不是可保存快照的普通文件，或文件超过 25 MiB";
inline constexpr const char* kOfficeOriginalGrew = "原文件超过 25 MiB 的撤销快照上限";
inline constexpr const char* kCannotCreateMediaTemp = "无法创建媒体暂存文件";
inline constexpr const char* kCannotSaveMedia = "无法保存生成的媒体文件";
inline constexpr const char* kCannotWriteMedia = "无法写入生成的媒体文件";
inline constexpr const char* kNotUtf8Original = "原文件不是 UTF-8 文本";
// An approval's detail for a write whose file belongs to a place that runs code later:
// the file, then that place.
inline constexpr const char* kLaterDetail = "{}（{}）";

}  // namespace tovira_app_server::agent_tools::texts
