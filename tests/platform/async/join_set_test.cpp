#include "platform/async/join_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/oneshot.hpp"
#include "platform/async/timer.hpp"
#include "tests/platform/async/async_test_support.hpp"

namespace {

using namespace tovira::platform::async;
using tovira::testing::FrameMarker;
using tovira::testing::new_flag;
using tovira::testing::wait_until;
using namespace std::chrono_literals;

class JoinSetTest : public ::testing::Test {
 protected:
  Runtime rt{4, 1};
};

Task<int> wait_for_go(OneshotReceiver<int> go) {
  auto v = co_await go.recv();
  co_return v.value_or(-1);
}

TEST_F(JoinSetTest, ResultsComeInTheOrderTasksFinish) {
  JoinSet<int> set(rt);
  std::vector<OneshotSender<int>> go;
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = oneshot<int>();
    go.push_back(std::move(tx));
    set.spawn(wait_for_go(std::move(rx)));
  }
  EXPECT_EQ(set.size(), 3u);
  auto order = rt.block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> out;
    for (int i : {2, 0, 1}) {
      go[i].send(i * 10);
      auto r = co_await set.join_next();
      out.push_back(r->value());
    }
    EXPECT_FALSE((co_await set.join_next()).has_value());
    co_return out;
  });
  EXPECT_EQ(order, (std::vector<int>{20, 0, 10}));
  EXPECT_TRUE(set.empty());
}

TEST_F(JoinSetTest, EmptySetJoinsNothing) {
  JoinSet<void> set(rt);
  EXPECT_FALSE(rt.block_on(set.join_next()).has_value());
  EXPECT_FALSE(set.try_join_next().has_value());
}

TEST_F(JoinSetTest, AbortAllStopsRunningTasksButKeepsFinishedResults) {
  JoinSet<int> set(rt);
  std::vector<std::shared_ptr<std::atomic<bool>>> unwound;
  set.spawn([]() -> Task<int> { co_return 1; });
  ASSERT_TRUE(wait_until([&] { return set.size() == 1 && rt.live_tasks() == 0; }));
  for (int i = 0; i < 5; ++i) {
    auto flag = new_flag();
    unwound.push_back(flag);
    set.spawn([flag]() -> Task<int> {
      FrameMarker m(flag);
      co_await sleep(std::chrono::hours(1));
      co_return 2;
    });
  }
  set.abort_all();
  auto tally = rt.block_on([&]() -> Task<std::pair<int, int>> {
    int values = 0, aborted = 0;
    while (auto r = co_await set.join_next()) {
      if (r->has_value()) {
        EXPECT_EQ(r->value(), 1);
        ++values;
      } else {
        EXPECT_TRUE(r->error().aborted());
        ++aborted;
      }
    }
    co_return std::pair(values, aborted);
  });
  EXPECT_EQ(tally, std::pair(1, 5));
  for (auto& f : unwound) EXPECT_TRUE(f->load());
}

TEST_F(JoinSetTest, DestroyingTheSetAbortsItsTasks) {
  std::vector<std::shared_ptr<std::atomic<bool>>> unwound;
  {
    JoinSet<void> set(rt);
    for (int i = 0; i < 20; ++i) {
      auto flag = new_flag();
      unwound.push_back(flag);
      set.spawn([flag]() -> Task<void> {
        FrameMarker m(flag);
        co_await sleep(std::chrono::hours(1));
      });
    }
    ASSERT_TRUE(wait_until([&] { return rt.live_tasks() == 20; }));
  }
  ASSERT_TRUE(wait_until([&] { return rt.live_tasks() == 0; }));
  for (auto& f : unwound) EXPECT_TRUE(f->load());
}

TEST_F(JoinSetTest, AnEscapedExceptionIsReportedAsFailed) {
  JoinSet<int> set(rt);
  set.spawn([]() -> Task<int> {
    co_await sleep(1ms);
    throw std::runtime_error("task broke");
  });
  auto r = rt.block_on(set.join_next());
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().kind, JoinError::Kind::Failed);
  EXPECT_EQ(r->error().message, "task broke");
}

TEST_F(JoinSetTest, ManyTasksFromManyThreads) {
  constexpr int kTasks = 2000;
  JoinSet<int> set(rt);
  // Spawned from inside tasks on several io threads as well as from this thread.
  JoinSet<void> spawners(rt);
  for (int s = 0; s < 4; ++s) {
    spawners.spawn([&set, s]() -> Task<void> {
      for (int i = s; i < kTasks; i += 4) {
        set.spawn([i]() -> Task<int> {
          co_await sleep(std::chrono::microseconds(i % 11));
          co_return i;
        });
        if (i % 64 == 0) co_await sleep(1us);
      }
    });
  }
  auto sum = rt.block_on([&]() -> Task<long> {
    while (auto r = co_await spawners.join_next()) EXPECT_TRUE(r->has_value());
    long total = 0;
    int n = 0;
    while (auto r = co_await set.join_next()) {
      total += r->value();
      ++n;
    }
    EXPECT_EQ(n, kTasks);
    co_return total;
  });
  EXPECT_EQ(sum, static_cast<long>(kTasks) * (kTasks - 1) / 2);
}

TEST(JoinSetOnStoppedRuntime, TasksSpawnedAfterShutdownReportAborted) {
  Runtime rt(1, 1);
  JoinSet<int> set(rt);
  rt.shutdown();
  auto ran = new_flag();
  set.spawn([ran]() -> Task<int> {
    ran->store(true);
    co_return 1;
  });
  auto r = set.try_join_next();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_TRUE(r->error().aborted());
  EXPECT_FALSE(ran->load());
  EXPECT_TRUE(set.empty());
}

TEST_F(JoinSetTest, ShutdownWaitsForEveryTask) {
  JoinSet<void> set(rt);
  std::vector<std::shared_ptr<std::atomic<bool>>> unwound;
  for (int i = 0; i < 10; ++i) {
    auto flag = new_flag();
    unwound.push_back(flag);
    set.spawn([flag]() -> Task<void> {
      FrameMarker m(flag);
      co_await sleep(std::chrono::hours(1));
    });
  }
  rt.block_on(set.shutdown());
  EXPECT_TRUE(set.empty());
  for (auto& f : unwound) EXPECT_TRUE(f->load());
}

}  // namespace
