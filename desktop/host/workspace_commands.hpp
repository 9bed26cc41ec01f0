// The desktop commands over a session's workspace and the user's own files: opening or
// revealing a workspace file, the memory editor's import of a picked file, and the git
// review panel. The blocking parts are plain functions so they can run on the pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/host/host.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::workspace_commands {

// The file or directory `path` names in the session's workspace and whether the default
// application may open it; the runtime's message when the session, workspace or path is
// refused.
tovira::platform::Result<std::pair<Path, bool>> open_target(const tovira_app_server::runtime::Runtime& runtime,
                                                            std::string_view session_id, std::string_view path);

// Opens an openable target (unless `reveal`) or shows it in the file manager; the report
// object {ok, action, detail}.
tovira::platform::Result<Json> open_or_reveal(const Path& target, bool openable, bool reveal);

// The memory import of what the file dialog answered: null when cancelled, the fixed text
// when the choice is not a local path, else the runtime's import answer.
tovira::platform::Result<Json> import_choice(const tovira_app_server::runtime::Runtime& runtime,
                                             const std::optional<std::string>& path,
                                             const std::optional<std::string>& dialog_error);

// The command bodies; each has passed the window check.
void workspace_open(DesktopHost& host, std::string session_id, std::string path, bool reveal,
                    shell::Responder responder);
void memory_import(DesktopHost& host, shell::Responder responder);
void workspace_git(DesktopHost& host, std::string session_id, Json request, shell::Responder responder);

}  // namespace tovira_desktop::workspace_commands
