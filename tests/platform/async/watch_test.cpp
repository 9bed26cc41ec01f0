#include "platform/async/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/join_set.hpp"
#include "platform/async/timer.hpp"
#include "tests/platform/async/async_test_support.hpp"

namespace {

using namespace tovira::platform::async;
using tovira::testing::wait_until;
using namespace std::chrono_literals;

class WatchTest : public ::testing::Test {
 protected:
  Runtime rt{3, 1};
};

TEST_F(WatchTest, BorrowSeesTheLatestValue) {
  Watch<std::string> w("idle");
  auto rx = w.subscribe();
  EXPECT_EQ(w.borrow(), "idle");
  EXPECT_EQ(rx.borrow(), "idle");
  EXPECT_FALSE(rx.has_changed());
  w.send("busy");
  EXPECT_EQ(rx.borrow(), "busy");
  EXPECT_TRUE(rx.has_changed());  // borrow() does not mark
  EXPECT_EQ(rx.borrow_and_mark(), "busy");
  EXPECT_FALSE(rx.has_changed());
  w.modify([](std::string& s) { s += "!"; });
  EXPECT_EQ(rx.borrow(), "busy!");
  EXPECT_EQ(w.version(), 2u);
}

TEST_F(WatchTest, ChangedWaitsForTheNextValueAndSkipsIntermediateOnes) {
  Watch<int> w(0);
  auto rx = w.subscribe();
  std::thread sender([&] {
    ASSERT_TRUE(wait_until([&] { return w.waiting() == 1; }));
    w.send(1);
  });
  bool changed = rt.block_on(rx.changed());
  sender.join();
  EXPECT_TRUE(changed);
  EXPECT_EQ(rx.borrow(), 1);

  // Several sends while nobody waits are seen as one change, with the last value.
  w.send(2);
  w.send(3);
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(WatchTest, DroppingTheWatchEndsChanged) {
  auto w = std::make_unique<Watch<int>>(0);
  auto rx = w->subscribe();
  auto late = w->subscribe();
  w->send(5);
  std::thread dropper([&] {
    ASSERT_TRUE(wait_until([&] { return w->waiting() == 1; }));
    w.reset();
  });
  // The unseen 5 first, then the end.
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_FALSE(rt.block_on(rx.changed()));
  dropper.join();
  EXPECT_EQ(rx.borrow(), 5);
  EXPECT_TRUE(rt.block_on(late.changed()));
  EXPECT_FALSE(rt.block_on(late.changed()));
}

TEST_F(WatchTest, OneSendWakesEveryWaitingReceiver) {
  constexpr int kReceivers = 20;
  Watch<int> w(0);
  JoinSet<int> waiting(rt);
  for (int i = 0; i < kReceivers; ++i) {
    waiting.spawn([rx = w.subscribe()]() mutable -> Task<int> {
      co_await rx.changed();
      co_return rx.borrow();
    });
  }
  ASSERT_TRUE(wait_until([&] { return w.waiting() == kReceivers; }));
  w.send(8);
  int woken = rt.block_on([&]() -> Task<int> {
    int n = 0;
    while (auto r = co_await waiting.join_next()) {
      EXPECT_EQ(r->value(), 8);
      ++n;
    }
    co_return n;
  });
  EXPECT_EQ(woken, kReceivers);
}

TEST_F(WatchTest, ReadersSeeMonotonicValuesUpToTheLast) {
  // A writer counts up from another task while readers on other threads follow; each
  // reader must only ever see the value grow and must end having seen the final one.
  constexpr int kLast = 5000;
  constexpr int kReaders = 6;
  auto w = std::make_shared<Watch<int>>(0);
  JoinSet<int> readers(rt);
  for (int r = 0; r < kReaders; ++r) {
    readers.spawn([rx = w->subscribe()]() mutable -> Task<int> {
      int last = 0;
      for (;;) {
        bool more = co_await rx.changed();
        if (!more) break;
        int now = rx.borrow_and_mark();
        EXPECT_GE(now, last);
        last = now;
      }
      co_return last;
    });
  }
  rt.spawn([w]() mutable -> Task<void> {
    for (int i = 1; i <= kLast; ++i) {
      w->send(i);
      if (i % 64 == 0) co_await sleep(10us);
    }
    w.reset();
  });
  w.reset();
  rt.block_on([&]() -> Task<void> {
    while (auto r = co_await readers.join_next()) EXPECT_EQ(r->value(), kLast);
  });
}

}  // namespace
