// The command sandbox on Linux: bubblewrap around the shell. The system is read-only, the
// workspace, the session's granted files, the temporary directory and the tool caches are
// writable, the protected paths are hidden and the always-ask paths read-only, whether they
// exist yet or not. The command runs in a user namespace of its own with no capabilities,
// even when the server runs as root, may not create further user namespaces, has no
// controlling terminal, gets a PID namespace of its own (everything in it dies with it and
// with the server) and, when asked, no network and no socket of the host. Where bubblewrap
// cannot start, building a Sandbox fails: a command is never run unconfined while reported
// as sandboxed.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "agent_server/command_sandbox/texts.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::command_sandbox {

using Path = std::filesystem::path;

inline constexpr const char* kBwrap = "/usr/bin/bwrap";
inline constexpr const char* kApplicationId = "com.tovira.desktop";

struct Settings {
  std::string workspace;              // empty when the session has none
  std::vector<Path> protected_paths;  // hidden: neither readable nor writable
  std::vector<Path> read_only_paths;  // visible but never writable (start-up files, .git)
  std::vector<Path> write_grants;     // granted files (and directories) outside the workspace
  // false cuts the command off every network, loopback included, and from the host's UNIX
  // sockets (session bus, display, agents)
  bool network = true;
};

namespace mounts {
struct Placeholder;
using HeldPlaceholder = std::shared_ptr<const Placeholder>;
}  // namespace mounts

class Sandbox {
 public:
  static tovira::platform::Result<Sandbox> create(const Settings& settings);
  // bwrap with the sandbox's mounts around "/bin/sh -c script", in its own process group.
  tovira::platform::process::SpawnOptions command(std::string script) const;
  const std::vector<Path>& write_roots() const { return write_roots_; }
  const std::vector<std::string>& arguments() const { return args_; }

 private:
  std::vector<Path> write_roots_;
  std::vector<std::string> args_;
  std::vector<Path> sockets_;  // host sockets covered at each start, while they exist
  // The mount points on the host this sandbox needs, held while the sandbox or a command
  // started in it is alive.
  std::shared_ptr<std::vector<mounts::HeldPlaceholder>> placeholders_;
};

// The form in which a path can serve as a write root: its existing part resolved, the rest
// appended; none for relative paths and for the root itself.
std::optional<Path> resolve_write_root(const Path& path);

// The credential locations of this user that commands must not read, for a session whose
// workspace module has not supplied its own list.
std::vector<Path> default_protected_paths(const Path& agent_home, const std::optional<Path>& database);

// The application's own directories that no command may touch: its desktop preferences and
// the cache the updater downloads into (under XDG_CONFIG_HOME / XDG_CACHE_HOME when set).
std::vector<Path> application_paths();

}  // namespace tovira_app_server::command_sandbox
