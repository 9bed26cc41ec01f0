// The server front's user-facing texts and the version it reports.
#pragma once

#include "agent_server/usage/texts.hpp"
#include "agent_server/common/texts.hpp"

namespace tovira_app_server::app_server::texts {

using common::texts::kSessionIdRequired;
inline constexpr const char* kInvalidJson = "invalid JSON";
inline constexpr const char* kInvalidRequest = "invalid request";
inline constexpr const char* kFrameTooLarge = "invalid request: frame larger than 48 MiB";
inline constexpr const char* kMethodNotFound = "method not found";
using common::texts::kInvalidParams;
inline constexpr std::string_view kBadUsageParams = usage::texts::kInvalidParams;
using common::texts::kNoSuchSession;
inline constexpr const char* kVersion = "0.1.0";

}  // namespace tovira_app_server::app_server::texts
