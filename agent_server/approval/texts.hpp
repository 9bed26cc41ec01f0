// Texts of the approval registry that the page reads: its refusals and the title of a command's
// approval request.
#pragma once

namespace tovira_app_server::approval::texts {
inline constexpr const char* kMissingApprovalId = "缺少审批请求 ID";
inline constexpr const char* kMissingApprovalResult = "缺少审批结果";
inline constexpr const char* kCommandTitle = "执行命令";
inline constexpr const char* kInvalidPolicy = "无效的审批策略";
}  // namespace tovira_app_server::approval::texts
