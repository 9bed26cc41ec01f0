// Texts of the working context: what a compacted history carries forward.
#pragma once

namespace tovira_app_server::context::texts {
inline constexpr const char* kSummaryPreamble =
    "Another model already started working on this task and left a summary of its progress. Build on the work it "
    "has done and don't repeat what is already finished. Here is the summary it left:";
inline constexpr const char* kExcerptShortened = "{}\n[Excerpt shortened]\n{}";
}  // namespace tovira_app_server::context::texts
