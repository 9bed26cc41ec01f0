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
#include "platform/result/result.hpp"

namespace tovira_app_server::agent_tools::files {

bool valid_media(std::string_view extension, std::string_view bytes);
tovira::platform::Result<std::string> bounded(OpenFile file, std::size_t max_bytes, const char* too_large);

tovira::platform::Result<Json> browse(const Workspace& w, std::string_view path, std::string_view query);
tovira::platform::Result<Json> preview(const Workspace& w, std::string_view path,
                                       const std::optional<std::string>& version);
tovira::platform::Result<Json> media(const Workspace& w, std::string_view path);

// The page's requests over a session's workspace: the session, and the path the request
// names (none when the page gave none, refused once the workspace is known to be usable).
struct PageRequest {
  std::string_view session_id;
  std::optional<std::string_view> path;
};
tovira::platform::Result<Json> browse(const Path& agent_home, const std::optional<Path>& database_path,
                                      const PageRequest& request, std::string_view query);
tovira::platform::Result<Json> preview(const Path& agent_home, const std::optional<Path>& database_path,
                                       const PageRequest& request, const std::optional<std::string>& version);
tovira::platform::Result<Json> media(const Path& agent_home, const std::optional<Path>& database_path,
                                     const PageRequest& request);
// Which of `paths` (the page's list, at most its first 128 entries) the session's outputs
// still hold; a list that is not an array is refused.
tovira::platform::Result<Json> existing_outputs(const Path& agent_home, const std::optional<Path>& database_path,
                                                const std::vector<Path>& protected_paths, std::string_view session_id,
                                                const Json* paths);

}  // namespace tovira_app_server::agent_tools::files
