// Places that run code later: what a shell, the graphical session, the user's service
// manager, git, the desktop or a language runtime reads and acts on, the application's own
// configuration and credentials, and the key stores. A write that lands in one is shown to
// the user under every policy but "bypass", whichever tool makes it. A place is found by
// what it is, not by the name it is reached through: every entry is resolved as the program
// that reads it resolves it (so a start-up file kept elsewhere and linked in is its real
// file), and a folder laid out as a git directory is one whatever its name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/workspace/workspace.hpp"

namespace tovira_app_server::agent_tools {

// A write that changes what runs later.
struct LaterPlace {
  Path target;  // the file the write makes or replaces, in absolute form
  Path place;   // what it belongs to: the start-up file or folder, the git directory, ...
};

// `target` is absolute; `content` is what the write puts there when the tool knows it before
// it asks (a git configuration is told by what it holds). Looks at the file system: run it
// where file work runs.
std::optional<LaterPlace> runs_code_later(const Path& target, std::string_view content = {});
// The same for a path as a tool gives it inside `workspace`; a path the writers refuse is none.
std::optional<LaterPlace> runs_code_later_in(const Workspace& workspace, std::string_view path,
                                             std::string_view content = {});
// The approval question's detail for such a write: the file, and what it belongs to when
// that is another place.
std::string later_detail(const LaterPlace& later);

// The concrete places of the home directory's entries that a command sandbox keeps
// read-only, whether they exist or not, with the ".git" of the workspace.
std::vector<Path> sensitive_write_locations(const std::optional<Path>& workspace);

}  // namespace tovira_app_server::agent_tools
