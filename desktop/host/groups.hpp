// Session groups and projects, kept by the desktop in session-groups.json: the operations
// on its content in memory, the desktop_groups command, the start of a session inside a
// project and the follow-up of forks and deletions. Every read-change-write of the file
// holds the host's groups lock.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/host.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::groups {

inline constexpr const char* kScheduled = "__scheduled__";

void normalize(Json& content);
tovira::platform::Result<std::string> required_string(const Json& request, std::string_view name, std::size_t limit);
std::string fresh_id(std::string_view prefix);
// One action of the page; `sessions` holds {id, workdir} objects when a workspace is adopted.
tovira::platform::Result<void> apply(Json& content, const Json& request, const std::vector<Json>& sessions);
std::optional<std::string> adopt_workspace(const Json& content, const Json& request);
tovira::platform::Result<std::string> project_workspace(const Json& content, std::string_view project_id,
                                                        const Json& requested, const Path& default_directory);

// The command body (window check done by the caller).
tovira::platform::Result<Json> desktop_groups(DesktopHost& host, const std::optional<Json>& request);
// Blocking: which of a project form's folders are no folder on this computer (missing, or
// something else), so the form can say so before a session in the project creates one. At most
// a project's 30 folders and a typed one are looked at; a non-text entry is left out.
tovira::platform::Result<Json> missing_folders(const Json& paths);
// Blocking: a "session/start" inside a project, recorded in the project or undone.
tovira::platform::Result<Json> start_project_session(DesktopHost& host, Json params);
// Blocking: a fork joins its source's group; deleted sessions leave theirs.
// What the groups follow: a fork joins its source's group, deleted sessions leave theirs.
enum class Change { Fork, Delete };
tovira::platform::Result<void> update_session_groups(DesktopHost& host, Change change, std::string_view session_id,
                                                     const Json& result);

}  // namespace tovira_desktop::groups
