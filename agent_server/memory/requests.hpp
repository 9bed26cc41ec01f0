// The runtime's "memory/read" and "memory/save" handlers and the desktop's import.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace tovira_app_server::memory {

// Answers "memory/read" or "memory/save"; a failure is the message answered as invalid params.
// `home` and `database` are the runtime's agent home and its database override.
std::expected<tovira::platform::json::Json, std::string> handle_request(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& database, std::string_view method,
    const tovira::platform::json::Json& params);

}  // namespace tovira_app_server::memory
