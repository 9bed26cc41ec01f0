#include "platform/async/select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/cancelled.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/timer.hpp"
#include "tests/platform/async/async_test_support.hpp"

namespace {

using namespace tovira::platform::async;
using tovira::testing::eventually;
using tovira::testing::FrameMarker;
using tovira::testing::new_flag;
using tovira::testing::wait_until;
using namespace std::chrono_literals;

class SelectTest : public ::testing::Test {
 protected:
  Runtime rt{4, 1};
};

Task<int> ready_work(std::shared_ptr<std::atomic<bool>> started, int v) {
  started->store(true);
  co_return v;
}

// Work that is ready because its value is already buffered: it completes without waiting.
Task<int> buffered_recv(Receiver<int>& rx) {
  auto v = co_await rx.recv();
  co_return v.value_or(-1);
}

enum class Work { Immediate, Buffered };

struct PriorityCase {
  const char* name;
  bool token_cancelled;
  Work work;
  std::optional<Clock::duration> deadline;  // relative to now; negative = already passed
  Outcome expected;
};

TEST_F(SelectTest, BiasedPriorityWithEverythingReadyAtOnce) {
  const PriorityCase cases[] = {
      {"cancelled beats ready work", true, Work::Immediate, std::nullopt, Outcome::Cancelled},
      {"cancelled beats ready work and passed deadline", true, Work::Immediate, -1s, Outcome::Cancelled},
      {"cancelled beats buffered work", true, Work::Buffered, -1s, Outcome::Cancelled},
      {"ready work beats passed deadline", false, Work::Immediate, -1s, Outcome::Done},
      {"buffered work beats passed deadline", false, Work::Buffered, -1s, Outcome::Done},
      {"buffered work beats deadline passing now", false, Work::Buffered, 0s, Outcome::Done},
      {"ready work without deadline", false, Work::Immediate, std::nullopt, Outcome::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated: a rule that only holds most of the time is a race.
    for (int round = 0; round < 50; ++round) {
      auto [tx, rx] = channel<int>(4);
      ASSERT_TRUE(tx.try_send(11));
      CancellationToken token;
      if (c.token_cancelled) token.cancel();
      auto started = new_flag();
      std::optional<Deadline> deadline;
      if (c.deadline) deadline = Clock::now() + *c.deadline;
      auto result = rt.block_on([&]() -> Task<Selected<int>> {
        auto work = c.work == Work::Immediate ? ready_work(started, 7) : buffered_recv(rx);
        co_return co_await select(token, std::move(work), deadline);
      });
      ASSERT_EQ(result.outcome(), c.expected) << "round " << round;
      if (c.expected == Outcome::Done) {
        EXPECT_EQ(result.value(), c.work == Work::Immediate ? 7 : 11);
      }
      if (c.token_cancelled) {
        // Cancellation first means the work never even started.
        EXPECT_FALSE(started->load());
        EXPECT_EQ(rx.size(), 1u);
      }
    }
  }
}

TEST_F(SelectTest, DeadlineEndsWorkThatWaitsAndUnwindsIt) {
  auto [tx, rx] = channel<int>(2);
  auto unwound = new_flag();
  auto result = rt.block_on([&]() -> Task<Selected<int>> {
    auto work = [](Receiver<int>& rx, std::shared_ptr<std::atomic<bool>> flag) -> Task<int> {
      FrameMarker m(flag);
      auto v = co_await rx.recv();
      co_return v.value_or(-1);
    };
    co_return co_await select(CancellationToken(), work(rx, unwound), deadline_after(20ms));
  });
  EXPECT_TRUE(result.is_timed_out());
  EXPECT_TRUE(unwound->load());
  // The abandoned receive left nothing behind: the next value stays in the channel.
  EXPECT_EQ(tx.waiting_receivers(), 0u);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.try_recv().value(), 5);
}

TEST_F(SelectTest, PassedDeadlineTimesOutWorkThatWouldWait) {
  auto [tx, rx] = channel<int>(1);
  auto result = rt.block_on([&]() -> Task<Selected<int>> {
    co_return co_await select(CancellationToken(), buffered_recv(rx), Clock::now() - 1s);
  });
  EXPECT_TRUE(result.is_timed_out());
  EXPECT_EQ(tx.waiting_receivers(), 0u);
}

TEST_F(SelectTest, CancellationFromAnotherThreadEndsTheWork) {
  auto [tx, rx] = channel<int>(1);
  CancellationToken token;
  auto unwound = new_flag();
  std::thread canceller([&] {
    ASSERT_TRUE(wait_until([&] { return tx.waiting_receivers() == 1; }));
    token.cancel();
  });
  auto result = rt.block_on([&]() -> Task<Selected<int>> {
    auto work = [](Receiver<int>& rx, std::shared_ptr<std::atomic<bool>> flag) -> Task<int> {
      FrameMarker m(flag);
      co_return (co_await rx.recv()).value_or(-1);
    };
    co_return co_await select(token, work(rx, unwound), deadline_after(std::chrono::hours(1)));
  });
  canceller.join();
  EXPECT_TRUE(result.is_cancelled());
  EXPECT_TRUE(unwound->load());
  EXPECT_EQ(tx.waiting_receivers(), 0u);
}

TEST_F(SelectTest, WorkFinishingFirstWinsAndLeavesNoTimerBehind) {
  auto [tx, rx] = channel<std::string>(1);
  std::thread sender([&] {
    ASSERT_TRUE(wait_until([&] { return tx.waiting_receivers() == 1; }));
    ASSERT_TRUE(tx.try_send("hello"));
  });
  auto start = Clock::now();
  auto result = rt.block_on([&]() -> Task<Selected<std::optional<std::string>>> {
    co_return co_await select(CancellationToken(), rx.recv(), deadline_after(std::chrono::hours(1)));
  });
  sender.join();
  ASSERT_TRUE(result.is_done());
  EXPECT_EQ(result.value(), "hello");
  EXPECT_LT(Clock::now() - start, std::chrono::minutes(1));
  // Nothing of the select stays alive: the timer was cancelled with it.
  ASSERT_TRUE(wait_until([&] { return rt.live_tasks() == 0; }));
}

Task<int> waits_once(int v) {
  // Suspends and is resumed from the io_context's queue, as any real wait is.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return v;
}

Task<int> nested_select(int depth) {
  if (depth == 0) co_return co_await waits_once(1);
  auto inner = co_await select(CancellationToken(), nested_select(depth - 1));
  co_return inner.is_done() ? inner.value() + 1 : -1000;
}

// A select resumes its caller straight from the work's completion; a long loop of selects,
// whose work waits or never waits, and selects nested in the work of others, all end with
// their values and never let the stack grow from one to the next.
TEST_F(SelectTest, LongLoopsAndNestingOfSelectsKeepTheStackFlat) {
  constexpr int kLoops = 50000;
  int sum = rt.block_on([&]() -> Task<int> {
    int total = 0;
    for (int i = 0; i < kLoops; ++i) {
      auto started = new_flag();
      auto waited = co_await select(CancellationToken(), waits_once(1));
      auto ready = co_await select(CancellationToken(), ready_work(started, 1), deadline_after(std::chrono::hours(1)));
      if (waited.is_done()) total += waited.value();
      if (ready.is_done()) total += ready.value();
    }
    co_return total;
  });
  EXPECT_EQ(sum, 2 * kLoops);
  EXPECT_EQ(rt.block_on(nested_select(200)), 201);
}

TEST_F(SelectTest, VoidWorkAndDeadlineAlone) {
  auto done = rt.block_on([&]() -> Task<Selected<void>> {
    co_return co_await with_deadline(sleep(1ms), deadline_after(std::chrono::hours(1)));
  });
  EXPECT_TRUE(done.is_done());
  auto late = rt.block_on([&]() -> Task<Selected<void>> {
    co_return co_await with_deadline(sleep(std::chrono::hours(1)), deadline_after(10ms));
  });
  EXPECT_TRUE(late.is_timed_out());
}

TEST_F(SelectTest, AFailureOfTheWorkReachesTheCaller) {
  std::string caught = rt.block_on([&]() -> Task<std::string> {
    auto failing = []() -> Task<int> {
      co_await sleep(1ms);
      throw std::runtime_error("work broke");
    };
    try {
      co_await select(CancellationToken(), failing(), deadline_after(std::chrono::hours(1)));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing";
  });
  EXPECT_EQ(caught, "work broke");
}

TEST_F(SelectTest, AbortingTheCallerUnwindsTheWorkToo) {
  auto [tx, rx] = channel<int>(1);
  auto work_unwound = new_flag();
  auto caller_unwound = new_flag();
  auto task = rt.spawn([&]() -> Task<void> {
    FrameMarker m(caller_unwound);
    auto work = [](Receiver<int>& rx, std::shared_ptr<std::atomic<bool>> flag) -> Task<int> {
      FrameMarker m(flag);
      co_return (co_await rx.recv()).value_or(-1);
    };
    co_await select(CancellationToken(), work(rx, work_unwound));
    ADD_FAILURE() << "select returned to an aborted caller";
  });
  ASSERT_TRUE(wait_until([&] { return tx.waiting_receivers() == 1; }));
  task.abort();
  ASSERT_TRUE(wait_until([&] { return caller_unwound->load(); }));
  EXPECT_TRUE(work_unwound->load());
  EXPECT_EQ(tx.waiting_receivers(), 0u);
}

TEST_F(SelectTest, CancelledWaitCompletesOnCancelAndAtOnceWhenAlreadyCancelled) {
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    token.cancel();
  });
  rt.block_on([&]() -> Task<void> { co_await cancelled(token); });
  canceller.join();
  EXPECT_TRUE(token.is_cancelled());
  rt.block_on([&]() -> Task<void> { co_await cancelled(token); });
}

TEST_F(SelectTest, DeadlineRacesNeverLoseAValue) {
  // Producers push numbered values while the consumer receives under deadlines so short
  // that many receives time out in the middle of a hand-over. A value handed to a receive
  // that is being timed out must still come out as Done, so the sum stays whole.
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  auto [tx, rx] = channel<int>(2);
  for (int p = 0; p < kProducers; ++p) {
    rt.spawn([tx = tx, p]() mutable -> Task<void> {
      for (int i = 0; i < kPerProducer; ++i) co_await tx.send(p * kPerProducer + i);
    });
  }
  tx = Sender<int>();  // the channel ends when the producers are done
  struct Tally {
    long long sum = 0;
    int count = 0, timeouts = 0;
  };
  auto tally = rt.block_on([&]() -> Task<Tally> {
    Tally t;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> micros(0, 30);
    for (;;) {
      auto r = co_await select(CancellationToken(), rx.recv(), deadline_after(std::chrono::microseconds(micros(rng))));
      if (r.is_timed_out()) {
        ++t.timeouts;
        continue;
      }
      if (!r.value()) break;
      t.sum += *r.value();
      ++t.count;
    }
    co_return t;
  });
  const long long n = static_cast<long long>(kProducers) * kPerProducer;
  EXPECT_EQ(tally.count, n);
  EXPECT_EQ(tally.sum, n * (n - 1) / 2);
  RecordProperty("timeouts", tally.timeouts);
}

TEST_F(SelectTest, ManyConcurrentSelectsWithRandomCancellation) {
  // Many tasks on several threads select on their own channel while other tasks cancel
  // tokens and send at random; every task must come out with a coherent outcome.
  constexpr int kTasks = 200;
  std::vector<CancellationToken> tokens(kTasks);
  std::vector<Sender<int>> senders;
  std::vector<Receiver<int>> receivers;
  for (int i = 0; i < kTasks; ++i) {
    auto [tx, rx] = channel<int>(1);
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  std::atomic<int> cancelled_n{0}, done_n{0}, timed_out_n{0};
  JoinSet<void> selects(rt);
  for (int i = 0; i < kTasks; ++i) {
    selects.spawn([&, i]() -> Task<void> {
      auto r =
          co_await select(tokens[i], receivers[i].recv(), deadline_after(std::chrono::microseconds(50 * (i % 40))));
      if (r.is_cancelled()) ++cancelled_n;
      if (r.is_done()) {
        EXPECT_EQ(r.value(), std::optional<int>(i));
        ++done_n;
      }
      if (r.is_timed_out()) ++timed_out_n;
    });
  }
  JoinSet<void> pokers(rt);
  for (int i = 0; i < kTasks; ++i) {
    pokers.spawn([&, i]() -> Task<void> {
      co_await sleep(std::chrono::microseconds(37 * (i % 50)));
      if (i % 3 == 0) tokens[i].cancel();
      if (i % 2 == 0) (void)senders[i].try_send(i);
    });
  }
  rt.block_on([&]() -> Task<void> {
    int joined = 0;
    while (auto r = co_await selects.join_next()) {
      EXPECT_TRUE(r->has_value());
      ++joined;
    }
    EXPECT_EQ(joined, kTasks);
    while (auto r = co_await pokers.join_next()) EXPECT_TRUE(r->has_value());
  });
  EXPECT_EQ(cancelled_n + done_n + timed_out_n, kTasks);
  for (auto& tx : senders) EXPECT_EQ(tx.waiting_receivers(), 0u);
}

}  // namespace
