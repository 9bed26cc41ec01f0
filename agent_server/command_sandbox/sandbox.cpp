#include "agent_server/command_sandbox/sandbox.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

namespace tovira_app_server::command_sandbox {

namespace fs = std::filesystem;
namespace process = tovira::platform::process;

namespace {

std::optional<Path> home_dir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(h, ec);
  if (ec) return std::nullopt;
  return c;
}

// Whether bubblewrap can set up its namespaces here; a success is remembered.
std::optional<std::string> probe() {
  static std::atomic<bool> works{false};
  if (works.load()) return std::nullopt;
  if (::access(kBwrap, X_OK) != 0) return std::string("未找到 ") + kBwrap;
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork failed");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    const char* argv[] = {kBwrap,          "--ro-bind",         "/",         "/",    "--unshare-pid",
                          "--unshare-net", "--die-with-parent", "/bin/true", nullptr};
    char* envp[] = {nullptr};
    ::execve(kBwrap, const_cast<char* const*>(argv), envp);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    works.store(true);
    return std::nullopt;
  }
  return std::string("无法创建命名空间");
}

bool path_exists(const Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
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

std::expected<Sandbox, std::string> Sandbox::create(const Settings& settings) {
  if (auto why = probe()) return std::unexpected(std::string(texts::kUnavailable) + *why);
  Sandbox sb;
  std::set<Path> roots;
  auto add_existing = [&](const std::optional<Path>& p) {
    if (p && is_dir(*p)) roots.insert(*p);
  };
  // The temporary directory and the tool caches.
  const char* tmpdir = std::getenv("TMPDIR");
  add_existing(resolve_write_root(tmpdir && *tmpdir ? Path(tmpdir) : Path("/tmp")));
  for (const char* var : {"GOCACHE", "GOMODCACHE"})
    if (const char* v = std::getenv(var); v && *v) add_existing(resolve_write_root(v));
  if (auto home = home_dir())
    for (const char* rel : {"go/pkg/mod", ".cache", ".npm", ".cargo/registry", ".gradle/caches", ".m2/repository"})
      add_existing(resolve_write_root(*home / rel));
  // The workspace and the grants count only as the canonical directories they name: a path
  // through a symbolic link is not widened into whatever it points at.
  std::vector<Path> own;
  if (!settings.workspace.empty()) own.emplace_back(settings.workspace);
  own.insert(own.end(), settings.write_grants.begin(), settings.write_grants.end());
  for (const auto& p : own) {
    auto r = resolve_write_root(p);
    if (r && *r == p.lexically_normal()) add_existing(r);
  }
  sb.write_roots_.assign(roots.begin(), roots.end());

  auto& a = sb.args_;
  a = {"--die-with-parent", "--unshare-pid", "--unshare-ipc", "--unshare-uts"};
  if (!settings.network) a.push_back("--unshare-net");
  a.insert(a.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  for (const auto& r : sb.write_roots_) a.insert(a.end(), {"--bind", r.string(), r.string()});
  // Hidden last, so a protected path inside a writable root stays hidden. Both the written
  // and the resolved form are covered.
  std::set<Path> hidden;
  for (const auto& p : settings.protected_paths) {
    if (!p.is_absolute()) continue;
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (!ec) hidden.insert(c);
  }
  std::vector<Path> hidden_dirs;
  for (const auto& p : hidden) {
    if (!path_exists(p)) continue;
    // Inside a directory already hidden there is nothing left to hide (and no place to
    // mount over).
    bool covered = std::any_of(hidden_dirs.begin(), hidden_dirs.end(), [&](const Path& d) {
      auto rel = p.lexically_relative(d);
      return !rel.empty() && *rel.begin() != "..";
    });
    if (covered) continue;
    if (is_dir(p)) hidden_dirs.push_back(p);
    if (is_dir(p))
      a.insert(a.end(), {"--tmpfs", p.string(), "--remount-ro", p.string()});
    else
      a.insert(a.end(), {"--ro-bind", "/dev/null", p.string()});
  }
  return sb;
}

process::SpawnOptions Sandbox::command(std::string script) const {
  process::SpawnOptions o;
  o.program = kBwrap;
  o.args = args_;
  o.args.insert(o.args.end(), {"--", "/bin/sh", "-c", std::move(script)});
  return o;
}

}  // namespace tovira_app_server::command_sandbox
