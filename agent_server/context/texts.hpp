// Texts of the working context: what a compacted history carries forward.
#pragma once

namespace tovira_app_server::context::texts {
inline constexpr const char* kSummaryPreamble =
    "Another model already started working on this task and left a summary of its progress. Build on the work it "
    "has done and don't repeat what is already finished. Here is the summary it left:";
inline constexpr const char* kExcerptShortened = "{}\n[Excerpt shortened]\n{}";
// context_archive's refusals.
inline constexpr const char* kArchiveInvalid = "无效的上下文整理参数";
inline constexpr const char* kArchiveKeepTooMany = "最多保留最近 16 组工具图片";
inline constexpr const char* kArchiveBadSummary = "摘要不能为空或超过 1000 字节";
inline constexpr const char* kArchiveNoCandidate = "当前会话中没有可整理的工具结果";
inline constexpr const char* kArchiveSummaryTooLong = "请使用更短的摘要以减少上下文";

// unshown(stored): the mark a cut tool output carries in the stored messages, looked for in them.
inline constexpr const char* kOutputCutMark = "[输出已截断]";
}  // namespace tovira_app_server::context::texts
