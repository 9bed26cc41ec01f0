// A session's workspace as the page and the change log reach it: the session's folder,
// the media types the page can play, and what opening a file there would start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_server/workspace/workspace.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::agent_tools::files {

tovira::platform::Result<std::string> session_workdir(const Path& agent_home, std::string_view session_id);
tovira::platform::Result<std::optional<Workspace>> session_workspace(const Path& agent_home,
                                                                     const std::optional<Path>& database_path,
                                                                     std::string_view session_id);
std::string extension(const Path& path);
std::optional<std::string> media_mime(std::string_view extension);
// (absolute path, openable with the system's default application).
tovira::platform::Result<std::pair<Path, bool>> open_target(const Workspace& w, std::string_view path);

}  // namespace tovira_app_server::agent_tools::files
