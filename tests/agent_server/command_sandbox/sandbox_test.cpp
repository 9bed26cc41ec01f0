#include "agent_server/command_sandbox/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/async/runtime.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace tovira_app_server::command_sandbox;
namespace async = tovira::platform::async;
namespace process = tovira::platform::process;
namespace fs = std::filesystem;

class SandboxTest : public ::testing::Test {
 protected:
  tovira::testing::TempHome home;
  async::Runtime rt{2, 1};
  fs::path workspace, granted, outside, secret_dir, secret_file;
  std::optional<std::string> saved_home;

  void SetUp() override {
    workspace = fs::canonical(home.path()) / "ws";
    granted = fs::canonical(home.path()) / "granted";
    outside = fs::canonical(home.path()) / "outside";
    secret_dir = fs::canonical(home.path()) / "ws" / "keys";
    for (const auto& d : {workspace, granted, outside, secret_dir}) fs::create_directories(d);
    // The test's own directories lie under /tmp: give the sandbox a temporary directory of
    // its own so "outside" is really outside every writable root.
    fs::create_directories(fs::canonical(home.path()) / "tmp");
    const char* old = std::getenv("TMPDIR");
    saved_tmpdir = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", (fs::canonical(home.path()) / "tmp").c_str(), 1);
    const char* old_home = std::getenv("HOME");
    saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
    ::setenv("HOME", (fs::canonical(home.path()) / "home").c_str(), 1);
    fs::create_directories(fs::canonical(home.path()) / "home");
    secret_file = outside / "token.txt";
    std::ofstream(secret_file) << "TOPSECRET";
    std::ofstream(secret_dir / "id") << "KEYDATA";
    std::ofstream(granted / "b.txt") << "granted\n";
  }

  void TearDown() override {
    if (saved_tmpdir)
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    if (saved_home)
      ::setenv("HOME", saved_home->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  std::optional<std::string> saved_tmpdir;

  Settings settings(bool network = true) {
    Settings s;
    s.workspace = workspace.string();
    // A session grant names the one file the user allowed, not its folder.
    s.write_grants = {granted / "b.txt"};
    s.protected_paths = {secret_file, secret_dir};
    s.network = network;
    return s;
  }

  // Exit code and output of the script, sandboxed when a sandbox is given.
  std::pair<int, std::string> run(const std::string& script, const Sandbox* sb) {
    process::SpawnOptions o;
    if (sb) {
      o = sb->command(script);
    } else {
      o.program = "/bin/sh";
      o.args = {"-c", script};
    }
    o.env = process::Environment::inherit();
    o.cwd = workspace;
    o.stderr_to_stdout = true;
    auto r = rt.block_on(process::run(std::move(o)));
    EXPECT_TRUE(r.has_value());
    return {r ? r->status.code : -1, r ? r->out : ""};
  }
};

TEST_F(SandboxTest, WritesOnlyWhereAllowedAndProtectedPathsAreHidden) {
  auto sb = Sandbox::create(settings());
  ASSERT_TRUE(sb.has_value()) << sb.error();
  struct Case {
    std::string script;
    bool sandboxed_ok;
  } cases[] = {
      {"echo x > " + (workspace / "a.txt").string(), true}, {"echo x >> " + (granted / "b.txt").string(), true},
      {"echo x > " + (granted / "c.txt").string(), false},  {"echo x > \"$TMPDIR/t-$$\" && rm \"$TMPDIR/t-$$\"", true},
      {"echo x > " + (outside / "c.txt").string(), false},  {"grep -q TOPSECRET " + secret_file.string(), false},
      {"grep -rq KEYDATA " + secret_dir.string(), false},   {"echo x > " + (secret_dir / "planted").string(), false},
  };
  for (const auto& c : cases) {
    auto [code, out] = run(c.script, &*sb);
    EXPECT_EQ(code == 0, c.sandboxed_ok) << c.script << ": " << out;
    auto [plain, plain_out] = run(c.script, nullptr);
    EXPECT_EQ(plain, 0) << "unsandboxed " << c.script << ": " << plain_out;
  }
}

TEST_F(SandboxTest, NetworkOffCutsLoopbackToo) {
  tovira::testing::LoopbackHttpServer server;
  std::string port = std::to_string(server.port());
  std::string connect = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port + "'";
  auto off = Sandbox::create(settings(false));
  ASSERT_TRUE(off.has_value());
  EXPECT_NE(run(connect, &*off).first, 0);
  auto on = Sandbox::create(settings(true));
  EXPECT_EQ(run(connect, &*on).first, 0);
  EXPECT_EQ(run(connect, nullptr).first, 0);
}

// With the network off the socket directories are emptied: a runtime directory inside
// another one (as /run/user/UID inside /run/user) still lets the sandbox start.
TEST_F(SandboxTest, NetworkOffStartsWithNestedSocketDirectories) {
  fs::path display = fs::path(std::getenv("TMPDIR")) / ".X11-unix";
  fs::create_directories(display / "runtime");
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", (display / "runtime").c_str(), 1);
  auto sb = Sandbox::create(settings(false));
  ASSERT_TRUE(sb.has_value()) << sb.error();
  auto [code, out] = run("test -z \"$(ls -A " + display.string() + ")\"", &*sb);
  EXPECT_EQ(code, 0) << out;
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

// A host socket that disappears between planning and start (most live for moments) must
// not keep the command from starting, nor make it run twice; one that stays is covered.
TEST_F(SandboxTest, NetworkOffStartsWhenACoveredSocketVanishes) {
  fs::path place = fs::path(std::getenv("TMPDIR")) / "sockets";
  fs::create_directories(place / "gone");
  auto listen_at = [](const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  };
  int kept = listen_at(place / "kept.sock");
  int vanishing = listen_at(place / "gone" / "s");
  auto sb = Sandbox::create(settings(false));
  ASSERT_TRUE(sb.has_value()) << sb.error();
  ::close(vanishing);
  fs::remove_all(place / "gone");
  std::string once = (workspace / "runs").string();
  std::string connect = "python3 -c \"import socket; socket.socket(socket.AF_UNIX).connect('" +
                        (place / "kept.sock").string() + "')\" 2>/dev/null";
  auto [code, out] = run("echo run >> " + once + "; echo to-stderr >&2; " + connect + " && exit 0; exit 7", &*sb);
  EXPECT_EQ(code, 7) << out;
  EXPECT_EQ(out, "to-stderr\n");
  std::ifstream runs(once);
  std::string all((std::istreambuf_iterator<char>(runs)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "run\n");
  ::close(kept);
}

// A /tmp crowded past the search's budget (another program's thousands of files) must not
// leave the sockets in the command's own temporary directory and workspace uncovered.
TEST_F(SandboxTest, NetworkOffCoversItsOwnSocketsInACrowdedTmp) {
  char pattern[] = "/tmp/tovira-crowd-XXXXXX";
  fs::path crowd = ::mkdtemp(pattern);
  for (int d = 0; d < 25; ++d) {
    fs::create_directories(crowd / std::to_string(d));
    for (int f = 0; f < 1000; ++f) std::ofstream(crowd / std::to_string(d) / std::to_string(f));
  }
  auto listen_at = [](const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  };
  // The command's temporary directory outside /tmp, so that it is searched after /tmp were
  // the budget shared.
  char own_pattern[] = "/var/tmp/tovira-own-XXXXXX";
  fs::path own = ::mkdtemp(own_pattern);
  ::setenv("TMPDIR", own.c_str(), 1);
  fs::path in_tmp = own / "agent.sock", in_workspace = workspace / "dev.sock";
  int a = listen_at(in_tmp), b = listen_at(in_workspace);
  auto sb = Sandbox::create(settings(false));
  ASSERT_TRUE(sb.has_value()) << sb.error();
  for (const auto& s : {in_tmp, in_workspace}) {
    std::string connect = "python3 -c \"import socket; socket.socket(socket.AF_UNIX).connect('" + s.string() + "')\"";
    EXPECT_NE(run(connect, &*sb).first, 0) << s;
    EXPECT_EQ(run(connect, nullptr).first, 0) << s;
  }
  ::close(a);
  ::close(b);
  fs::remove_all(crowd);
  fs::remove_all(own);
}

TEST_F(SandboxTest, OwnProcessNamespace) {
  auto sb = Sandbox::create(settings());
  ASSERT_TRUE(sb.has_value());
  auto [code, out] = run("ls /proc | grep -c '^[0-9]'", &*sb);
  EXPECT_EQ(code, 0);
  EXPECT_LT(std::stoi(out), 10) << out;
}

// The cache the updater downloads into is no write root, even where a tool cache variable
// names it, and stays closed below the writable ~/.cache.
TEST_F(SandboxTest, TheApplicationCacheIsNeverWritable) {
  fs::path cache = fs::path(std::getenv("HOME")) / ".cache";
  fs::path app = cache / "com.tovira.desktop";
  fs::create_directories(app);
  ::setenv("GOCACHE", app.c_str(), 1);
  auto sb = Sandbox::create(settings());
  ::unsetenv("GOCACHE");
  ASSERT_TRUE(sb.has_value()) << sb.error();
  for (const auto& r : sb->write_roots()) EXPECT_FALSE(r.string().starts_with(app.string())) << r;
  EXPECT_NE(std::find(sb->write_roots().begin(), sb->write_roots().end(), cache), sb->write_roots().end());
  EXPECT_NE(run("echo x > " + (app / "update.bin").string(), &*sb).first, 0);
  EXPECT_EQ(run("echo x > " + (cache / "other").string(), &*sb).first, 0);
  EXPECT_FALSE(fs::exists(app / "update.bin"));
}

// A workspace that is no repository gets no repository from a command, and keeps no
// ".git" of the sandbox's once the sandbox and its commands are gone; a real repository's
// stays, read-only to the command.
TEST_F(SandboxTest, AWorkspaceThatIsNoRepositoryKeepsNoGitFolderAfterwards) {
  Settings s = settings();
  s.read_only_paths = {workspace / ".git"};
  {
    auto sb = Sandbox::create(s);
    ASSERT_TRUE(sb.has_value()) << sb.error();
    auto [code, out] = run("mkdir -p .git/hooks && echo x > .git/config", &*sb);
    EXPECT_NE(code, 0) << out;
    // A command still running holds the mount point after the sandbox itself is gone.
    process::SpawnOptions o = sb->command("sleep 30");
    o.env = process::Environment::inherit();
    o.cwd = workspace;
    o.stdout_mode = process::Stdio::Null;
    o.stderr_mode = process::Stdio::Null;
    auto child = process::Child::spawn(rt.make_strand(), std::move(o));
    ASSERT_TRUE(child.has_value());
    sb = std::unexpected(std::string());
    EXPECT_TRUE(fs::is_directory(workspace / ".git"));
    child->kill_and_reap();
    EXPECT_TRUE(fs::is_directory(workspace / ".git"));
  }
  EXPECT_FALSE(fs::exists(workspace / ".git"));

  fs::create_directories(workspace / ".git");
  std::ofstream(workspace / ".git" / "HEAD") << "ref: refs/heads/main\n";
  {
    auto sb = Sandbox::create(s);
    ASSERT_TRUE(sb.has_value()) << sb.error();
    EXPECT_NE(run("echo x > .git/HEAD", &*sb).first, 0);
  }
  EXPECT_TRUE(fs::exists(workspace / ".git" / "HEAD"));
}

// Sandboxes planned while another one's ".git" placeholder stands share it: the one planned
// second still starts after the first is gone, and the placeholder goes with the last. (Each
// session's commands, a resident shell among them, get a sandbox of their own, several at
// once in one workspace when a model calls them together.)
TEST_F(SandboxTest, SandboxesOfOneWorkspaceShareItsGitPlaceholder) {
  Settings s = settings();
  s.read_only_paths = {workspace / ".git"};
  std::optional<Sandbox> first(*Sandbox::create(s));
  ASSERT_TRUE(fs::is_directory(workspace / ".git"));
  std::optional<Sandbox> second(*Sandbox::create(s));
  std::optional<Sandbox> third(*Sandbox::create(s));
  first.reset();
  EXPECT_TRUE(fs::is_directory(workspace / ".git"));
  for (auto* sb : {&second, &third}) {
    auto [code, out] = run("echo started; mkdir .git/hooks", &**sb);
    EXPECT_EQ(out.substr(0, 8), "started\n") << out;
    EXPECT_NE(code, 0) << out;
    sb->reset();
  }
  EXPECT_FALSE(fs::exists(workspace / ".git"));
  // Made again for a sandbox that comes after.
  auto again = Sandbox::create(s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(run("echo started", &*again).second, "started\n");
}

TEST(SandboxWriteRoot, ResolvesTheExistingPart) {
  EXPECT_EQ(resolve_write_root("relative"), std::nullopt);
  EXPECT_EQ(resolve_write_root("/"), std::nullopt);
  auto r = resolve_write_root("/tmp/does-not-exist-yet/sub");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, fs::canonical("/tmp") / "does-not-exist-yet" / "sub");
}

}  // namespace
