#include "platform/process/forked.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/intake/intake.hpp"

namespace tovira::platform::process {

namespace {

constexpr int kPollMs = 50;

// The virtual size of this process in bytes, read without allocating.
std::size_t address_space() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[64] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  std::size_t pages = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pages = pages * 10 + std::size_t(buf[i] - '0');
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Lowers a limit to `soft` and `hard`, never above the hard limit this process already has.
void limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit now{};
  if (::getrlimit(resource, &now) == 0 && now.rlim_max != RLIM_INFINITY) {
    soft = std::min(soft, now.rlim_max);
    hard = std::min(hard, now.rlim_max);
  }
  rlimit next{soft, hard};
  ::setrlimit(resource, &next);
}

[[noreturn]] void in_copy(int fd, const ForkLimits& limits, pid_t parent, const std::function<int(int)>& work) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  // Only its own pipe stays open: a copy of another copy's pipe, taken by a fork from another
  // thread, would keep that caller from seeing its copy's end.
  if (fd != 3) {
    if (::dup2(fd, 3) < 0) ::_exit(1);
    fd = 3;
  }
  ::close_range(4, ~0U, 0);
  // The first the out-of-memory killer takes, before the process it was copied from.
  if (int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); adj >= 0) {
    [[maybe_unused]] ssize_t n = ::write(adj, "1000", 4);
    ::close(adj);
  }
  // Its inherited mappings count against an address-space limit, so the limit is set above
  // what it has already.
  if (std::size_t now = address_space()) {
    auto most = static_cast<rlim_t>(now + limits.memory);
    limit(RLIMIT_AS, most, most);
  }
  // SIGXCPU at the soft limit tells the CPU limit from a SIGKILL of the out-of-memory killer.
  auto seconds = static_cast<rlim_t>(limits.time.count() / 1000 + 2);
  limit(RLIMIT_CPU, seconds, seconds + 1);
  int status = 1;
  try {
    status = work(fd);
  } catch (...) {
  }
  ::_exit(status);
}

}  // namespace

bool ForkOutcome::signalled(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

bool ForkOutcome::out_of_time() const { return end == ForkEnd::TimeLimit || signalled(SIGXCPU); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// This toolchain's sanitizer runtimes need not take their allocator's locks around a fork
// (glibc's allocator and jemalloc do; AddressSanitizer's does not), so a copy forked while
// another thread allocates can wait for ever on a lock no thread of it will release. Such a
// copy is told by what it does: it sleeps in a futex wait, where a copy of its own never
// waits, using no CPU time; it is ended and forked again.
constexpr bool kInheritedLocks = true;
#else
constexpr bool kInheritedLocks = false;
#endif
constexpr int kStuckLooks = 5;  // looks kPollMs apart

// Whether `pid` waits in a futex having used no CPU time since the last look, `looks` times
// in a row.
bool stuck(pid_t pid, long& ticks, int& looks) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
  char buf[512] = {};
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf - 1);
  if (fd >= 0) ::close(fd);
  if (n <= 0 || std::strtol(buf, nullptr, 10) != SYS_futex) {
    looks = 0;
    return false;
  }
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  fd = ::open(path, O_RDONLY | O_CLOEXEC);
  n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf - 1);
  if (fd >= 0) ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // After the name's closing parenthesis: state, then utime and stime as the 12th and 13th
  // fields after it.
  const char* at = std::strrchr(buf, ')');
  long now = 0;
  for (int field = 0; at && field < 13; ++field) {
    at = std::strchr(at + 1, ' ');
    if (at && field >= 11) now += std::strtol(at + 1, nullptr, 10);
  }
  looks = now == ticks ? looks + 1 : 0;
  ticks = now;
  return looks >= kStuckLooks;
}

// One copy, read until it ends or is ended; `stalled` when it was found stuck on a lock it
// inherited held, and ended for it.
ForkOutcome run_once(const ForkLimits& limits, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& stop, const std::function<int(int fd)>& work,
                     const std::function<bool(std::string_view)>& take, bool& stalled) {
  ForkOutcome out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    in_copy(fds[1], limits, parent, work);
  }
  ::close(fds[1]);
  int fd = fds[0];
  out.end = ForkEnd::Finished;
  long ticks = -1;
  int looks = 0;
  // A copy writing without pause still meets the stop between pieces; what it may send in all
  // is the taker's to bound.
  intake::Intake counted(intake::Bounds{}, [&stop] { return stop && stop(); });
  char chunk[65536];
  for (;;) {
    if (stop && stop()) {
      out.end = ForkEnd::Stopped;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.end = ForkEnd::TimeLimit;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kPollMs)));
    if (ready < 0 && errno != EINTR) {
      out.end = ForkEnd::Refused;
      break;
    }
    if (ready == 0 && kInheritedLocks && stuck(pid, ticks, looks)) {
      stalled = true;
      out.end = ForkEnd::TimeLimit;
      break;
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (counted.take(static_cast<std::size_t>(n)) == intake::Verdict::stopped) {
      out.end = ForkEnd::Stopped;
      break;
    }
    if (!take(std::string_view(chunk, static_cast<std::size_t>(n)))) {
      out.end = ForkEnd::Refused;
      break;
    }
  }
  ::close(fd);
  // A copy that closed its pipe ends at once; one that goes on without it still ends by
  // the deadline or the stop.
  if (out.end == ForkEnd::Finished) {
    int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    while (exit_fd >= 0 && out.end == ForkEnd::Finished) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{exit_fd, POLLIN, 0};
      if (left.count() <= 0) {
        out.end = ForkEnd::TimeLimit;
      } else if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kPollMs))) > 0) {
        break;
      } else if (stop && stop()) {
        out.end = ForkEnd::Stopped;
      }
    }
    if (exit_fd >= 0) ::close(exit_fd);
  }
  if (out.end != ForkEnd::Finished) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace

ForkOutcome run_forked(const ForkLimits& limits, const std::function<bool()>& stop,
                       const std::function<int(int fd)>& work, const std::function<bool(std::string_view)>& take) {
  auto deadline = std::chrono::steady_clock::now() + limits.time;
  for (;;) {
    bool stalled = false, received = false;
    ForkOutcome out = run_once(
        limits, deadline, stop, work,
        [&](std::string_view chunk) {
          received = true;
          return take(chunk);
        },
        stalled);
    // A copy that sent something is not run again: its reader has taken part of an answer.
    if (!stalled || received) return out;
  }
}

}  // namespace tovira::platform::process
