// The mount plan of the command sandbox: which host paths the command sees writable, which
// read-only and which not at all, written as bubblewrap arguments.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovira_app_server::command_sandbox::mounts {

using Path = std::filesystem::path;

struct Layout {
  std::vector<Path> dir_roots;      // canonical directories, writable
  std::vector<Path> file_roots;     // canonical regular files, writable
  std::vector<Path> hidden;         // neither readable nor writable, whether they exist or not
  std::vector<Path> read_only;      // readable, never writable, whether they exist or not
  std::vector<Path> socket_places;  // besides the usual ones, where host sockets are looked for
  bool network = true;
};

// A directory made on the host only to serve as a mount point. Every sandbox of the process
// that needs one at the same place holds the same one: it is removed once the last of them
// and of their commands is gone, while it is still the directory made and still empty. Held
// apart, one sandbox's removal would pull the mount point from under another planned in the
// meantime, which then could not start.
struct Placeholder {
  Path path;
  dev_t dev = 0;
  ino_t ino = 0;
};
using HeldPlaceholder = std::shared_ptr<const Placeholder>;

// The bubblewrap arguments after the namespace options and "--ro-bind / /".
// With `sockets` given, the host sockets to cover are handed back instead of written as
// mounts: they come and go, so they are covered by the launcher at each start. The mount
// points the arguments name are added to `held`, which keeps them while the caller holds it.
std::vector<std::string> arguments(const Layout& layout, std::vector<Path>* sockets = nullptr,
                                   std::vector<HeldPlaceholder>* held = nullptr);

// The ".git" entries of repositories nested in the workspace, a few levels down (within a
// budget of entries): their internals stay read-only like the workspace's own.
std::vector<Path> nested_repositories(const Path& workspace);

// Whether `path` is `base` or lies below it, component by component.
bool under(const Path& path, const Path& base);

}  // namespace tovira_app_server::command_sandbox::mounts
