/*
 * Runs real shell commands through a pool of persistent shells and checks what carries over
 * between commands and what ends a shell. A test opens a shell or gets it again by session and id,
 * which yields a lease, and moves that lease into a run that blocks until there is an outcome. The
 * shell can be fetched again once the run is over, unless the command, a timeout or a cancellation
 * ended it. The pools are local to the tests, so they are destroyed before the fixture shuts down
 * the runtime they use.
 */
#include "agent_server/shell_sessions/shell_sessions.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "agent_server/command_tool/input.hpp"
#include "agent_server/shell_sessions/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace tovira_app_server::shell_sessions;
namespace async = tovira::platform::async;
using tovira_app_server::command_tool::Redactor;
using namespace std::chrono_literals;

class Shells : public ::testing::Test {
 protected:
  tovira::testing::TempHome home;
  async::Runtime rt{2, 2};
  ~Shells() override { rt.shutdown(); }

  // Each call starts a new shell in the temporary home on a strand of its own; the limit tests
  // rely on the refusal coming back as an error.
  tovira::platform::Result<Lease> open(const Pool& pool, const std::string& session = "s1") {
    return pool.open(session, home.path(), nullptr, rt.make_strand(), &rt);
  }
  // Takes the lease by value, so the shell is released when the call returns. The coroutine may
  // refer to locals such as the redactor because block_on keeps this frame alive until it
  // finishes.
  RunOutcome run(Lease lease, std::string command, std::chrono::seconds limit = 20s,
                 async::CancellationToken stop = {}) {
    auto redactor = Redactor::of({});
    return rt.block_on(
        [&]() -> async::Task<RunOutcome> { co_return co_await lease.run(command, limit, stop, redactor); });
  }
  // Another outcome is recorded as a failure and gives an empty string, so the test goes on
  // without std::get throwing.
  static std::string finished(const RunOutcome& o) {
    EXPECT_TRUE(std::holds_alternative<Finished>(o));
    return std::holds_alternative<Finished>(o) ? std::get<Finished>(o).text : "";
  }
  static std::string suffix(const std::string& id) { return tovira::platform::text::fill(texts::kShellId, id); }
};

TEST_F(Shells, DirectoryAndExportsCarryOver) {
  Pool pool;
  auto first = open(pool);
  ASSERT_TRUE(first.has_value()) << first.error();
  std::string id = first->id();
  EXPECT_TRUE(id.starts_with("sh_"));
  // Three characters of prefix and 32 more make 35.
  EXPECT_EQ(id.size(), 35u);
  EXPECT_EQ(finished(run(std::move(*first), "cd /tmp; export X=1")), suffix(id));
  auto again = pool.get("s1", id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(finished(run(std::move(*again), "pwd; echo $X")), "/tmp\n1\n" + suffix(id));
  // printf writes it's| and then the home path, head keeps the first four bytes, and the escaped
  // dollar on the second line is echoed literally. The quotes, the variable and the newline must
  // therefore reach the shell untouched.
  auto quoted = pool.get("s1", id);
  EXPECT_EQ(finished(run(std::move(*quoted), "printf '%s|' 'it'\\''s' \"$HOME\" | head -c 4\necho \\$")),
            "it's$\n" + suffix(id));
}

TEST_F(Shells, NulBytesStatusAndExit) {
  Pool pool;
  auto lease = open(pool);
  std::string id = lease->id();
  // The length is given explicitly because a C string would stop at the NUL. The status of the
  // last command is reported after the output, and only when it isn't zero.
  EXPECT_EQ(finished(run(std::move(*lease), "printf 'a\\000b'; false")),
            std::string("a\0b", 3) + tovira::platform::text::fill(texts::kExitCode, "1") + suffix(id));
  auto three = pool.get("s1", id);
  EXPECT_EQ(finished(run(std::move(*three), "sh -c 'exit 3'")),
            tovira::platform::text::fill(texts::kExitCode, "3") + suffix(id));
  // Unlike the child sh above, this exit ends the pooled shell itself, so the outcome is Failed
  // and the id is gone afterwards.
  auto quit = pool.get("s1", id);
  auto ended = run(std::move(*quit), "exit 3");
  ASSERT_TRUE(std::holds_alternative<Failed>(ended));
  EXPECT_EQ(std::get<Failed>(ended).text, tovira::platform::text::fill(texts::kEnded, texts::kExited));
  EXPECT_EQ(std::get<Failed>(ended).shown.key(), texts::kEnded);
  EXPECT_EQ(pool.get("s1", id).error(), texts::kGone);
}

TEST_F(Shells, BackgroundJobDoesNotHoldTheCall) {
  Pool pool;
  auto lease = open(pool);
  std::string id = lease->id();
  auto started = std::chrono::steady_clock::now();
  // The call returns when the shell is ready again, not when the job ends; waiting for the sleep
  // would run into the 20 s limit.
  EXPECT_EQ(finished(run(std::move(*lease), "sleep 100 &")), suffix(id));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  pool.clear(true);
}

TEST_F(Shells, TimeOutEndsTheShellAndBusyIsRefused) {
  Pool pool;
  auto lease = open(pool);
  std::string id = lease->id();
  std::atomic<bool> checked{false};
  // Asks for the shell at 300 ms, well inside the 2 s limit, while the lease is still held by the
  // running command.
  std::thread probe([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pool.get("s1", id).error(), texts::kBusy);
    checked = true;
  });
  auto out = run(std::move(*lease), "sleep 100", 2s);
  probe.join();
  EXPECT_TRUE(checked);
  ASSERT_TRUE(std::holds_alternative<TimedOut>(out));
  EXPECT_EQ(std::get<TimedOut>(out).text, tovira::platform::text::fill(texts::kTimedOut, "2"));
  EXPECT_EQ(pool.get("s1", id).error(), texts::kGone);
}

TEST_F(Shells, LimitsRetireClearAndIdle) {
  Pool pool;
  std::vector<std::string> ids;
  // Each lease is dropped at the end of its pass, so the four shells are idle and still count
  // toward the session's limit.
  for (int i = 0; i < 4; ++i) {
    auto l = open(pool);
    ASSERT_TRUE(l.has_value());
    ids.push_back(l->id());
  }
  EXPECT_EQ(open(pool).error(), texts::kLimit);
  EXPECT_TRUE(open(pool, "s2").has_value());
  // Retiring the session ends its shells and frees their places, whereas after clear(true) the
  // pool opens no more shells.
  pool.retire({"s1"});
  EXPECT_EQ(pool.get("s1", ids[0]).error(), texts::kGone);
  EXPECT_TRUE(open(pool).has_value());
  pool.clear(true);
  EXPECT_EQ(open(pool).error(), texts::kUnavailable);

  Pool all;
  // Dividing by four spreads 32 shells over s0 to s7, filling each session. A new session is then
  // refused by the pool's total, as it has no shells of its own.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(open(all, "s" + std::to_string(i / 4)).has_value());
  EXPECT_EQ(open(all, "other").error(), texts::kLimit);
  all.clear(true);
}

TEST_F(Shells, IdleShellIsRefused) {
  Pool quick(1s);
  std::string id;
  {
    auto l = open(quick);
    id = l->id();
  }
  // The lease was returned at the end of the block, so the shell has been idle for 1.5 s against
  // an allowance of 1 s.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(quick.get("s1", id).error(), texts::kGone);
}

TEST_F(Shells, InterruptKillsTheShell) {
  Pool pool;
  auto lease = open(pool);
  std::string id = lease->id();
  async::CancellationToken stop;
  // The token is captured by copy and the copies share one state, so cancelling here reaches the
  // run on the main thread.
  std::thread t([stop] {
    std::this_thread::sleep_for(300ms);
    stop.cancel();
  });
  auto out = run(std::move(*lease), "sleep 100", 20s, stop);
  t.join();
  EXPECT_TRUE(std::holds_alternative<Cancelled>(out));
  EXPECT_EQ(pool.get("s1", id).error(), texts::kGone);
}

}  // namespace
