// The runtime's "memory/read" and "memory/save" handlers and the desktop's import.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::memory {

// "memory/read": the global document, and the workspace's of `session_id` when one is named.
// `home` and `database` are the runtime's agent home and its database override; a failure
// is the message answered as invalid params.
tovira::platform::Result<tovira::platform::json::Json> read_documents(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& database,
    std::string_view session_id);
// "memory/save": `params` read as a Save; the workspace of `session_id` is looked up only
// for a save to the workspace scope.
tovira::platform::Result<tovira::platform::json::Json> save_document(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& database,
    std::string_view session_id, const tovira::platform::json::Json& params);

}  // namespace tovira_app_server::memory
