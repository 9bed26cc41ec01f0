#include "platform/async/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "tests/platform/async/async_test_support.hpp"

namespace {

using tovira::platform::async::CancellationToken;
using tovira::platform::async::CancelRegistration;
using tovira::testing::wait_until;

TEST(CancellationToken, CopiesShareOneFlagAndCancelIsIdempotent) {
  CancellationToken a;
  CancellationToken b = a;
  CancellationToken other;
  int runs = 0;
  auto reg = b.on_cancel([&] { ++runs; });
  EXPECT_FALSE(a.is_cancelled());
  a.cancel();
  a.cancel();
  b.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == other);
}

TEST(CancellationToken, CallbacksRunOnCancelInRegistrationOrder) {
  CancellationToken t;
  std::vector<int> order;
  auto r1 = t.on_cancel([&] { order.push_back(1); });
  auto r2 = t.on_cancel([&] { order.push_back(2); });
  auto r3 = t.on_cancel([&] { order.push_back(3); });
  EXPECT_TRUE(r2.active());
  t.cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(r2.active());
}

TEST(CancellationToken, CallbackRegisteredAfterCancelRunsAtOnceOnTheCallingThread) {
  CancellationToken t;
  t.cancel();
  std::thread::id ran_on;
  auto reg = t.on_cancel([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(reg.active());
}

TEST(CancellationToken, DroppedRegistrationNeverRuns) {
  CancellationToken t;
  bool ran_dropped = false, ran_reset = false, ran_kept = false;
  {
    auto reg = t.on_cancel([&] { ran_dropped = true; });
  }
  auto reset = t.on_cancel([&] { ran_reset = true; });
  reset.reset();
  auto kept = t.on_cancel([&] { ran_kept = true; });
  CancelRegistration moved = std::move(kept);
  t.cancel();
  EXPECT_FALSE(ran_dropped);
  EXPECT_FALSE(ran_reset);
  EXPECT_TRUE(ran_kept);
}

TEST(CancellationToken, MoveAssigningARegistrationUnregistersTheOldOne) {
  CancellationToken t;
  bool first = false, second = false;
  auto reg = t.on_cancel([&] { first = true; });
  reg = t.on_cancel([&] { second = true; });
  t.cancel();
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();

  bool grandchild_callback = false;
  auto reg = grandchild.on_cancel([&] { grandchild_callback = true; });

  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(grandchild_callback);
}

TEST(CancellationToken, ChildOfCancelledTokenStartsCancelled) {
  CancellationToken parent;
  parent.cancel();
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, ParentDoesNotKeepADroppedChildAlive) {
  CancellationToken parent;
  auto live = std::make_shared<int>(0);
  std::weak_ptr<int> watch = live;
  {
    auto child = parent.child();
    auto reg = child.on_cancel([keep = live] {});
    // The child's state (and its callbacks) must go with its last handle although the
    // parent, never cancelled, still has the child's link registered.
  }
  live.reset();
  EXPECT_TRUE(watch.expired());
  parent.cancel();
}

TEST(CancellationToken, CallbackMayUseItsOwnTokenAndRegistration) {
  CancellationToken t;
  CancelRegistration self;
  bool nested = false;
  self = t.on_cancel([&] {
    self.reset();  // dropping its own registration from inside must not deadlock
    auto inner = t.on_cancel([&] { nested = true; });
    t.cancel();
  });
  t.cancel();
  EXPECT_TRUE(nested);
}

TEST(CancellationToken, DroppingRegistrationWaitsForACallbackRunningElsewhere) {
  CancellationToken t;
  std::atomic<bool> in_callback{false}, callback_done{false};
  std::latch release(1);
  auto reg = t.on_cancel([&] {
    in_callback = true;
    release.wait();
    callback_done = true;
  });
  std::thread canceller([&] { t.cancel(); });
  ASSERT_TRUE(wait_until([&] { return in_callback.load(); }));

  std::atomic<bool> reset_returned{false};
  bool done_when_reset_returned = false;
  std::thread dropper([&] {
    reg.reset();
    done_when_reset_returned = callback_done.load();
    reset_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(reset_returned.load());
  release.count_down();
  dropper.join();
  canceller.join();
  EXPECT_TRUE(done_when_reset_returned);
}

TEST(CancellationToken, ConcurrentRegistrationAndCancelRunEachLiveCallbackOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  constexpr int kSlots = kThreads * kPerThread;
  CancellationToken t;
  std::vector<std::atomic<int>> runs(kSlots);
  // For registrations dropped early: how often the callback had run when reset() returned.
  std::vector<int> runs_at_reset(kSlots, -1);
  std::vector<std::vector<CancelRegistration>> kept(kThreads);
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        int slot = th * kPerThread + i;
        auto reg = t.on_cancel([&runs, slot] { ++runs[slot]; });
        if (i % 3 == 0) {
          reg.reset();
          runs_at_reset[slot] = runs[slot].load();
        } else {
          kept[th].push_back(std::move(reg));
        }
      }
    });
  }
  start.arrive_and_wait();
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  t.cancel();
  for (auto& th : threads) th.join();
  for (int slot = 0; slot < kSlots; ++slot) {
    if (slot % kPerThread % 3 == 0) {
      EXPECT_EQ(runs[slot].load(), runs_at_reset[slot]) << "ran after its registration was dropped: " << slot;
      EXPECT_LE(runs[slot].load(), 1) << slot;
    } else {
      EXPECT_EQ(runs[slot].load(), 1) << slot;
    }
  }
}

}  // namespace
