#include "platform/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/join_set.hpp"
#include "platform/async/timer.hpp"
#include "tests/platform/async/async_test_support.hpp"

namespace {

using namespace tovira::platform::async;
using tovira::testing::FrameMarker;
using tovira::testing::new_flag;
using tovira::testing::Tracked;
using tovira::testing::wait_until;
using namespace std::chrono_literals;

using IntReply = std::expected<int, OneshotError>;
using StringReply = std::expected<std::string, OneshotError>;

class OneshotTest : public ::testing::Test {
 protected:
  Runtime rt{3, 1};
};

TEST_F(OneshotTest, ValueSentBeforeOrAfterTheReceiverWaits) {
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_TRUE(tx.send("early"));
    auto got = rt.block_on(rx.recv());
    EXPECT_EQ(got, StringReply("early"));
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread sender([&tx] {
      ASSERT_TRUE(wait_until([&] { return tx.receiver_waiting(); }));
      EXPECT_TRUE(tx.send("late"));
    });
    auto got = rt.block_on(rx.recv());
    sender.join();
    EXPECT_EQ(got, StringReply("late"));
  }
}

TEST_F(OneshotTest, DroppedSenderIsReportedWhetherOrNotTheReceiverWaits) {
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt.block_on(rx.recv()), std::unexpected(OneshotError::SenderDropped));
  }
  {
    auto [tx, rx] = oneshot<int>();
    std::thread dropper([tx = std::move(tx)]() mutable {
      ASSERT_TRUE(wait_until([&] { return tx.receiver_waiting(); }));
      tx = OneshotSender<int>();
    });
    EXPECT_EQ(rt.block_on(rx.recv()), std::unexpected(OneshotError::SenderDropped));
    dropper.join();
  }
}

TEST_F(OneshotTest, SendFailsWhenTheReceiverIsGoneOrAValueWasSent) {
  auto live = std::make_shared<std::atomic<int>>(0);
  {
    auto [tx, rx] = oneshot<Tracked>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(Tracked(1, live)));
  }
  {
    auto [tx, rx] = oneshot<Tracked>();
    EXPECT_TRUE(tx.send(Tracked(1, live)));
    EXPECT_FALSE(tx.send(Tracked(2, live)));
    auto first = rx.try_recv();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->value, 1);
    auto second = rx.try_recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, std::unexpected(OneshotError::SenderDropped));
  }
  {
    // An unread value is destroyed with the receiver.
    auto [tx, rx] = oneshot<Tracked>();
    EXPECT_TRUE(tx.send(Tracked(3, live)));
    { auto gone = std::move(rx); }
  }
  EXPECT_EQ(live->load(), 0);
}

TEST_F(OneshotTest, TryRecvIsEmptyUntilSettled) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(rx.try_recv().has_value());
  tx.send(4);
  EXPECT_EQ(rx.try_recv(), std::optional(IntReply(4)));
}

TEST_F(OneshotTest, MoveOnlyValues) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  tx.send(std::make_unique<int>(9));
  auto got = rt.block_on(rx.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, 9);
}

TEST_F(OneshotTest, BlockingReceiveFromAPlainThread) {
  struct Case {
    const char* name;
    bool send;
    bool drop;
    std::optional<std::chrono::milliseconds> timeout;
    std::expected<int, OneshotError> expected;
  };
  const Case cases[] = {
      {"value from a task", true, false, std::nullopt, 5},
      {"value within timeout", true, false, 10s, 5},
      {"sender dropped", false, true, std::nullopt, std::unexpected(OneshotError::SenderDropped)},
      {"sender dropped within timeout", false, true, 10s, std::unexpected(OneshotError::SenderDropped)},
      {"nothing before timeout", false, false, 20ms, std::unexpected(OneshotError::TimedOut)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oneshot<int>();
    auto holder = std::make_shared<OneshotSender<int>>(std::move(tx));
    if (c.send || c.drop) {
      rt.spawn([holder, send = c.send]() -> Task<void> {
        co_await sleep(2ms);
        if (send) holder->send(5);
        *holder = OneshotSender<int>();
      });
    }
    EXPECT_EQ(rx.recv_blocking(c.timeout), c.expected);
    // The task is done with the sender before this thread touches the same handle.
    ASSERT_TRUE(wait_until([&] { return rt.live_tasks() == 0; }));
    *holder = OneshotSender<int>();
  }
}

TEST_F(OneshotTest, AbortedReceiverClosesTheChannel) {
  auto [tx, rx] = oneshot<int>();
  auto unwound = new_flag();
  auto task = rt.spawn([rx = std::move(rx), unwound]() mutable -> Task<void> {
    FrameMarker m(unwound);
    auto owned = std::move(rx);
    co_await owned.recv();
  });
  ASSERT_TRUE(wait_until([&] { return tx.receiver_waiting(); }));
  task.abort();
  ASSERT_TRUE(wait_until([&] { return unwound->load() && task.finished(); }));
  EXPECT_FALSE(tx.receiver_waiting());
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST_F(OneshotTest, ManyRepliesAcrossThreads) {
  // Request/reply pairs as modules use them: half the repliers answer, half give up.
  constexpr int kPairs = 1000;
  JoinSet<int> receivers(rt);
  JoinSet<void> repliers(rt);
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = oneshot<int>();
    receivers.spawn([rx = std::move(rx)]() mutable -> Task<int> {
      auto r = co_await rx.recv();
      co_return r ? *r : -1;
    });
    repliers.spawn([tx = std::move(tx), i]() mutable -> Task<void> {
      co_await sleep(std::chrono::microseconds(i % 13));
      if (i % 2 == 0) tx.send(i);
      tx = OneshotSender<int>();
    });
  }
  auto [sum, dropped] = rt.block_on([&]() -> Task<std::pair<long, int>> {
    long s = 0;
    int d = 0;
    while (auto r = co_await receivers.join_next()) {
      if (r->value() < 0) {
        ++d;
      } else {
        s += r->value();
      }
    }
    co_await repliers.shutdown();
    co_return std::pair<long, int>(s, d);
  });
  EXPECT_EQ(dropped, kPairs / 2);
  EXPECT_EQ(sum, 2L * (kPairs / 2) * (kPairs / 2 - 1) / 2);
}

}  // namespace
