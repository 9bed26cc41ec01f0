// The one rule of every stream reader: each piece counts against the stream's bounds, and a
// stop gets in between pieces, whatever the source gives and however fast.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/intake/intake.hpp"

namespace {

namespace async = tovira::platform::async;
namespace intake = tovira::platform::intake;
using intake::Verdict;
using namespace std::chrono_literals;

TEST(Intake, CountsEveryPieceAgainstItsBounds) {
  struct Case {
    const char* name;
    intake::Bounds bounds;
    std::vector<std::size_t> pieces;
    std::vector<Verdict> verdicts;
  };
  const Case cases[] = {
      {"no bounds", {}, {1u << 30, 1u << 30, 0}, {Verdict::more, Verdict::more, Verdict::more}},
      {"total, exactly reached", {.total = 10}, {4, 6}, {Verdict::more, Verdict::more}},
      {"total, passed by one", {.total = 10}, {4, 7}, {Verdict::more, Verdict::over}},
      {"over stays over", {.total = 10}, {11, 0, 1}, {Verdict::over, Verdict::over, Verdict::over}},
      // Empty pieces cost their least: a stream of nothing still reaches its bound.
      {"least piece", {.total = 100, .least_piece = 40}, {0, 0, 1}, {Verdict::more, Verdict::more, Verdict::over}},
      {"window", {.per_window = 10, .window = 60s}, {5, 5, 1}, {Verdict::more, Verdict::more, Verdict::over}},
      // A count that would wrap around stays at its largest value instead.
      {"saturates",
       {.total = UINT64_MAX - 1},
       {UINT64_MAX / 2, UINT64_MAX / 2, SIZE_MAX},
       {Verdict::more, Verdict::more, Verdict::over}},
  };
  for (const Case& c : cases) {
    intake::Intake counted(c.bounds);
    ASSERT_EQ(c.pieces.size(), c.verdicts.size()) << c.name;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(counted.take(c.pieces[i]), c.verdicts[i]) << c.name;
  }
}

TEST(Intake, AWindowStartsAgainOnceItHasPassed) {
  intake::Intake counted({.per_window = 10, .window = 50ms});
  EXPECT_EQ(counted.take(10), Verdict::more);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(counted.take(10), Verdict::more);
  EXPECT_EQ(counted.take(1), Verdict::over);
  EXPECT_EQ(counted.total(), 21u);
}

TEST(Intake, AStopIsSeenAtTheNextPiece) {
  async::CancellationToken token;
  intake::Intake by_token({}, token);
  EXPECT_EQ(by_token.take(1), Verdict::more);
  token.cancel();
  EXPECT_EQ(by_token.take(1), Verdict::stopped);

  std::atomic<bool> flag{false};
  intake::Intake by_check({}, [&] { return flag.load(); });
  EXPECT_EQ(by_check.take(1), Verdict::more);
  flag = true;
  EXPECT_EQ(by_check.take(1), Verdict::stopped);
}

// A reader whose source always has more at once (it never waits for a byte) still ends at
// an interrupt within a slice: the select's cancellation gets in at its next piece, whether
// the reader counts each piece with pass() or counts a batch where it cannot wait and then
// lets the stop in.
TEST(Intake, AReaderThatNeverWaitsEndsAtItsTasksCancellation) {
  using Reader = async::Task<void> (*)(std::atomic<std::uint64_t>&);
  struct Case {
    const char* name;
    Reader reader;
  };
  const Case cases[] = {
      {"each piece passed",
       [](std::atomic<std::uint64_t>& pieces) -> async::Task<void> {
         intake::Intake counted;
         for (;;) {
           pieces.fetch_add(1, std::memory_order_relaxed);
           if (co_await counted.pass(64 * 1024) != Verdict::more) co_return;
         }
       }},
      {"a batch taken, then let in",
       [](std::atomic<std::uint64_t>& pieces) -> async::Task<void> {
         intake::Intake counted;
         for (;;) {
           for (int i = 0; i < 16; ++i) (void)counted.take(4096);
           pieces.fetch_add(1, std::memory_order_relaxed);
           co_await counted.let_in();
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    async::Runtime rt(1, 1);
    async::CancellationToken stop;
    std::atomic<std::uint64_t> pieces{0};
    std::thread interrupt([&] {
      while (pieces.load() < 1000) std::this_thread::sleep_for(1ms);
      stop.cancel();
    });
    auto begun = std::chrono::steady_clock::now();
    auto raced = rt.block_on(async::with_deadline(async::select(stop, c.reader(pieces)), async::deadline_after(10s)));
    auto took = std::chrono::steady_clock::now() - begun;
    interrupt.join();
    ASSERT_TRUE(raced.is_done());
    EXPECT_TRUE(raced.value().is_cancelled());
    EXPECT_LT(took, 5s);
    rt.shutdown();
  }
}

}  // namespace
