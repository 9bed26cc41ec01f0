// The page's file browser over a session's workspace: listing and name search, a text
// preview with a version token, inline media, and which output paths still exist; plus
// the session workspace lookup and the media types the page can play.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/agent_tools/workspace.hpp"

namespace tovira_app_server::agent_tools::files {

Msg<std::string> session_workdir(const Path& agent_home, std::string_view session_id);
Msg<std::optional<Workspace>> session_workspace(const Path& agent_home, const std::optional<Path>& database_path,
                                                std::string_view session_id);
std::string extension(const Path& path);
std::optional<std::string> media_mime(std::string_view extension);
bool valid_media(std::string_view extension, std::string_view bytes);
Msg<std::string> bounded(OpenFile file, std::size_t max_bytes, const char* too_large);

Msg<Json> browse(const Workspace& w, std::string_view path, std::string_view query);
Msg<Json> preview(const Workspace& w, std::string_view path, const std::optional<std::string>& version);
Msg<Json> media(const Workspace& w, std::string_view path);
// (absolute path, openable with the system's default application).
Msg<std::pair<Path, bool>> open_target(const Workspace& w, std::string_view path);

Msg<Json> dispatch(const Path& agent_home, const std::optional<Path>& database_path,
                   const std::vector<Path>& protected_paths, std::string_view frame, const Json& params);

}  // namespace tovira_app_server::agent_tools::files
