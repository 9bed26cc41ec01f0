/*
 * Runs real shell commands through `run` and `Child` and checks what they report: output, exit
 * status, and how the run ended. Many tests also look at the child's process group, because a
 * child leads a group of its own and whatever it started has to end with it unless the caller asks
 * otherwise. The tests go from captured output and limits through leftover processes to the
 * environment and descriptors a child receives, and end with direct use of `Child` and its pipes.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include "tests/support/process_group.hpp"

namespace {

using namespace tovira::platform;
using namespace tovira::platform::process;
using namespace std::chrono_literals;

using tovira::testing::group_ends;
using tovira::testing::group_members;

// The child gets PATH and nothing else, so a test that needs another variable adds it to the
// returned options.
SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.env.set("PATH", "/usr/bin:/bin");
  return o;
}

// Each test gets a runtime of its own, so no task or child is carried from one to the next through
// it.
class ProcessTest : public ::testing::Test {
 protected:
  async::Runtime rt{2, 1};

  // If the start fails, the test is marked failed and an empty result comes back, so the caller's
  // checks go on without reading a missing value.
  RunResult run_ok(SpawnOptions o, RunOptions r = {}) {
    auto got = rt.block_on(run(std::move(o), std::move(r)));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
    return got ? std::move(*got) : RunResult{};
  }
};

TEST_F(ProcessTest, CapturesBothStreamsAndTheExitCode) {
  auto r = run_ok(sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.end, RunEnd::Exited);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status.code, 3);
  EXPECT_FALSE(r.output_incomplete);
}

TEST_F(ProcessTest, MergedStreamsKeepTheirOrder) {
  auto o = sh("echo one; echo two >&2; echo three");
  // Order between the two streams can be told only when both go into one pipe; captured apart,
  // they would carry no relative order.
  o.stderr_to_stdout = true;
  auto r = run_ok(std::move(o));
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessTest, ASignalIsReported) {
  auto r = run_ok(sh("kill -TERM $$"));
  EXPECT_EQ(r.status.signal, SIGTERM);
  EXPECT_FALSE(r.status.exited());
}

TEST_F(ProcessTest, FeedsStdinAndKeepsBinaryOutput) {
  RunOptions ro;
  // The length is given because a plain literal would stop at the zero byte and leave only "a".
  ro.input = std::string("a\0b\nc", 5);
  auto o = sh("cat");
  // cat ends only at end of file, so this also shows that the run closes the child's input once it
  // is written.
  auto r = run_ok(std::move(o), std::move(ro));
  EXPECT_EQ(r.out, std::string("a\0b\nc", 5));
}

TEST_F(ProcessTest, OutputOverTheCapIsCountedButNotKept) {
  RunOptions ro;
  ro.stdout_cap = 1000;
  auto r = run_ok(sh("head -c 100000 /dev/zero"), std::move(ro));
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.out_total, 100000u);
  // 100000 bytes are more than a pipe holds by default, so the child can succeed only if the bytes
  // past the cap are still read.
  EXPECT_TRUE(r.status.success());
}

TEST_F(ProcessTest, KillAtCapEndsTheChild) {
  RunOptions ro;
  ro.stdout_cap = 4096;
  ro.kill_at_cap = true;
  auto started = std::chrono::steady_clock::now();
  auto r = run_ok(sh("while :; do echo yyyyyyyyyyyyyyyy; done"), std::move(ro));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(r.out_truncated);
  // Exactly the cap, even though it falls inside a line: 240 lines of 17 bytes make 4080, and 16
  // bytes of the next one fill it.
  EXPECT_EQ(r.out.size(), 4096u);
  EXPECT_TRUE(group_ends(r.pgid));
}

TEST_F(ProcessTest, DeadlineKillsTheWholeGroup) {
  RunOptions ro;
  ro.deadline = async::deadline_after(300ms);
  // The shell and both sleeps share one group; killing the shell alone would leave the sleeps
  // running.
  auto r = run_ok(sh("sleep 100 & sleep 100 & wait"), std::move(ro));
  EXPECT_EQ(r.end, RunEnd::TimedOut);
  EXPECT_EQ(r.status.signal, SIGKILL);
  ASSERT_GT(r.pgid, 0);
  EXPECT_TRUE(group_ends(r.pgid));
}

TEST_F(ProcessTest, CancelledTokenEndsTheRun) {
  RunOptions ro;
  async::CancellationToken token;
  ro.token = token;
  // The copy of the token shares its state with the one in the options, so cancelling here reaches
  // the run.
  std::thread canceller([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  auto r = run_ok(sh("sleep 100"), std::move(ro));
  canceller.join();
  EXPECT_EQ(r.end, RunEnd::Cancelled);
  EXPECT_TRUE(group_ends(r.pgid));
}

TEST_F(ProcessTest, AbortedTaskKillsAndReapsTheChild) {
  // Shared, because the task's callback writes it while the test polls it, and neither has to
  // outlive the other.
  auto pgid = std::make_shared<std::atomic<pid_t>>(0);
  auto handle = rt.spawn([pgid]() -> async::Task<void> {
    RunOptions ro;
    ro.on_output = [pgid](std::string_view chunk, bool) {
      if (pgid->load() == 0) pgid->store(std::stoi(std::string(chunk)));
    };
    // The shell prints its own process id, which is also the group's id, and exec keeps that id
    // for the sleep.
    auto r = co_await run(sh("echo $$; exec sleep 100"), std::move(ro));
    (void)r;
  });
  // One limit of 20 seconds covers all three waits below, not each of them.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (pgid->load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_NE(pgid->load(), 0);
  handle.abort();
  while (!handle.finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // The state goes with the last handler, which runs just after the task ends.
  while (!group_members(pgid->load()).empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(group_members(pgid->load()).empty());
}

TEST_F(ProcessTest, LeftoverHoldingThePipesDoesNotHoldTheRun) {
  auto started = std::chrono::steady_clock::now();
  // The sleep inherits the shell's output pipe, so end of file does not come when the shell exits.
  // The run has to stop reading by itself and say that the output may be incomplete.
  auto r = run_ok(sh("sleep 100 & echo done"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(r.end, RunEnd::Exited);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "done\n");
  EXPECT_TRUE(r.output_incomplete);
  // Dropping the finished run ends what the child left behind.
  EXPECT_TRUE(group_ends(r.pgid));
}

TEST_F(ProcessTest, DeadlineAfterTheExitOnlyEndsTheReading) {
  RunOptions ro;
  // Reading may go on for 20 seconds after the exit, so it is the deadline at 500 ms that stops
  // it. The child had already exited by then, hence Exited with code 4 and not TimedOut.
  ro.drain_after_exit = 20s;
  ro.deadline = async::deadline_after(500ms);
  auto r = run_ok(sh("sleep 100 & exit 4"), std::move(ro));
  EXPECT_EQ(r.end, RunEnd::Exited);
  EXPECT_EQ(r.status.code, 4);
  EXPECT_TRUE(r.output_incomplete);
}

TEST_F(ProcessTest, LeftoversCanBeLeftRunning) {
  RunOptions ro;
  ro.leave_leftovers = true;
  auto r = run_ok(sh("sleep 100 & echo done"), std::move(ro));
  EXPECT_TRUE(r.output_incomplete);
  auto left = group_members(r.pgid);
  // Only the sleep remains, as the shell has been reaped. Nobody else ends it now, so the test
  // kills the group itself.
  EXPECT_EQ(left.size(), 1u);
  ::kill(-r.pgid, SIGKILL);
}

TEST_F(ProcessTest, CredentialsNeverReachTheChild) {
  auto o = sh("env");
  o.env.set("TOVIRA_MASTER_KEY", "m-secret");
  o.env.set("TOVIRA_LLM_KEY", "l-secret");
  o.env.set("tovira_llm_key", "c-secret");
  o.env.set("VISIBLE", "yes");
  auto r = run_ok(std::move(o));
  EXPECT_NE(r.out.find("VISIBLE=yes"), std::string::npos);
  // All three values contain "secret", so one search covers them, the lower case name included.
  EXPECT_EQ(r.out.find("secret"), std::string::npos);

  ::setenv("TOVIRA_MASTER_KEY", "from-parent", 1);
  // Taken while the variable is still set in this process; otherwise its absence would prove
  // nothing.
  auto inherited = Environment::inherit();
  ::unsetenv("TOVIRA_MASTER_KEY");
  EXPECT_EQ(inherited.get("TOVIRA_MASTER_KEY"), nullptr);
}

TEST_F(ProcessTest, OnlyTheExplicitEnvironmentIsGiven) {
  ::setenv("TOVIRA_PROCESS_TEST_PARENT", "1", 1);
  auto r = run_ok(sh("env"));
  ::unsetenv("TOVIRA_PROCESS_TEST_PARENT");
  EXPECT_EQ(r.out.find("TOVIRA_PROCESS_TEST_PARENT"), std::string::npos);
}

TEST_F(ProcessTest, DescriptorsWithoutCloseOnExecAreNotInherited) {
  int opened = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(opened, 0);
  // dup2 never copies the close-on-exec flag, so 57 stays open across exec unless the spawn closes
  // it. The high number is unlikely to turn up in the listing by chance.
  int fd = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(fd, 57);
  auto r = run_ok(sh("ls /proc/self/fd"));
  ::close(fd);
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> fds;
  while (std::getline(lines, line)) fds.push_back(line);
  // 0, 1, 2 and the descriptor ls opens to read the directory.
  EXPECT_LE(fds.size(), 4u) << r.out;
  for (const auto& f : fds) EXPECT_NE(f, "57") << r.out;
}

TEST_F(ProcessTest, WorkingDirectoryAndLookupInTheChildPath) {
  SpawnOptions o;
  // No slash in the name, so it is looked up in the PATH given to the child.
  o.program = "pwd";
  o.env.set("PATH", "/usr/bin:/bin");
  o.cwd = "/tmp";
  auto r = run_ok(std::move(o));
  EXPECT_EQ(r.out, "/tmp\n");
}

TEST_F(ProcessTest, UnknownProgramIsAnError) {
  SpawnOptions o;
  o.program = "no-such-program-anywhere";
  o.env.set("PATH", "/usr/bin:/bin");
  // Calls `run` directly, since run_ok would count the expected error as a failure.
  auto got = rt.block_on(run(std::move(o)));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("program not found"), std::string::npos);
}

TEST_F(ProcessTest, DroppingAChildKillsItsGroup) {
  auto ex = rt.make_strand();
  pid_t pgid = 0;
  {
    auto child = Child::spawn(ex, sh("sleep 100 & sleep 100"));
    ASSERT_TRUE(child.has_value());
    pgid = child->pgid();
    EXPECT_EQ(child->pid(), pgid);
    // Waits until the shell has started a sleep; dropping the child sooner would not test the
    // killing of a whole group. Two members are enough, as a shell may replace itself with its
    // last command.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (group_members(pgid).size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(child->try_wait().has_value());
  }
  EXPECT_TRUE(group_ends(pgid));
}

TEST_F(ProcessTest, WaitReapsTheLeader) {
  auto status = rt.block_on([]() -> async::Task<ExitStatus> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = Child::spawn(ex, sh("exit 7"));
    if (!child) co_return ExitStatus{};
    co_return co_await child->wait();
  });
  EXPECT_EQ(status.code, 7);
}

TEST(FindProgram, SearchesOnlyTheGivenPath) {
  EXPECT_EQ(find_program("sh", "/nonexistent:/bin"), std::optional<std::string>("/bin/sh"));
  EXPECT_EQ(find_program("sh", "/nonexistent"), std::nullopt);
  // A name with a slash is taken as it stands, without a search, so even an empty path will do.
  EXPECT_EQ(find_program("./x", ""), std::optional<std::string>("./x"));
  EXPECT_EQ(find_program("", "/bin"), std::nullopt);
}

}  // namespace

// A write goes straight into the pipe as far as it takes it and waits for room for the rest:
// a small and a large payload arrive whole, in order, and a child that is gone is reported.
TEST_F(ProcessTest, WritesToAChildArriveWholeAndAGoneChildIsReported) {
  struct Case {
    const char* name;
    const char* script;
    // 3 << 20 is 3 MiB, far more than a pipe holds by default, so the write has to wait for room
    // many times.
    std::size_t bytes;
    bool written;
  } cases[] = {
      {"a small frame", "cat", 40, true},
      {"more than the pipe holds", "cat", 3 << 20, true},
      {"a child that closed its input", "exec 0<&-; sleep 0.2; echo gone", 3 << 20, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::string payload(test.bytes, '\0');
    // The alphabet repeats every 26 bytes, which does not divide a block of 65536 (16 are left
    // over), so a lost or swapped block breaks the pattern.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    struct Got {
      bool written = false;
      std::string out;
    };
    Got got = rt.block_on([&]() -> async::Task<Got> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto o = sh(test.script);
      o.stdin_mode = Stdio::Pipe;
      o.stdout_mode = Stdio::Pipe;
      auto child = Child::spawn(ex, std::move(o));
      if (!child) co_return Got{};
      // Read alongside, so a child echoing a large payload never blocks on its output.
      auto reading = [](Pipe* in) -> async::Task<std::string> {
        std::string out, chunk(65536, '\0');
        for (std::size_t n; (n = co_await in->read_some(chunk.data(), chunk.size())) > 0;) out.append(chunk.data(), n);
        co_return out;
      };
      auto writing = [](Pipe* to, const std::string* data) -> async::Task<bool> {
        bool written = co_await to->write_all(*data);
        // Without this, cat would never see end of file, its output would stay open and the
        // reading side would wait for good.
        to->close();
        co_return written;
      };
      using namespace boost::asio::experimental::awaitable_operators;
      // Both sides run at the same time and the result holds both values. Writing everything first
      // would lock up on the large payload: cat would block on its full output and stop reading.
      auto both = writing(child->stdin_pipe(), &payload) && reading(child->stdout_pipe());
      auto [written, out] = co_await std::move(both);
      co_await child->wait();
      Got g{written, std::move(out)};
      co_return g;
    });
    EXPECT_EQ(got.written, test.written);
    if (test.written) {
      // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of text.
      EXPECT_TRUE(got.out == payload) << got.out.size() << " of " << payload.size() << " bytes";
    }
  }
}
