#include "agent_server/command_sandbox/sandbox.hpp"

#include "agent_server/command_sandbox/mounts.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/text/text.hpp"

namespace tovira_app_server::command_sandbox {

namespace fs = std::filesystem;
namespace process = tovira::platform::process;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

std::optional<Path> home_dir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(h, ec);
  if (ec) return std::nullopt;
  return c;
}

// The namespaces of every sandboxed command. A user namespace of its own and no capability
// at all, also when the server runs as root, so nothing inside can unmount, remount or
// mount over what hides or protects; no further user namespaces, where a fresh set of
// capabilities would be had; a session of its own, so no terminal of the server is its
// controlling terminal (no TIOCSTI); and it ends with the server.
const std::vector<std::string>& base_arguments() {
  static const std::vector<std::string> args = {"--unshare-user", "--disable-userns",  "--cap-drop",    "ALL",
                                                "--new-session",  "--die-with-parent", "--unshare-pid", "--unshare-ipc",
                                                "--unshare-uts"};
  return args;
}

// Whether bubblewrap can set up its namespaces here; a success is remembered.
std::optional<std::string> probe() {
  static std::atomic<bool> works{false};
  if (works.load()) return std::nullopt;
  if (::access(kBwrap, X_OK) != 0) return text::fill(texts::kNotFound, kBwrap);
  std::vector<std::string> args = base_arguments();
  args.insert(args.end(), {"--unshare-net", "--ro-bind", "/", "/", "--proc", "/proc", "/bin/true"});
  std::vector<const char*> argv{kBwrap};
  for (const auto& s : args) argv.push_back(s.c_str());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork failed");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    char* envp[] = {nullptr};
    ::execve(kBwrap, const_cast<char* const*>(argv.data()), envp);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    works.store(true);
    return std::nullopt;
  }
  return std::string(texts::kNoNamespaces);
}

bool is_dir(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<Path> resolve_write_root(const Path& path) {
  if (!path.is_absolute()) return std::nullopt;
  Path existing = path;
  Path rest;
  std::error_code ec;
  for (;;) {
    auto c = fs::canonical(existing, ec);
    if (!ec) {
      Path out = rest.empty() ? c : c / rest;
      if (out == out.root_path()) return std::nullopt;
      return out;
    }
    if (ec != std::errc::no_such_file_or_directory) return std::nullopt;
    if (!existing.has_parent_path() || existing.parent_path() == existing) return std::nullopt;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
}

std::vector<Path> default_protected_paths(const Path& agent_home, const std::optional<Path>& database) {
  std::vector<Path> out;
  if (agent_home.is_absolute()) out.push_back(agent_home);
  if (database && database->has_parent_path() && database->parent_path().is_absolute())
    out.push_back(database->parent_path());
  for (const char* p : {"/etc/shadow", "/etc/sudoers"}) out.push_back(p);
  if (agent_home.filename() == "agent-home" && agent_home.has_parent_path()) {
    std::error_code ec;
    auto c = fs::canonical(agent_home.parent_path(), ec);
    if (!ec) out.push_back(c);
  }
  if (auto home = home_dir()) {
    for (const char* rel : {".ssh",
                            ".aws",
                            ".gnupg",
                            ".netrc",
                            ".npmrc",
                            ".pypirc",
                            ".docker/config.json",
                            ".kube/config",
                            ".config/gcloud",
                            ".config/gh/hosts.yml",
                            ".claude.json",
                            ".claude/.credentials.json",
                            ".codex/auth.json",
                            ".gemini/oauth_creds.json",
                            ".cursor/auth.json",
                            ".config/google-chrome",
                            ".config/chromium",
                            ".config/BraveSoftware",
                            ".config/microsoft-edge",
                            ".mozilla",
                            ".local/share/keyrings",
                            ".password-store",
                            ".git-credentials",
                            ".pgpass",
                            ".config/com.tovira.desktop"})
      out.push_back(*home / rel);
  }
  return out;
}

std::vector<Path> application_paths() {
  std::vector<Path> out;
  auto home = home_dir();
  for (auto [variable, fallback] : {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_CACHE_HOME", ".cache"}}) {
    if (const char* v = std::getenv(variable); v && *v && Path(v).is_absolute())
      out.push_back(Path(v) / kApplicationId);
    if (home) out.push_back(*home / fallback / kApplicationId);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<Sandbox> Sandbox::create(const Settings& settings) {
  if (auto why = probe()) return std::unexpected(text::fill(texts::kUnavailable, *why));
  Sandbox sb;
  std::set<Path> roots;
  auto add_existing = [&](const std::optional<Path>& p) {
    if (p && is_dir(*p)) roots.insert(*p);
  };
  // The temporary directory and the tool caches.
  const char* tmpdir = std::getenv("TMPDIR");
  Path temp = tmpdir && *tmpdir ? Path(tmpdir) : Path("/tmp");
  add_existing(resolve_write_root(temp));
  for (const char* var : {"GOCACHE", "GOMODCACHE"})
    if (const char* v = std::getenv(var); v && *v) add_existing(resolve_write_root(v));
  auto home = home_dir();
  if (home)
    for (const char* rel : {"go/pkg/mod", ".cache", ".npm", ".cargo/registry", ".gradle/caches", ".m2/repository"})
      add_existing(resolve_write_root(*home / rel));
  // The workspace and the grants count only as the canonical paths they name: a path
  // through a symbolic link is not widened into whatever it points at. A granted file is
  // writable itself, not the folder that holds it.
  std::vector<Path> own;
  if (!settings.workspace.empty()) own.emplace_back(settings.workspace);
  own.insert(own.end(), settings.write_grants.begin(), settings.write_grants.end());
  std::set<Path> files;
  for (const auto& p : own) {
    auto r = resolve_write_root(p);
    if (!r || *r != p.lexically_normal()) continue;
    struct stat st {};
    if (::lstat(r->c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) roots.insert(*r);
    if (S_ISREG(st.st_mode)) files.insert(*r);
  }
  // The application's own directories are never a write root, whatever names them.
  auto app = application_paths();
  std::erase_if(roots, [&](const Path& r) {
    return std::any_of(app.begin(), app.end(), [&](const Path& a) { return mounts::under(r, a); });
  });
  std::erase_if(files, [&](const Path& r) {
    return std::any_of(app.begin(), app.end(), [&](const Path& a) { return mounts::under(r, a); });
  });
  sb.write_roots_.assign(roots.begin(), roots.end());
  for (const auto& f : files)
    if (std::none_of(roots.begin(), roots.end(), [&](const Path& r) { return mounts::under(f, r); }))
      sb.write_roots_.push_back(f);

  mounts::Layout layout;
  layout.dir_roots.assign(roots.begin(), roots.end());
  layout.file_roots.assign(files.begin(), files.end());
  layout.network = settings.network;
  layout.socket_places.push_back(temp);
  if (home) layout.socket_places.push_back(*home);
  // The protected paths, in the written and the resolved form; the application's own
  // directories join them, created (private) where missing so that an empty one can be
  // hidden instead of keeping its parent, such as the cache directory, from changing.
  for (const auto& p : settings.protected_paths) {
    if (!p.is_absolute()) continue;
    layout.hidden.push_back(p);
    std::error_code ec;
    if (auto c = fs::canonical(p, ec); !ec && c != p) layout.hidden.push_back(c);
  }
  for (const auto& p : app) {
    if (is_dir(p.parent_path())) ::mkdir(p.c_str(), 0700);
    layout.hidden.push_back(p);
  }
  for (const auto& p : settings.read_only_paths)
    if (p.is_absolute()) layout.read_only.push_back(p);
  if (!settings.workspace.empty())
    for (auto& p : mounts::nested_repositories(Path(settings.workspace))) layout.read_only.push_back(std::move(p));

  auto& a = sb.args_;
  a = base_arguments();
  if (!settings.network) a.push_back("--unshare-net");
  a.insert(a.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  std::vector<mounts::HeldPlaceholder> held;
  auto planned = mounts::arguments(layout, &sb.sockets_, &held);
  sb.placeholders_ = std::make_shared<std::vector<mounts::HeldPlaceholder>>(std::move(held));
  a.insert(a.end(), planned.begin(), planned.end());
  return sb;
}

namespace {

// Host sockets come and go between planning and start (a program's socket in /tmp lives
// for milliseconds): bubblewrap refuses to start when a path it covers is gone. The
// launcher covers the sockets that exist at each start and starts again, with the vanished
// ones left out, when bubblewrap's own setup failed (it reports no exit code then) because
// a covered socket disappeared; the command itself never ran, so nothing runs twice.
// bubblewrap's own messages go to a file read only when it did not start; the command gets
// the real standard error back as its first step.
constexpr const char* kLauncher = R"(nf=$1 ns=$2; shift 2
fixed=("${@:1:nf}"); sockets=("${@:nf+1:ns}"); shift $((nf + ns))
for attempt in 1 2 3 4 5; do
  covered=(); covers=()
  for s in "${sockets[@]}"; do
    if [[ -S $s ]]; then covered+=("$s"); covers+=(--ro-bind /dev/null "$s"); fi
  done
  st=$(mktemp) && er=$(mktemp) || exit 125
  exec 5>"$st" 6<"$st" 7>"$er" 8<"$er"; rm -f "$st" "$er"
  "$0" "${fixed[@]}" "${covers[@]}" --json-status-fd 5 -- "$@" 4>&2 2>&7 6<&- 8<&-
  rc=$?
  status=$(cat <&6); exec 5>&- 6<&-
  if [[ $status == *'"exit-code"'* ]]; then exec 7>&- 8<&-; exit $rc; fi
  gone=0
  for s in "${covered[@]}"; do [[ -S $s ]] || gone=1; done
  if ((!gone || attempt == 5)); then cat <&8 >&2; exit $rc; fi
  exec 7>&- 8<&-
done)";
constexpr const char* kRestoreStderr = "exec 2>&4 4>&- 5>&- 7>&-\n";

}  // namespace

process::SpawnOptions Sandbox::command(std::string script) const {
  process::SpawnOptions o;
  o.keep_alive = placeholders_;
  if (sockets_.empty()) {
    o.program = kBwrap;
    o.args = args_;
    o.args.insert(o.args.end(), {"--", "/bin/sh", "-c", std::move(script)});
    return o;
  }
  o.program = "/bin/bash";
  o.args = {"-c", kLauncher, kBwrap, std::to_string(args_.size()), std::to_string(sockets_.size())};
  o.args.insert(o.args.end(), args_.begin(), args_.end());
  for (const auto& s : sockets_) o.args.push_back(s.string());
  o.args.insert(o.args.end(), {"/bin/sh", "-c", kRestoreStderr + std::move(script)});
  return o;
}

}  // namespace tovira_app_server::command_sandbox
