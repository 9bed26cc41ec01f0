// Long tool output kept out of the model's context without losing it: the whole text is
// stored in the session's work_state under a fresh output id, and read_tool_output pages
// through it. Reading a page never runs the tool again.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "agent_server/tool_output/texts.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::sqlite {
class Connection;
}

namespace tovira_app_server::tool_output {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

inline constexpr std::size_t kStoredCap = 8388608;
inline constexpr std::size_t kPageLimit = 4096;

Json definition();

// (output id, stored complete flag) or the failure text.
tovira::platform::Result<std::pair<std::string, bool>> retain(const Path& home, const std::string& session_id,
                                                              std::string_view text, bool complete);
tovira::platform::Result<std::pair<std::string, bool>> retain_in(tovira::platform::sqlite::Connection& conn,
                                                                 const std::string& session_id, std::string_view text,
                                                                 bool complete);
// One page as the compact JSON text of the tool result, or the failure text.
tovira::platform::Result<std::string> read(const Path& home, const std::string& session_id, std::string_view arguments);

}  // namespace tovira_app_server::tool_output
