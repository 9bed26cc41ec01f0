#include "platform/async/channel.hpp"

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
using tovira::testing::FrameMarker;
using tovira::testing::new_flag;
using tovira::testing::Tracked;
using tovira::testing::wait_until;
using namespace std::chrono_literals;

using IntRecv = std::expected<int, TryRecvError>;
using StringRecv = std::expected<std::string, TryRecvError>;

class ChannelTest : public ::testing::Test {
 protected:
  Runtime rt{4, 1};
};

TEST_F(ChannelTest, DeliversInOrderAndEndsWhenSendersAreGone) {
  auto [tx, rx] = channel<int>(3);
  auto tx2 = tx;
  rt.block_on([&]() -> Task<void> {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await tx.send(i));
  });
  auto refused = tx2.try_send(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, TrySendFailure::Full);
  tx = Sender<int>();
  EXPECT_EQ(rx.try_recv(), IntRecv(0));
  tx2 = Sender<int>();
  // Buffered values outlive the senders; the end comes after them.
  auto rest = rt.block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  });
  EXPECT_EQ(rest, (std::vector<int>{1, 2}));
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Closed));
}

TEST_F(ChannelTest, TrySendHandsTheValueBackWhenRefused) {
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a"));
  auto full = tx.try_send("b");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, TrySendFailure::Full);
  EXPECT_EQ(full.error().value, "b");
  EXPECT_EQ(rx.try_recv(), StringRecv("a"));
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
  rx.close();
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().reason, TrySendFailure::Closed);
  EXPECT_EQ(closed.error().value, "c");
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(ChannelTest, SendWaitsWhileFullAndWaitingSendersAreServedInArrivalOrder) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  JoinSet<bool> senders(rt);
  for (int i = 1; i <= 4; ++i) {
    senders.spawn([tx = tx, i]() mutable -> Task<bool> { co_return co_await tx.send(i); });
    // Start the next sender only once this one is parked, so arrival order is known.
    ASSERT_TRUE(wait_until([&, i] { return rx.waiting_senders() == static_cast<std::size_t>(i); }));
  }
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_FALSE(senders.try_join_next().has_value());
  auto got = rt.block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> out;
    for (int i = 0; i < 5; ++i) out.push_back(*co_await rx.recv());
    while (auto r = co_await senders.join_next()) EXPECT_TRUE(r->value());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(rx.waiting_senders(), 0u);
}

TEST_F(ChannelTest, AWaitingReceiverGetsTheValueDirectly) {
  auto [tx, rx] = channel<int>(1);
  std::thread sender([&] {
    ASSERT_TRUE(wait_until([&] { return tx.waiting_receivers() == 1; }));
    ASSERT_TRUE(tx.try_send(7));
  });
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(7));
  sender.join();
  EXPECT_EQ(rx.size(), 0u);
}

TEST_F(ChannelTest, WaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
  auto [tx, rx] = channel<int>(1);
  auto tx2 = tx;
  std::thread dropper([&] {
    ASSERT_TRUE(wait_until([&] { return tx.waiting_receivers() == 1; }));
    tx2 = Sender<int>();
    tx = Sender<int>();
  });
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  dropper.join();
}

TEST_F(ChannelTest, CloseAndDropRefuseWaitingSenders) {
  struct Case {
    const char* name;
    bool drop_receiver;  // otherwise close()
  };
  for (const Case c : {Case{"close", false}, Case{"drop", true}}) {
    SCOPED_TRACE(c.name);
    auto live = std::make_shared<std::atomic<int>>(0);
    {
      auto [tx, rx] = channel<Tracked>(1);
      ASSERT_TRUE(tx.try_send(Tracked(1, live)));
      JoinSet<bool> senders(rt);
      senders.spawn([tx = tx, live]() mutable -> Task<bool> { co_return co_await tx.send(Tracked(2, live)); });
      ASSERT_TRUE(wait_until([&] { return rx.waiting_senders() == 1; }));
      if (c.drop_receiver) {
        rx = Receiver<Tracked>();
      } else {
        rx.close();
      }
      auto result = rt.block_on(senders.join_next());
      ASSERT_TRUE(result && result->has_value());
      EXPECT_FALSE(result->value());
      EXPECT_FALSE(rt.block_on(tx.send(Tracked(3, live))));
      if (!c.drop_receiver) {
        // What was buffered before close() is still delivered, then the end.
        auto first = rt.block_on(rx.recv());
        ASSERT_TRUE(first);
        EXPECT_EQ(first->value, 1);
        EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
      }
    }
    EXPECT_EQ(live->load(), 0);
  }
}

TEST_F(ChannelTest, AbortedSenderLeavesTheQueueAndItsValueIsDropped) {
  auto live = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = channel<Tracked>(1);
  ASSERT_TRUE(tx.try_send(Tracked(1, live)));
  auto unwound = new_flag();
  auto task = rt.spawn([tx = tx, live, unwound]() mutable -> Task<void> {
    FrameMarker m(unwound);
    co_await tx.send(Tracked(2, live));
  });
  ASSERT_TRUE(wait_until([&] { return rx.waiting_senders() == 1; }));
  task.abort();
  ASSERT_TRUE(wait_until([&] { return unwound->load(); }));
  EXPECT_EQ(rx.waiting_senders(), 0u);
  EXPECT_EQ(rx.try_recv()->value, 1);
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
  EXPECT_EQ(live->load(), 0);
}

TEST_F(ChannelTest, AbortedReceiverLeavesTheQueue) {
  auto [tx, rx] = channel<int>(1);
  auto task = rt.spawn([&]() -> Task<void> { co_await rx.recv(); });
  ASSERT_TRUE(wait_until([&] { return tx.waiting_receivers() == 1; }));
  task.abort();
  ASSERT_TRUE(wait_until([&] { return task.finished(); }));
  EXPECT_EQ(tx.waiting_receivers(), 0u);
  ASSERT_TRUE(tx.try_send(3));  // buffered, not handed to the aborted receive
  EXPECT_EQ(rx.try_recv(), IntRecv(3));
}

TEST_F(ChannelTest, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 8;
  constexpr int kEach = 2000;
  auto [tx, rx] = channel<std::pair<int, int>>(4);
  for (int p = 0; p < kProducers; ++p) {
    rt.spawn([tx = tx, p]() mutable -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        // Mix waiting sends with non-waiting attempts.
        if (i % 5 == 0) {
          auto attempt = tx.try_send({p, i});
          if (attempt) continue;
          EXPECT_EQ(attempt.error().reason, TrySendFailure::Full);
        }
        EXPECT_TRUE(co_await tx.send({p, i}));
      }
    });
  }
  tx = Sender<std::pair<int, int>>();
  auto next = rt.block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> expected_next(kProducers, 0);
    while (auto v = co_await rx.recv()) {
      auto [p, i] = *v;
      EXPECT_EQ(i, expected_next[p]) << "producer " << p;
      expected_next[p] = i + 1;
    }
    co_return expected_next;
  });
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach);
}

}  // namespace
