// Work in a forked copy of the process: what it writes arrives, and each way it can end --
// finished, out of time (with its pipe open or closed), out of memory, stopped, refused --
// is told apart, in time, with the copy reaped every time.
#include "platform/process/forked.hpp"
#include "tests/support/process_group.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace process = tovira::platform::process;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// Read by the loop below to skip the memory case.
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

// Spins for ever: CPU time, not sleep.
[[noreturn]] void spin() {
  // Atomic operations count as progress, so the compiler may not assume that this endless loop
  // ends and remove it.
  std::atomic<unsigned long> n{0};
  for (;;) n.fetch_add(1, std::memory_order_relaxed);
}

TEST(Forked, EachEndIsToldApartInTimeAndTheCopyIsReaped) {
  // The children that exist before any copy is made. The same set must be seen after each case,
  // which shows that the copy was reaped and not left as a zombie.
  const std::set<pid_t> before = tovira::testing::child_processes();
  // One way for the copy to end. `work` runs in the copy with the write end of the pipe and its
  // return value becomes the exit code; the other functions run in this process.
  struct Case {
    const char* what;
    process::ForkLimits limits;
    std::chrono::milliseconds stop_after;  // 0: never
    std::function<int(int)> work;
    std::size_t refuse_past;  // `take` refuses once more than this arrived
    process::ForkEnd end;
    std::function<bool(const process::ForkOutcome&)> how;
    std::string received;
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"finished",
       {2s, 64u << 20},
       0ms,
       [](int fd) { return process::write_all(fd, "answer") ? 7 : 1; },
       1024,
       process::ForkEnd::Finished,
       [](const auto& o) { return WIFEXITED(o.status) && WEXITSTATUS(o.status) == 7; },
       "answer",
       1500ms},
      {"past its wall time",
       {300ms, 64u << 20},
       0ms,
       [](int) {
         ::pause();
         return 0;
       },
       1024,
       process::ForkEnd::TimeLimit,
       [](const auto& o) { return o.out_of_time() && o.signalled(SIGKILL); },
       "",
       1000ms},
      {"gone on without its pipe",
       {300ms, 64u << 20},
       0ms,
       [](int fd) -> int {
         // The parent sees the pipe end almost at once while the copy is still running, so end of
         // file alone must not be taken for the end of the work: the time limit still has to
         // apply.
         process::write_all(fd, "x");
         ::close(fd);
         spin();
       },
       1024,
       process::ForkEnd::TimeLimit,
       [](const auto& o) { return o.out_of_time() && o.signalled(SIGKILL); },
       "x",
       1000ms},
      {"past its memory",
       {5s, 16u << 20},
       0ms,
       [](int fd) {
         try {
           // 64 MiB cannot fit under the 16 MiB limit, so the allocation throws. If it did
           // succeed, the copy would return 'x', which is 120 and not the expected 3.
           std::vector<char> big(64u << 20, 'x');
           return static_cast<int>(big[17]);
         } catch (const std::bad_alloc&) {
           return process::write_all(fd, "no memory") ? 3 : 1;
         }
       },
       1024,
       process::ForkEnd::Finished,
       [](const auto& o) { return WEXITSTATUS(o.status) == 3; },
       "no memory",
       4000ms},
      {"stopped",
       {10s, 64u << 20},
       200ms,
       [](int) -> int { spin(); },
       1024,
       process::ForkEnd::Stopped,
       [](const auto& o) { return o.signalled(SIGKILL); },
       "",
       1000ms},
      {"refused",
       {10s, 64u << 20},
       0ms,
       [](int fd) -> int {
         // Goes on until a write fails. Two blocks make 8192 bytes, which `take` still accepts;
         // anything beyond that is refused.
         for (;;)
           if (!process::write_all(fd, std::string(4096, 'y'))) return 1;
       },
       8192,
       process::ForkEnd::Refused,
       [](const auto&) { return true; },
       "",
       1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A sanitized build's allocator ends the copy at the failed allocation instead.
    if (kSanitizedAllocator && std::string_view(c.what) == "past its memory") continue;
    auto started = std::chrono::steady_clock::now();
    std::string received;
    // A `stop_after` of 0 makes this false for good, so such a case can only end in another way.
    auto stop = [&] { return c.stop_after.count() > 0 && std::chrono::steady_clock::now() - started > c.stop_after; };
    auto take = [&](std::string_view chunk) {
      received.append(chunk);
      return received.size() <= c.refuse_past;
    };
    process::ForkOutcome out = process::run_forked(c.limits, stop, c.work, take);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(out.end, c.end);
    EXPECT_TRUE(c.how(out)) << out.status;
    // How much has arrived at a refusal depends on how the pipe cut the data into chunks, so the
    // text is not compared then.
    if (c.end != process::ForkEnd::Refused) {
      EXPECT_EQ(received, c.received);
    }
    EXPECT_LT(took, c.within);
    EXPECT_EQ(tovira::testing::child_processes(), before);
  }
}

}  // namespace
