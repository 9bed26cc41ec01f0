// The runtime's "memory/read" and "memory/save" handlers and the desktop's import.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace tovira_app_server::runtime {
class Runtime;
}

namespace tovira_app_server::memory {

// Answers "memory/read" or "memory/save"; a failure is the message answered with -32602.
std::expected<tovira::platform::json::Json, std::string> handle_request(const runtime::Runtime& runtime,
                                                                        std::string_view method,
                                                                        const tovira::platform::json::Json& params);

}  // namespace tovira_app_server::memory
