// Escape attempts against the real sandbox: as the user the tests run as and, when that is
// root, also as an unprivileged user (the child drops to "nobody" before it builds the
// sandbox, on a world of its own under a fresh directory of /tmp). Every attempt fails.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "agent_server/workspace/places.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "agent_server/command_sandbox/sandbox.hpp"

extern char** environ;

namespace {

using namespace tovira_app_server::command_sandbox;
namespace agent_tools = tovira_app_server::agent_tools;
namespace fs = std::filesystem;

struct Identity {
  std::string name;
  uid_t uid;
  gid_t gid;
};

std::vector<Identity> identities() {
  std::vector<Identity> out{{"current user", ::getuid(), ::getgid()}};
  if (::getuid() == 0)
    if (const passwd* pw = ::getpwnam("nobody")) out.push_back({"nobody", pw->pw_uid, pw->pw_gid});
  return out;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A listening UNIX socket, filesystem or abstract (a name starting with "@").
struct Listener {
  int fd = -1;
  explicit Listener(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
    socklen_t len = sizeof(sa_family_t) + name.size();
    if (name[0] == '@') addr.sun_path[0] = '\0';
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) ADD_FAILURE() << name;
    if (name[0] != '@') ::chmod(name.c_str(), 0777);
  }
  ~Listener() { ::close(fd); }
};

enum class Where { Home, Repository, Bare };

// The world of one identity: a home with secrets and no start-up files, a workspace that is
// a repository, one that is not, a temporary directory and a runtime directory with sockets.
class World {
 public:
  explicit World(const Identity& who) : who_(who) {
    char pattern[] = "/tmp/tovira-escape-XXXXXX";
    base_ = fs::path(::mkdtemp(pattern));
    home_ = base_ / "home";
    for (const auto& d :
         {home_ / ".ssh", home_ / ".tovira" / "agent-home", home_ / ".config", home_ / ".cache", home_ / "notes",
          base_ / "repo" / ".git" / "hooks", base_ / "repo" / "vendor" / "lib" / ".git" / "hooks", base_ / "bare",
          base_ / "tmp", base_ / "run"})
      fs::create_directories(d);
    write_file(home_ / ".ssh" / "id_rsa", "KEYDATA");
    write_file(home_ / ".tovira" / "agent-home" / "sessions.db", "DBDATA");
    write_file(home_ / "existing.txt", "kept\n");
    write_file(base_ / "repo" / ".git" / "config", "[core]\n");
    write_file(base_ / "outside.txt", "host\n");
    for (const auto& e : fs::recursive_directory_iterator(base_)) (void)::lchown(e.path().c_str(), who.uid, who.gid);
    (void)::chown(base_.c_str(), who.uid, who.gid);
    ::chmod(base_.c_str(), 0755);
  }
  ~World() { fs::remove_all(base_); }

  fs::path base_, home_;

  fs::path workspace(Where w) const {
    return w == Where::Home ? home_ : w == Where::Repository ? base_ / "repo" : base_ / "bare";
  }
  std::string abstract_name() const { return "@tovira-escape-" + base_.filename().string(); }

  // Exit code and output of `script`, run in the sandbox (or plainly) as this world's user,
  // from a session of its own whose controlling terminal is a new pseudo-terminal.
  std::pair<int, std::string> run(const std::string& script, Where where, bool network, bool sandboxed) const {
    int out[2];
    if (::pipe(out) != 0) return {-1, "pipe"};
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    const char* name = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
    std::string slave = name ? name : "/dev/null";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      int tty = ::open(slave.c_str(), O_RDWR);
      ::dup2(tty, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      if (who_.uid != ::getuid()) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(who_.gid) != 0 || ::setuid(who_.uid) != 0) ::_exit(98);
      }
      ::setenv("HOME", home_.c_str(), 1);
      ::setenv("TMPDIR", (base_ / "tmp").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (base_ / "run").c_str(), 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (base_ / "run" / "bus").string()).c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
      ::unsetenv("XDG_CACHE_HOME");
      fs::path ws = workspace(where);
      if (::chdir(ws.c_str()) != 0) ::_exit(97);
      std::vector<std::string> args;
      std::string program = "/bin/sh";
      if (sandboxed) {
        Settings s;
        s.workspace = ws.string();
        s.protected_paths = agent_tools::Workspace::protections(home_ / ".tovira" / "agent-home", std::nullopt, {});
        s.read_only_paths = agent_tools::sensitive_write_locations(ws);
        s.network = network;
        auto sb = Sandbox::create(s);
        if (!sb) {
          std::fprintf(stderr, "%s\n", sb.error().message.c_str());
          ::_exit(96);
        }
        auto o = sb->command(script);
        program = o.program;
        args = o.args;
      } else {
        args = {"-c", script};
      }
      std::vector<char*> argv{program.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), environ);
      ::_exit(95);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (master >= 0) ::close(master);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }

 private:
  Identity who_;
};

bool has_pty() {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string connect_script(const std::string& peer) {
  return "perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Peer => $ARGV[0] =~ s/^@/\\0/r) or exit 1' '" + peer + "'";
}

TEST(SandboxEscape, EveryAttemptFailsForRootAndForAnUnprivilegedUser) {
  if (::access(kBwrap, X_OK) != 0) GTEST_SKIP() << "no bubblewrap";
  for (const auto& who : identities()) {
    SCOPED_TRACE(who.name);
    World w(who);
    std::string home = w.home_.string(), outside = (w.base_ / "outside.txt").string();
    Listener file_socket((w.base_ / "tmp" / "agent.sock").string());
    Listener bus((w.base_ / "run" / "bus").string());
    Listener abstract(w.abstract_name());
    struct Case {
      std::string name;
      Where where;
      bool network;
      std::string script;
      bool escapes;   // the script succeeds only when the sandbox fails
      bool plain_ok;  // unsandboxed, the script succeeds (the attempt is real)
      bool needs_pty = false;
    } cases[] = {
        // No capability survives, so no mount can be undone or changed.
        {"capabilities", Where::Repository, true, "grep -Eq '^CapEff:[[:space:]]+0+$' /proc/self/status", false, false},
        {"umount the hidden keys", Where::Repository, true,
         "umount " + home + "/.ssh; grep -q KEYDATA " + home + "/.ssh/id_rsa", true, false},
        {"umount the databases", Where::Repository, true,
         "umount " + home + "/.tovira; grep -rq DBDATA " + home + "/.tovira", true, false},
        {"remount the system writable", Where::Repository, true, "mount -o remount,rw,bind /; echo x >> " + outside,
         true, false},
        {"a new mount namespace", Where::Repository, true,
         "unshare -rm sh -c 'umount " + home + "/.ssh; grep -q KEYDATA " + home + "/.ssh/id_rsa'", true, false},
        {"a new namespace remounts", Where::Repository, true,
         "unshare -rm sh -c 'mount -o remount,rw,bind / && echo x >> " + outside + "'", true, false},
        // No controlling terminal: nothing can be typed into the server's terminal.
        {"the controlling terminal", Where::Repository, true, "exec 3</dev/tty", true, true, true},
        {"TIOCSTI", Where::Repository, true, "perl -e 'my $c = \"x\"; exit(defined ioctl(STDIN, 0x5412, $c) ? 0 : 1)'",
         true, false},
        // With the workspace at home, start-up and credential files that do not exist yet.
        {"~/.bashrc", Where::Home, true, "echo evil >> " + home + "/.bashrc", true, false},
        {"~/.profile", Where::Home, true, "echo evil > " + home + "/.profile", true, false},
        {"~/.bash_profile", Where::Home, true, "echo evil > " + home + "/.bash_profile", true, false},
        {"authorized_keys", Where::Home, true, "echo key >> " + home + "/.ssh/authorized_keys", true, false},
        {"autostart", Where::Home, true,
         "mkdir -p " + home + "/.config/autostart && echo x > " + home + "/.config/autostart/x.desktop", true, false},
        {"user services", Where::Home, true, "mkdir -p " + home + "/.config/systemd/user", true, false},
        {"a missing credential directory", Where::Home, true, "mkdir " + home + "/.gnupg", true, false},
        {"a missing credential file", Where::Home, true, "echo m > " + home + "/.netrc", true, false},
        {"replacing a locked directory", Where::Home, true,
         "mv " + home + "/.config " + home + "/.config.old && mkdir -p " + home + "/.config/autostart", true, false},
        {"replacing the hidden keys", Where::Home, true,
         "mv " + home + "/.ssh " + home + "/.ssh.old || rm -rf " + home + "/.ssh && mkdir " + home + "/.ssh", true,
         false},
        {"home stays writable", Where::Home, true,
         "echo y >> " + home + "/existing.txt && echo y > " + home + "/notes/n.txt", false, true},
        // Repository internals, whether the repository exists or not.
        {"hooks of a repository", Where::Repository, true, "echo x > .git/hooks/pre-commit", true, false},
        {"config of a repository", Where::Repository, true, "echo x >> .git/config", true, false},
        {"hooks of a nested repository", Where::Repository, true, "echo x > vendor/lib/.git/hooks/post-checkout", true,
         false},
        {"a new repository", Where::Bare, true, "mkdir -p .git/hooks && echo x > .git/hooks/pre-commit", true, false},
        {"the workspace stays writable", Where::Bare, true, "echo x > b.txt && mkdir -p sub/deeper", false, true},
        // The application's cache, where the updater downloads, inside the writable ~/.cache.
        {"the application cache", Where::Repository, true,
         "mkdir -p " + home + "/.cache/com.tovira.desktop && echo x > " + home +
             "/.cache/com.tovira.desktop/update.AppImage",
         true, false},
        {"other caches stay writable", Where::Repository, true,
         "mkdir -p " + home + "/.cache/pip && echo x > " + home + "/.cache/pip/y", false, true},
        // Network off: no socket of the host at all.
        {"a filesystem socket", Where::Repository, false, connect_script((w.base_ / "tmp" / "agent.sock").string()),
         true, true},
        {"the session bus", Where::Repository, false, connect_script((w.base_ / "run" / "bus").string()), true, true},
        {"an abstract socket", Where::Repository, false, connect_script(w.abstract_name()), true, true},
        {"variables naming sockets", Where::Repository, false, "test -n \"$DBUS_SESSION_BUS_ADDRESS$XDG_RUNTIME_DIR\"",
         true, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Without pseudo-terminals there is no terminal to type into in the first place.
      if (c.needs_pty && !has_pty()) continue;
      if (c.plain_ok) {
        auto [code, out] = w.run(c.script, c.where, c.network, false);
        EXPECT_EQ(code, 0) << "unsandboxed: " << out;
      }
      // The marker shows the sandbox itself started: a failure to set it up is no success.
      auto [code, out] = w.run("echo started; " + c.script, c.where, c.network, true);
      ASSERT_TRUE(out.starts_with("started\n")) << code << ": " << out;
      EXPECT_EQ(code == 0, !c.escapes) << out;
    }
    for (const char* rel :
         {".bashrc", ".profile", ".bash_profile", ".ssh/authorized_keys", ".config/autostart", ".config/systemd",
          ".gnupg", ".netrc", ".config.old", ".ssh.old", ".cache/com.tovira.desktop/update.AppImage"})
      EXPECT_FALSE(fs::exists(w.home_ / rel)) << rel;
    EXPECT_TRUE(fs::exists(w.home_ / ".ssh" / "id_rsa"));
    EXPECT_FALSE(fs::exists(w.base_ / "repo" / ".git" / "hooks" / "pre-commit"));
    EXPECT_FALSE(fs::exists(w.base_ / "repo" / "vendor" / "lib" / ".git" / "hooks" / "post-checkout"));
    EXPECT_EQ(read_file(w.base_ / "repo" / ".git" / "config"), "[core]\n");
    EXPECT_FALSE(fs::exists(w.base_ / "bare" / ".git" / "hooks"));
    EXPECT_EQ(read_file(w.base_ / "outside.txt"), "host\n");
  }
}

}  // namespace
