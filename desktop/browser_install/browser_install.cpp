// Browser lookup and start for the extension installation help.
#include "desktop/browser_install/browser_install.hpp"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "desktop/browser_install/texts.hpp"
#include "platform/fs/fs.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::browser_install {

using tovira::platform::Result;

namespace {

// The commands stand in order of preference. The Flatpak id doubles as the file name looked for in
// the export directories.
struct Search {
  std::string_view id;
  std::vector<std::string_view> commands;
  std::string_view flatpak;
};

// Ids must match those in browsers(). A browser listed there without a row here, such as "arc", is
// known but never found, so opening it gives kNotFound and not kUnsupported.
const std::vector<Search>& searches() {
  static const std::vector<Search> table = {
      {"edge", {"microsoft-edge-stable", "microsoft-edge"}, "com.microsoft.Edge"},
      {"chrome", {"google-chrome-stable", "google-chrome"}, "com.google.Chrome"},
      {"brave", {"brave-browser", "brave"}, "com.brave.Browser"},
      {"chromium", {"chromium", "chromium-browser"}, "org.chromium.Chromium"},
  };
  return table;
}

// Directories carry execute bits too, hence the regular-file test. Any one of the three execute
// bits is enough.
bool executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;  // follows links
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

const std::vector<Browser>& browsers() {
  static const std::vector<Browser> table = {
      {"edge", "Microsoft Edge", "edge://extensions"}, {"chrome", "Chrome", "chrome://extensions"},
      {"brave", "Brave", "brave://extensions"},        {"arc", "Arc", "chrome://extensions"},
      {"chromium", "Chromium", "chrome://extensions"},
  };
  return table;
}

// Builds fixed candidate paths and returns the first that is an executable file; PATH is not
// consulted. The directory is the outer loop, so for "chrome" both names are tried in /usr/bin
// before either is tried in /usr/local/bin. System and snap locations come before Flatpak exports.
std::optional<std::filesystem::path> executable(std::string_view id, const std::optional<std::filesystem::path>& home) {
  for (const auto& s : searches()) {
    if (s.id != id) continue;
    std::vector<std::filesystem::path> candidates;
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/snap/bin"})
      for (auto command : s.commands) candidates.push_back(std::filesystem::path(dir) / command);
    candidates.push_back(std::filesystem::path("/var/lib/flatpak/exports/bin") / s.flatpak);
    // An empty home would make this a relative path, resolved against the working directory.
    if (home && !home->empty()) candidates.push_back(*home / ".local/share/flatpak/exports/bin" / s.flatpak);
    for (const auto& c : candidates)
      if (executable_file(c)) return c;
  }
  return std::nullopt;
}

// Looks each browser up on disk at every call, so the result follows installs and removals.
// isDefault and fromStore are fixed at false.
tovira::platform::json::Json installed(const std::optional<std::filesystem::path>& home) {
  auto out = tovira::platform::json::Json::array();
  for (const auto& b : browsers()) {
    if (!executable(b.id, home)) continue;
    tovira::platform::json::Json entry = tovira::platform::json::Json::object();
    entry["id"] = b.id;
    entry["name"] = b.name;
    entry["isDefault"] = false;
    entry["fromStore"] = false;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<void> open_extensions(std::string_view id, const std::optional<std::filesystem::path>& home) {
  // Points into the static table, so it stays valid for the whole call.
  const Browser* row = nullptr;
  for (const auto& b : browsers())
    if (b.id == id) row = &b;
  if (!row) return std::unexpected(std::string(texts::kUnsupported));
  auto path = executable(id, home);
  if (!path) return std::unexpected(std::string(texts::kNotFound));

  // The browser is the user's own program: it gets the desktop's environment, but never
  // the application's own keys.
  auto env = tovira::platform::process::Environment::inherit();
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env.entries()) env_strings.push_back(k + "=" + v);
  // Pointers are taken only after env_strings is complete, since growing that vector could move
  // the strings. Neither it nor the strings may change before posix_spawn returns.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = path->string();
  // A string_view need not end in a null character, and argv needs writable, terminated strings,
  // so the page address is copied.
  std::string page(row->extensions_page);
  char* argv[] = {program.data(), page.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so a stop shortcut or the application's exit leaves it alone.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so rc is what the failure text
  // is made from.
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(tovira::platform::text::fill(texts::kStartFailed, tovira::platform::fs::os_error(rc)));
  // Reaped when it ends, whenever that is.
  std::thread([pid] {
    int status = 0;
    // A wait interrupted by a signal is repeated; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tovira_desktop::browser_install
