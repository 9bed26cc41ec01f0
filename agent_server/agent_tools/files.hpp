// The page's file browser over a session's workspace: listing and name search, a text
// preview with a version token, inline media, and which output paths still exist.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/workspace/session.hpp"
#include "agent_server/workspace/workspace.hpp"

namespace tovira_app_server::agent_tools::files {

bool valid_media(std::string_view extension, std::string_view bytes);
Msg<std::string> bounded(OpenFile file, std::size_t max_bytes, const char* too_large);

Msg<Json> browse(const Workspace& w, std::string_view path, std::string_view query);
Msg<Json> preview(const Workspace& w, std::string_view path, const std::optional<std::string>& version);
Msg<Json> media(const Workspace& w, std::string_view path);

Msg<Json> dispatch(const Path& agent_home, const std::optional<Path>& database_path,
                   const std::vector<Path>& protected_paths, std::string_view frame, const Json& params);

}  // namespace tovira_app_server::agent_tools::files
