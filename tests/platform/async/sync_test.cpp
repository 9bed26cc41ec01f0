#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/async/join_set.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/timer.hpp"
#include "tests/platform/async/async_test_support.hpp"

namespace {

using namespace tovira::platform::async;
using tovira::testing::FrameMarker;
using tovira::testing::new_flag;
using tovira::testing::wait_until;
using namespace std::chrono_literals;

class SyncTest : public ::testing::Test {
 protected:
  Runtime rt{4, 1};

  // Joins every task of the set, expecting each to have succeeded.
  template <typename T>
  void join_all(JoinSet<T>& set) {
    rt.block_on([&]() -> Task<void> {
      while (auto r = co_await set.join_next()) EXPECT_TRUE(r->has_value());
    });
  }
};

TEST_F(SyncTest, MutexExcludesAcrossThreadsEvenWhenHoldersSuspend) {
  constexpr int kTasks = 400;
  Mutex mutex;
  int counter = 0;  // deliberately not atomic: the mutex is what protects it
  std::atomic<int> inside{0}, most_inside{0};
  JoinSet<void> set(rt);
  for (int i = 0; i < kTasks; ++i) {
    set.spawn([&, i]() -> Task<void> {
      auto guard = co_await mutex.lock();
      int now = ++inside;
      int seen = most_inside.load();
      while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
      }
      int before = counter;
      if (i % 4 == 0) co_await sleep(std::chrono::microseconds(10));
      counter = before + 1;
      --inside;
    });
  }
  join_all(set);
  EXPECT_EQ(counter, kTasks);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(SyncTest, MutexPassesToWaitersInArrivalOrder) {
  Mutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held && held->owns_lock());
  EXPECT_FALSE(mutex.try_lock());
  std::mutex order_mutex;
  std::vector<int> order;
  JoinSet<void> set(rt);
  for (int i = 0; i < 6; ++i) {
    set.spawn([&, i]() -> Task<void> {
      auto guard = co_await mutex.lock();
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    ASSERT_TRUE(wait_until([&, i] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held->unlock();
  EXPECT_FALSE(held->owns_lock());
  join_all(set);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(SyncTest, AbortedMutexWaiterDoesNotBlockTheOthers) {
  Mutex mutex;
  auto held = mutex.try_lock();
  auto aborted_unwound = new_flag();
  auto first = rt.spawn([&, aborted_unwound]() -> Task<void> {
    FrameMarker m(aborted_unwound);
    auto guard = co_await mutex.lock();
    ADD_FAILURE() << "an aborted waiter got the lock";
  });
  ASSERT_TRUE(wait_until([&] { return mutex.waiting() == 1; }));
  auto got_it = new_flag();
  rt.spawn([&, got_it]() -> Task<void> {
    auto guard = co_await mutex.lock();
    got_it->store(true);
  });
  ASSERT_TRUE(wait_until([&] { return mutex.waiting() == 2; }));
  first.abort();
  ASSERT_TRUE(wait_until([&] { return aborted_unwound->load(); }));
  held.reset();
  ASSERT_TRUE(wait_until([&] { return got_it->load(); }));
  ASSERT_TRUE(wait_until([&] { return !mutex.is_locked(); }));
}

TEST_F(SyncTest, SemaphoreBoundsConcurrency) {
  constexpr std::size_t kPermits = 3;
  Semaphore sem(kPermits);
  std::atomic<int> inside{0}, most_inside{0};
  JoinSet<void> set(rt);
  for (int i = 0; i < 300; ++i) {
    set.spawn([&]() -> Task<void> {
      auto permit = co_await sem.acquire();
      int now = ++inside;
      int seen = most_inside.load();
      while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
      }
      co_await sleep(std::chrono::microseconds(20));
      --inside;
    });
  }
  join_all(set);
  EXPECT_LE(most_inside.load(), static_cast<int>(kPermits));
  EXPECT_GE(most_inside.load(), 2);  // and it did let several in at once
  EXPECT_EQ(sem.available(), kPermits);
}

TEST_F(SyncTest, LargeRequestAtTheFrontHoldsBackSmallerOnes) {
  Semaphore sem(2);
  auto both = sem.try_acquire(2);
  ASSERT_TRUE(both);
  std::atomic<int> got_big{0}, got_small{0};
  JoinSet<void> set(rt);
  set.spawn([&]() -> Task<void> {
    auto p = co_await sem.acquire(2);
    EXPECT_EQ(p.count(), 2u);
    got_big = 1;
    co_await sleep(1ms);
  });
  ASSERT_TRUE(wait_until([&] { return sem.waiting() == 1; }));
  set.spawn([&]() -> Task<void> {
    auto p = co_await sem.acquire(1);
    got_small = 1;
  });
  ASSERT_TRUE(wait_until([&] { return sem.waiting() == 2; }));

  // One permit back: enough for the small request, but it waits behind the big one.
  sem.add_permits(1);
  both->forget();
  EXPECT_FALSE(sem.try_acquire(1));  // nor may anyone jump the queue
  EXPECT_EQ(got_big.load() + got_small.load(), 0);
  sem.add_permits(1);
  join_all(set);
  EXPECT_EQ(got_big.load(), 1);
  EXPECT_EQ(got_small.load(), 1);
  EXPECT_EQ(sem.available(), 2u);
}

TEST_F(SyncTest, AbortingTheFrontWaiterLetsTheNextOnesThrough) {
  Semaphore sem(1);
  auto one = sem.try_acquire();
  ASSERT_TRUE(one);
  auto big = rt.spawn([&]() -> Task<void> { auto p = co_await sem.acquire(5); });
  ASSERT_TRUE(wait_until([&] { return sem.waiting() == 1; }));
  auto small_done = new_flag();
  rt.spawn([&, small_done]() -> Task<void> {
    auto p = co_await sem.acquire(1);
    small_done->store(true);
  });
  ASSERT_TRUE(wait_until([&] { return sem.waiting() == 2; }));
  one.reset();  // back to one permit: still not enough for the front request
  EXPECT_FALSE(small_done->load());
  big.abort();
  ASSERT_TRUE(wait_until([&] { return small_done->load(); }));
  ASSERT_TRUE(wait_until([&] { return sem.available() == 1 && sem.waiting() == 0; }));
}

TEST_F(SyncTest, PermitsReturnOnDestructionAndMoveWithTheirOwner) {
  Semaphore sem(4);
  {
    auto a = sem.try_acquire(3);
    ASSERT_TRUE(a);
    EXPECT_EQ(sem.available(), 1u);
    Permit moved = std::move(*a);
    EXPECT_EQ(moved.count(), 3u);
    EXPECT_FALSE(*a);
    Permit target = *sem.try_acquire(1);
    target = std::move(moved);  // the single permit target held goes back
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 4u);
  auto zero = rt.block_on(sem.acquire(0));
  EXPECT_EQ(zero.count(), 0u);
}

}  // namespace
