// User-facing texts that more than one module answers with, kept once.
#pragma once

namespace tovira_app_server::common::texts {

inline constexpr const char* kSessionIdRequired = "需要会话 ID";

}  // namespace tovira_app_server::common::texts
