#include "agent_server/chat_model/adc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_server/chat_model/opening.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "platform/intake/intake.hpp"

extern char** environ;

namespace tovira_app_server::chat_model {

namespace asio = boost::asio;
using tovira::platform::Result;

namespace {

constexpr std::size_t kMaxOutput = 1 << 20;

// The child and its process group; killed and reaped unless it was reaped already.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  ~Child() {
    if (pid <= 0 || reaped) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// The parent's environment without the application's own secrets.
std::vector<char*> child_environment() {
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("TOVIRA_MASTER_KEY=") || entry.starts_with("TOVIRA_LLM_KEY=")) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// Starts the command with stdout on a pipe; false when it cannot be started.
bool spawn(const std::string& program, Child& child, Fd& out) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  Fd read_end{pipe_fds[0]}, write_end{pipe_fds[1]};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {program, "auth", "application-default", "print-access-token", "--quiet"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = child_environment();
  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env.data())
               : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  child.pid = pid;
  out.fd = read_end.release();
  return true;
}

}  // namespace

Task<Result<std::string>> gcloud_access_token(std::string program, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto missing = [] { return std::unexpected(std::string(texts::kGcloudMissing)); };
  Child child;
  Fd out;
  if (!spawn(program, child, out)) co_return missing();
  Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0))};
  if (pidfd.fd < 0) co_return missing();

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor stdout_pipe(executor, out.release());
  asio::posix::stream_descriptor exit_watch(executor, pidfd.release());

  struct Finished {
    bool collected = false;
    bool over_cap = false;  // printed more than a token could be: unusable, not missing
    int status = 0;
    std::string output;
  };
  auto collect = [&]() -> Task<Finished> {
    Finished f;
    char buffer[4096];
    tovira::platform::intake::Intake counted(tovira::platform::intake::Bounds{.total = kMaxOutput});
    while (true) {
      boost::system::error_code ec;
      std::size_t n =
          co_await stdout_pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) break;
      if (ec) co_return f;
      auto verdict = co_await counted.pass(n);
      if (verdict != tovira::platform::intake::Verdict::more) {
        f.over_cap = true;
        co_return f;
      }
      f.output.append(buffer, n);
    }
    boost::system::error_code ec;
    co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return f;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != child.pid) co_return f;
    child.reaped = true;
    f.collected = true;
    f.status = status;
    co_return f;
  };

  asio::steady_timer deadline(executor, limit);
  auto raced = co_await (collect() || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::unexpected(std::string(texts::kGcloudTimeout));
  Finished f = std::move(std::get<0>(raced));
  if (f.over_cap) co_return std::unexpected(std::string(texts::kGcloudUnusable));
  if (!f.collected) co_return missing();
  int exit_status = WIFEXITED(f.status) ? WEXITSTATUS(f.status) : -1;
  co_return gcloud_token(exit_status, f.output);
}

}  // namespace tovira_app_server::chat_model
