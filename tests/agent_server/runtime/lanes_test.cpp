// The serving order both hosts share: a session's frames one at a time in arrival order,
// sessions beside each other, and a frame that must see everything before it (a barrier)
// served alone, holding back what comes after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/runtime/serve.hpp"
#include "platform/async/runtime.hpp"

namespace {

namespace rt = tovira_app_server::runtime;
using namespace std::chrono_literals;

// What the jobs did, in the order they did it.
class Journal {
 public:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(what));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A gate a job waits at until the test opens it (at most a few seconds, so a fault fails
// the test instead of hanging it).
class Gate {
 public:
  void open() { opened_.set_value(); }
  bool wait() { return future_.wait_for(5s) == std::future_status::ready; }

 private:
  std::promise<void> opened_;
  std::shared_future<void> future_ = opened_.get_future().share();
};

TEST(Lanes, ASessionsFramesRunInOrderWhileAnotherSessionGoesOn) {
  tovira::platform::async::Runtime executor(2, 4);
  rt::Lanes lanes(executor);
  Journal journal;
  Gate first_may_end;
  std::promise<void> other_ran;
  lanes.push("a", [&] {
    journal.note("a1 start");
    EXPECT_TRUE(first_may_end.wait());
    journal.note("a1 end");
  });
  lanes.push("a", [&] { journal.note("a2"); });
  lanes.push("b", [&] {
    journal.note("b1");
    other_ran.set_value();
  });
  // The other session's frame is served while the first session's long one still runs.
  ASSERT_EQ(other_ran.get_future().wait_for(5s), std::future_status::ready);
  first_may_end.open();
  lanes.drain();
  std::vector<std::string> done = journal.entries();
  ASSERT_EQ(done.size(), 4u);
  auto at = [&](const std::string& what) { return std::find(done.begin(), done.end(), what) - done.begin(); };
  EXPECT_LT(at("b1"), at("a1 end"));
  EXPECT_LT(at("a1 end"), at("a2"));
  executor.shutdown();
}

TEST(Lanes, ABarrierWaitsForEverythingBeforeItAndHoldsBackEverythingAfter) {
  tovira::platform::async::Runtime executor(2, 4);
  rt::Lanes lanes(executor);
  Journal journal;
  Gate before_may_end;
  Gate barrier_may_end;
  std::promise<void> before_started;
  std::promise<void> barrier_started;
  lanes.push("a", [&] {
    journal.note("before start");
    before_started.set_value();
    EXPECT_TRUE(before_may_end.wait());
    journal.note("before end");
  });
  lanes.push_barrier([&] {
    journal.note("barrier start");
    barrier_started.set_value();
    EXPECT_TRUE(barrier_may_end.wait());
    journal.note("barrier end");
  });
  // Frames of any session after the barrier, and a second barrier, wait for it.
  lanes.push("b", [&] { journal.note("after b"); });
  lanes.push("a", [&] { journal.note("after a"); });
  lanes.push_barrier([&] { journal.note("second barrier"); });
  lanes.push("c", [&] { journal.note("after second"); });
  ASSERT_EQ(before_started.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"before start"});
  before_may_end.open();
  ASSERT_EQ(barrier_started.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"before start", "before end", "barrier start"}));
  barrier_may_end.open();
  lanes.drain();
  std::vector<std::string> done = journal.entries();
  ASSERT_EQ(done.size(), 8u);
  EXPECT_EQ(done[3], "barrier end");
  // The two frames between the barriers ran in either order, both before the second one.
  EXPECT_EQ((std::set<std::string>{done[4], done[5]}), (std::set<std::string>{"after a", "after b"}));
  EXPECT_EQ(done[6], "second barrier");
  EXPECT_EQ(done[7], "after second");
  executor.shutdown();
}

TEST(Lanes, DrainWaitsForHeldFramesToo) {
  tovira::platform::async::Runtime executor(2, 4);
  rt::Lanes lanes(executor);
  Journal journal;
  lanes.push_barrier([&] {
    std::this_thread::sleep_for(30ms);
    journal.note("barrier");
  });
  for (int i = 0; i < 20; ++i) lanes.push(std::to_string(i % 3), [&journal, i] { journal.note(std::to_string(i)); });
  lanes.drain();
  std::vector<std::string> done = journal.entries();
  ASSERT_EQ(done.size(), 21u);
  EXPECT_EQ(done.front(), "barrier");
  executor.shutdown();
}

}  // namespace
