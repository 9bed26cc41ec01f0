// The group watcher: a small process of our own that ends every child's process group
// when the application ends, however it ends (SIGKILL and crashes included).
//
// A parent-death signal is not enough: it reaches only the direct child (a grandchild such
// as the `sleep` of `sh -c 'sleep 1; …'` never gets it), and it fires when the spawning
// *thread* ends, not the process. Instead, the first spawn forks a watcher that holds the
// read end of a pipe whose only writer is this process; each spawned group is announced on
// it, and a group that was ended and reaped is withdrawn. When this process ends, the
// kernel closes the write end, the watcher reads end of file, sends SIGKILL to every group
// it still knows and exits.
//
// The watcher is a fork of a multi-threaded process: from the fork on it uses system calls
// only (no allocation, no locks), on memory it owns.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/intake/intake.hpp"
#include "platform/process/process_impl.hpp"

namespace tovira::platform::process {

namespace {

struct Message {
  int32_t op;  // kWatch or kWithdraw
  int32_t group;
};
constexpr int32_t kWatch = 1;
constexpr int32_t kWithdraw = 2;

// The groups the watcher knows; touched only inside the watcher process.
constexpr std::size_t kMaxGroups = 16384;
pid_t g_groups[kMaxGroups];
std::size_t g_count = 0;

void remember(pid_t group) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_groups[i] == group) return;
  if (g_count < kMaxGroups) g_groups[g_count++] = group;
}

void forget(std::size_t i) { g_groups[i] = g_groups[--g_count]; }

void forget_group(pid_t group) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_groups[i] == group) return forget(i);
}

// Groups that ended on their own are dropped, so their numbers, once handed out again,
// are never ours to kill.
void prune() {
  for (std::size_t i = 0; i < g_count;)
    if (::kill(-g_groups[i], 0) != 0 && (errno == ESRCH || errno == EPERM))
      forget(i);
    else
      ++i;
}

[[noreturn]] void watch(int control) {
  // A session of its own: signals to the application's group or terminal do not reach it.
  ::setsid();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "tovira-watcher", 0, 0, 0);
  // Nothing of the application's stays open here (a copy of a child's pipe would keep
  // that pipe from ever ending), only the control pipe, as descriptor 0.
  if (control != 0) {
    ::dup2(control, 0);
  }
  ::close_range(1, ~0U, 0);

  alignas(Message) char bytes[sizeof(Message) * 512];
  std::size_t have = 0;
  // Counted like every stream read; it allocates nothing and takes no lock.
  intake::Intake counted;
  for (;;) {
    struct pollfd p {};
    p.fd = 0;
    p.events = POLLIN;
    int ready = ::poll(&p, 1, 1000);
    if (ready == 0) {
      prune();
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ssize_t got = ::read(0, bytes + have, sizeof(bytes) - have);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;  // the application has ended
    if (counted.take(static_cast<std::size_t>(got)) != intake::Verdict::more) break;
    have += static_cast<std::size_t>(got);
    std::size_t used = 0;
    for (; have - used >= sizeof(Message); used += sizeof(Message)) {
      Message m;
      __builtin_memcpy(&m, bytes + used, sizeof m);
      if (m.group <= 1) continue;
      if (m.op == kWatch) {
        if (g_count == kMaxGroups) prune();
        remember(m.group);
      } else if (m.op == kWithdraw) {
        forget_group(m.group);
      }
    }
    for (std::size_t i = used; i < have; ++i) bytes[i - used] = bytes[i];
    have -= used;
  }
  for (std::size_t i = 0; i < g_count; ++i) ::kill(-g_groups[i], SIGKILL);
  ::_exit(0);
}

std::atomic<int> g_control{-1};

int control() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) watch(fds[0]);
    ::close(fds[0]);
    if (pid < 0) {
      ::close(fds[1]);
      return;
    }
    g_control.store(fds[1]);
  });
  return g_control.load();
}

void send(int32_t op, pid_t group) {
  int fd = control();
  if (fd < 0 || group <= 1) return;
  Message m{op, static_cast<int32_t>(group)};
  // One record is far below PIPE_BUF: written whole, never interleaved with another thread's.
  ssize_t r;
  do {
    r = ::write(fd, &m, sizeof m);
  } while (r < 0 && errno == EINTR);
}

}  // namespace

void start_group_watcher() { control(); }
void watch_group(pid_t group) { send(kWatch, group); }
void withdraw_group(pid_t group) { send(kWithdraw, group); }

}  // namespace tovira::platform::process
