#include "platform/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/cancel.hpp"
#include "platform/async/cancelled.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/timer.hpp"
#include "tests/platform/async/async_test_support.hpp"

namespace {

using namespace tovira::platform::async;
using tovira::testing::eventually;
using tovira::testing::FrameMarker;
using tovira::testing::new_flag;
using tovira::testing::wait_until;
using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsTheValueComputedOnAnIoThread) {
  Runtime rt(2, 1);
  bool on_io = false;
  int v = rt.block_on([&]() -> Task<int> {
    on_io = rt.in_io_thread();
    co_await sleep(1ms);
    co_return 42;
  });
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(on_io);
  EXPECT_FALSE(rt.in_io_thread());
  rt.block_on([]() -> Task<void> { co_return; });
}

TEST(Runtime, TasksRunInParallelOnSeveralIoThreads) {
  // Each task blocks its thread until all have arrived, which only happens if the runtime
  // really runs them on distinct threads at once.
  constexpr int kThreads = 4;
  Runtime rt(kThreads, 1);
  std::latch all_in(kThreads);
  std::atomic<int> done{0};
  std::mutex ids_mutex;
  std::set<std::thread::id> ids;
  for (int i = 0; i < kThreads; ++i) {
    rt.spawn([&]() -> Task<void> {
      {
        std::lock_guard lock(ids_mutex);
        ids.insert(std::this_thread::get_id());
      }
      all_in.count_down();
      auto end = std::chrono::steady_clock::now() + tovira::testing::kPatience;
      while (!all_in.try_wait() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      ++done;
      co_return;
    });
  }
  ASSERT_TRUE(wait_until([&] { return done.load() == kThreads; }));
  EXPECT_TRUE(all_in.try_wait());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
}

TEST(Runtime, ManySpawnedTasksAllRun) {
  Runtime rt(4, 1);
  std::atomic<int> sum{0};
  for (int i = 1; i <= 1000; ++i) {
    rt.spawn([&sum, i]() -> Task<void> {
      co_await sleep(std::chrono::microseconds(i % 7));
      sum += i;
    });
  }
  ASSERT_TRUE(wait_until([&] { return sum.load() == 1000 * 1001 / 2; }));
  ASSERT_TRUE(wait_until([&] { return rt.live_tasks() == 0; }));
}

TEST(Runtime, SpawnBlockingRunsOnThePoolAndResumesOnTheIoContext) {
  Runtime rt(2, 2);
  struct Seen {
    bool fn_on_pool = false, fn_on_io = true, after_on_io = false;
  } seen;
  int v = rt.block_on([&]() -> Task<int> {
    auto job = [&seen, &rt] {
      seen.fn_on_pool = rt.in_blocking_pool();
      seen.fn_on_io = rt.in_io_thread();
      return 7;
    };
    int r = co_await rt.spawn_blocking(std::move(job));
    seen.after_on_io = rt.in_io_thread();
    co_await rt.spawn_blocking([] {});
    co_return r;
  });
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(seen.fn_on_pool);
  EXPECT_FALSE(seen.fn_on_io);
  EXPECT_TRUE(seen.after_on_io);
}

bool wait_for_flag(std::shared_ptr<std::atomic<bool>> flag) {
  auto end = std::chrono::steady_clock::now() + tovira::testing::kPatience;
  while (!flag->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100us);
  return flag->load();
}

void set_flag(std::shared_ptr<std::atomic<bool>> flag) { flag->store(true); }

TEST(Runtime, SpawnBlockingTakesArgumentsByValueAndDestroysThemOnce) {
  Runtime rt(2, 1);
  auto live = std::make_shared<std::atomic<int>>(0);
  int v = rt.block_on([&]() -> Task<int> {
    auto sum = [](std::unique_ptr<int> p, tovira::testing::Tracked t, int k) { return *p + t.value + k; };
    co_return co_await rt.spawn_blocking(sum, std::make_unique<int>(40), tovira::testing::Tracked(1, live), 1);
  });
  EXPECT_EQ(v, 42);
  EXPECT_EQ(live->load(), 0);
}

// A thread held in standby runs the job handed to it, on the pool, and the caller resumes on
// its io thread with the value; an empty standby and one whose thread already left (it waits
// a few milliseconds at most) post the job as spawn_blocking does.
TEST(Runtime, StandbyRunsTheJobHandedToItOnThePool) {
  Runtime rt(2, 2);
  struct Case {
    const char* name;
    bool hold;
    std::chrono::milliseconds before_hand_over;
  };
  const Case cases[] = {
      {"handed over at once", true, 0ms},
      {"handed over after the thread left", true, 30ms},
      {"no thread held", false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      bool on_pool = false, after_on_io = false;
    } seen;
    int v = rt.block_on([&]() -> Task<int> {
      Standby standby = c.hold ? rt.stand_by() : Standby();
      // A machine short of cores holds no thread even when asked.
      if (!c.hold) {
        EXPECT_FALSE(static_cast<bool>(standby));
      }
      if (c.before_hand_over > 0ms) co_await sleep(c.before_hand_over);
      auto job = [&seen, &rt] {
        seen.on_pool = rt.in_blocking_pool();
        return 7;
      };
      auto run = rt.spawn_blocking_on(std::move(standby), std::move(job));
      int r = co_await std::move(run);
      seen.after_on_io = rt.in_io_thread();
      co_return r;
    });
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(seen.on_pool);
    EXPECT_TRUE(seen.after_on_io);
  }
}

// What a standby is given to ready runs first on its thread and is destroyed there: after the
// job when one is handed over, at once when the standby is dropped unused.
TEST(Runtime, AStandbyReadiesOnItsOwnThreadAndLetsGoThere) {
  Runtime rt(2, 2);
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> steps;
    std::vector<std::thread::id> threads;
    void add(const char* step) {
      std::lock_guard lock(mutex);
      steps.push_back(step);
      threads.push_back(std::this_thread::get_id());
    }
  };
  struct Ready {
    std::shared_ptr<Seen> seen;
    explicit Ready(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    Ready(Ready&&) = default;
    ~Ready() {
      if (seen) seen->add("gone");
    }
    void operator()() { seen->add("ready"); }
  };
  for (bool handed : {true, false}) {
    SCOPED_TRACE(handed ? "handed a job" : "dropped unused");
    auto seen = std::make_shared<Seen>();
    bool held = rt.block_on([&]() -> Task<bool> {
      Standby standby = rt.stand_by(Ready(seen));
      if (!standby) co_return false;  // a machine short of cores holds no thread
      if (!handed) co_return true;
      auto job = [seen] { seen->add("job"); };
      co_await rt.spawn_blocking_on(std::move(standby), std::move(job));
      co_return true;
    });
    if (!held) GTEST_SKIP() << "no thread is held on this machine";
    std::vector<std::string> expected =
        handed ? std::vector<std::string>{"ready", "job", "gone"} : std::vector<std::string>{"ready", "gone"};
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(seen->mutex);
      return seen->steps.size() == expected.size();
    }));
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->steps, expected);
    for (std::thread::id id : seen->threads) EXPECT_EQ(id, seen->threads.front());
    EXPECT_NE(seen->threads.front(), std::this_thread::get_id());
  }
}

// Dropped unused, a standby gives its thread back at once: on a pool of one thread, a job
// queued behind many dropped standbys runs long before they could have waited their time.
TEST(Runtime, AStandbyDroppedUnusedGivesItsThreadBack) {
  Runtime rt(1, 1);
  constexpr int kDropped = 400;  // each would hold the only thread for milliseconds
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kDropped; ++i) {
    Standby dropped = rt.stand_by();
    Standby moved = std::move(dropped);
    EXPECT_FALSE(static_cast<bool>(dropped));
  }
  int v = rt.block_on([&]() -> Task<int> { co_return co_await rt.spawn_blocking([] { return 3; }); });
  EXPECT_EQ(v, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kDropped * 5 / 2));
}

// The standby's own wait may still sit in the pool's queue behind busy threads when its job
// is handed over: the job runs when the wait comes up, exactly once.
TEST(Runtime, AJobHandedToAStandbyStillQueuedRunsWhenItComesUp) {
  Runtime rt(1, 1);
  auto release = new_flag();
  auto busy_running = new_flag();
  auto runs = std::make_shared<std::atomic<int>>(0);
  rt.spawn([&rt, release, busy_running]() -> Task<void> {
    auto busy = [release, busy_running] {
      busy_running->store(true);
      wait_for_flag(release);
    };
    co_await rt.spawn_blocking(std::move(busy));
  });
  ASSERT_TRUE(wait_for_flag(busy_running));  // the only pool thread is taken
  std::thread opener([release] {
    std::this_thread::sleep_for(20ms);
    release->store(true);
  });
  int v = rt.block_on([&]() -> Task<int> {
    Standby standby = rt.stand_by();  // its wait is queued behind the busy job
    auto job = [runs] { return ++*runs; };
    auto handed = rt.spawn_blocking_on(std::move(standby), std::move(job));
    co_return co_await std::move(handed);
  });
  opener.join();
  EXPECT_EQ(v, 1);
  EXPECT_EQ(runs->load(), 1);
}

// Many tasks each holding a thread and handing it a job, some after a pause, some dropping
// their standby: every job runs once and gives its own value back.
TEST(Runtime, ManyStandbysAtOnceEachRunTheirOwnJob) {
  Runtime rt(2, 3);
  constexpr int kTasks = 8, kRounds = 150;
  std::atomic<int> wrong{0}, finished{0};
  for (int t = 0; t < kTasks; ++t) {
    rt.spawn([&rt, &wrong, &finished, t]() -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        Standby standby = rt.stand_by();
        if ((i + t) % 7 == 0) {
          standby = Standby();
          continue;
        }
        if ((i + t) % 5 == 0) co_await sleep(std::chrono::microseconds(200 * (i % 4)));
        int expected = t * 1000 + i;
        auto job = [expected] { return expected; };
        auto run = rt.spawn_blocking_on(std::move(standby), std::move(job));
        int got = co_await std::move(run);
        if (got != expected) wrong.fetch_add(1);
      }
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(wait_until([&] { return finished.load() == kTasks; }));
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Runtime, BlockingWorkDoesNotStallTheIoThread) {
  // One io thread: if the blocking function ran there, the task that releases it could
  // never run.
  Runtime rt(1, 1);
  auto released = std::make_shared<std::atomic<bool>>(false);
  bool finished = rt.block_on([&]() -> Task<bool> {
    rt.spawn([released]() -> Task<void> {
      co_await sleep(5ms);
      released->store(true);
    });
    co_return co_await rt.spawn_blocking(wait_for_flag, released);
  });
  EXPECT_TRUE(finished);
}

// Long jobs queue on their own pool: with all of its threads held, they wait there while the
// blocking pool still serves short work at once, and the next long job runs as one ends.
TEST(Runtime, LongJobsNeverTakeTheBlockingPool) {
  Runtime rt(1, 1, 2);
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  auto hold = [](std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<std::atomic<int>> count) {
    ++*count;
    return wait_for_flag(std::move(flag));
  };
  for (int i = 0; i < 3; ++i)
    rt.spawn([&rt, hold, released, started, done]() -> Task<void> {
      bool ok = co_await rt.spawn_long_blocking(hold, released, started);
      if (ok) ++*done;
    });
  ASSERT_TRUE(wait_until([&] { return started->load() == 2; }));
  bool in_pool = rt.block_on([&]() -> Task<bool> {
    auto short_work = [&rt] { return rt.in_blocking_pool(); };
    co_return co_await rt.spawn_blocking(std::move(short_work));
  });
  EXPECT_TRUE(in_pool);
  EXPECT_EQ(started->load(), 2);
  released->store(true);
  ASSERT_TRUE(wait_until([&] { return done->load() == 3; }));
}

// Waits on peers run side by side on threads of their own, as many as the runtime keeps for
// them: with every one of those held, short work still runs on the blocking pool at once,
// and the wait beyond them runs as soon as one ends.
TEST(Runtime, PeerWaitsNeverTakeTheBlockingPool) {
  Runtime rt(1, 1, 1);
  constexpr int kWaits = static_cast<int>(Runtime::kPeerWaitThreads) + 1;
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  auto hold = [](std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<std::atomic<int>> count) {
    ++*count;
    return wait_for_flag(std::move(flag));
  };
  for (int i = 0; i < kWaits; ++i)
    rt.spawn([&rt, hold, released, started, done]() -> Task<void> {
      bool ok = co_await rt.spawn_peer_wait(hold, released, started);
      if (ok) ++*done;
    });
  ASSERT_TRUE(wait_until([&] { return started->load() == kWaits - 1; }));
  bool in_pool = rt.block_on([&]() -> Task<bool> {
    auto short_work = [&rt] { return rt.in_blocking_pool(); };
    co_return co_await rt.spawn_blocking(std::move(short_work));
  });
  EXPECT_TRUE(in_pool);
  EXPECT_EQ(started->load(), kWaits - 1);
  released->store(true);
  ASSERT_TRUE(wait_until([&] { return done->load() == kWaits; }));
}

struct Payload {
  explicit Payload(std::shared_ptr<std::atomic<int>> d) : destroyed(std::move(d)) {}
  Payload(Payload&& o) noexcept : destroyed(std::move(o.destroyed)) {}
  ~Payload() {
    if (destroyed) ++*destroyed;
  }
  std::shared_ptr<std::atomic<int>> destroyed;
};

TEST(Runtime, AbortedTaskStopsWaitingForBlockingWorkWhoseResultIsDropped) {
  Runtime rt(2, 1);
  auto release = std::make_shared<std::latch>(1);
  auto started = new_flag();
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto unwound = new_flag();
  auto saw_abort = new_flag();
  auto task = rt.spawn([&]() -> Task<void> {
    FrameMarker marker(unwound);
    auto job = [=] {
      started->store(true);
      release->wait();
      return Payload(destroyed);
    };
    try {
      co_await rt.spawn_blocking(std::move(job));
    } catch (const boost::system::system_error& e) {
      saw_abort->store(e.code() == boost::asio::error::operation_aborted);
    }
  });
  ASSERT_TRUE(wait_until([&] { return started->load(); }));
  task.abort();
  ASSERT_TRUE(wait_until([&] { return unwound->load(); }));
  EXPECT_TRUE(saw_abort->load());
  EXPECT_EQ(destroyed->load(), 0);
  release->count_down();
  ASSERT_TRUE(wait_until([&] { return destroyed->load() >= 1; }));
}

TEST(Runtime, BlockingWorkAbandonedBeforeItStartsNeverRuns) {
  Runtime rt(2, 1);  // one pool thread, kept busy below
  auto release = std::make_shared<std::latch>(1);
  auto busy = new_flag();
  auto second_ran = new_flag();
  auto first_done = new_flag();
  rt.spawn([&]() -> Task<void> {
    auto job = [=] {
      busy->store(true);
      release->wait();
    };
    co_await rt.spawn_blocking(std::move(job));
    first_done->store(true);
  });
  ASSERT_TRUE(wait_until([&] { return busy->load(); }));
  auto unwound = new_flag();
  auto second = rt.spawn([&]() -> Task<void> {
    FrameMarker marker(unwound);
    co_await rt.spawn_blocking(set_flag, second_ran);
  });
  // Give the second job time to be queued behind the first, then drop its waiter.
  std::this_thread::sleep_for(5ms);
  second.abort();
  ASSERT_TRUE(wait_until([&] { return unwound->load(); }));
  release->count_down();
  ASSERT_TRUE(wait_until([&] { return first_done->load(); }));
  rt.shutdown();  // joins the pool: anything queued has had its chance to run
  EXPECT_FALSE(second_ran->load());
}

TEST(Runtime, AbortUnwindsASleepingTask) {
  Runtime rt(2, 1);
  auto unwound = new_flag();
  auto task = rt.spawn([unwound]() -> Task<void> {
    FrameMarker marker(unwound);
    co_await sleep(std::chrono::hours(1));
  });
  EXPECT_FALSE(task.finished());
  std::this_thread::sleep_for(1ms);
  task.abort();
  ASSERT_TRUE(wait_until([&] { return unwound->load() && task.finished(); }));
  task.abort();  // harmless once finished
}

TEST(Runtime, ShutdownAbortsEveryKindOfWaitAndUnwindsTheFrames) {
  auto rt = std::make_unique<Runtime>(3, 1);
  Runtime& runtime = *rt;  // unique_ptr::reset() clears rt before the destructor runs
  auto [tx, rx] = channel<int>(1);
  Mutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  CancellationToken never;

  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  // The factory form keeps each coroutine lambda (and so its captures) alive while it runs.
  auto add = [&](auto make) {
    auto flag = new_flag();
    flags.push_back(flag);
    runtime.spawn([make, flag] { return make(flag); });
  };
  add([&](auto f) -> Task<void> {
    FrameMarker m(f);
    co_await sleep(std::chrono::hours(1));
  });
  add([&, r = &rx](auto f) -> Task<void> {
    FrameMarker m(f);
    co_await r->recv();
  });
  add([&](auto f) -> Task<void> {
    FrameMarker m(f);
    co_await cancelled(never);
  });
  add([&](auto f) -> Task<void> {
    FrameMarker m(f);
    auto g = co_await mutex.lock();
  });
  add([&](auto f) -> Task<void> {
    FrameMarker m(f);
    co_await runtime.spawn_blocking([] { std::this_thread::sleep_for(20ms); });
    co_await sleep(std::chrono::hours(1));
  });
  ASSERT_TRUE(wait_until([&] { return mutex.waiting() == 1 && tx.waiting_receivers() == 1; }));
  rt.reset();
  for (auto& f : flags) EXPECT_TRUE(f->load());
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_EQ(tx.waiting_receivers(), 0u);
}

TEST(Runtime, TaskSpawnedDuringShutdownNeverStarts) {
  Runtime rt(2, 1);
  auto late_ran = new_flag();
  auto started = new_flag();
  rt.spawn([&]() -> Task<void> {
    started->store(true);
    try {
      co_await sleep(std::chrono::hours(1));
    } catch (...) {
      // Aborted by shutdown: try to start another task on the way out.
      rt.spawn([late_ran]() -> Task<void> {
        late_ran->store(true);
        co_await sleep(std::chrono::hours(1));
      });
      throw;
    }
  });
  ASSERT_TRUE(wait_until([&] { return started->load(); }));
  rt.shutdown();
  EXPECT_FALSE(late_ran->load());
  EXPECT_EQ(rt.live_tasks(), 0u);
  EXPECT_TRUE(rt.has_shut_down());
}

TEST(Runtime, SpawningFromManyThreadsWhileShuttingDownIsSafe) {
  // Tasks keep arriving from plain threads and from tasks while the runtime shuts down;
  // every task that got to run must have been unwound, and nothing may hang or race.
  auto rt = std::make_unique<Runtime>(4, 1);
  Runtime& runtime = *rt;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0}, unwound{0};
  auto body = [&]() -> Task<void> {
    ++started;
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{unwound};
    co_await sleep(std::chrono::hours(1));
  };
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&] {
      while (!stop.load()) {
        runtime.spawn(body);
        runtime.spawn([&]() -> Task<void> {
          runtime.spawn(body);  // and from inside a task
          co_return;
        });
        std::this_thread::yield();
      }
    });
  }
  ASSERT_TRUE(wait_until([&] { return started.load() > 200; }));
  runtime.shutdown();
  stop = true;
  for (auto& t : spawners) t.join();
  rt.reset();
  EXPECT_EQ(unwound.load(), started.load());
}

TEST(RuntimeDeathTest, ExceptionEscapingASpawnedTaskEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(1, 1);
        rt.spawn([]() -> Task<void> {
          co_await sleep(1ms);
          throw std::runtime_error("boom in a task");
        });
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "a spawned task let an exception escape: boom in a task");
}

}  // namespace
