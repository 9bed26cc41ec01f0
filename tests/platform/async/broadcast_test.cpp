#include "platform/async/broadcast.hpp"

#include <gtest/gtest.h>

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

using Got = std::expected<int, BroadcastError>;
constexpr auto kLagged = BroadcastError::Kind::Lagged;
constexpr auto kClosed = BroadcastError::Kind::Closed;
constexpr auto kEmpty = BroadcastError::Kind::Empty;

Got lagged(uint64_t n) { return std::unexpected(BroadcastError{kLagged, n}); }
Got empty() { return std::unexpected(BroadcastError{kEmpty, 0}); }

class BroadcastTest : public ::testing::Test {
 protected:
  Runtime rt{4, 1};
};

TEST_F(BroadcastTest, EveryReceiverGetsWhatWasSentAfterItSubscribed) {
  auto [tx, first] = broadcast<int>(8);
  tx.send(1);
  auto second = tx.subscribe();
  auto third = second.resubscribe();
  EXPECT_EQ(tx.send(2), 3u);
  EXPECT_EQ(tx.receiver_count(), 3u);
  EXPECT_EQ(first.try_recv(), Got(1));
  EXPECT_EQ(first.try_recv(), Got(2));
  EXPECT_EQ(second.try_recv(), Got(2));
  EXPECT_EQ(third.try_recv(), Got(2));
  EXPECT_EQ(second.try_recv(), empty());
}

TEST_F(BroadcastTest, SlowReceiverIsToldHowManyItMissedThenContinues) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::vector<Got> expected;
  };
  const Case cases[] = {
      {2, 2, {Got(0), Got(1), empty()}},
      {2, 5, {lagged(3), Got(3), Got(4), empty()}},
      {1, 4, {lagged(3), Got(3), empty()}},
      {3, 10, {lagged(7), Got(7), Got(8), Got(9), empty()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    auto [tx, rx] = broadcast<int>(c.capacity);
    auto keeping_up = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) {
      tx.send(i);
      EXPECT_EQ(keeping_up.try_recv(), Got(i));  // a receiver that keeps up never lags
    }
    std::vector<Got> got;
    for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(rx.try_recv());
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(BroadcastTest, ClosedOnlyAfterTheLastSenderAndTheRemainingValues) {
  auto [tx, rx] = broadcast<std::string>(4);
  auto tx2 = tx;
  tx.send("a");
  tx = BroadcastSender<std::string>();
  tx2.send("b");
  tx2 = BroadcastSender<std::string>();
  using StringGot = std::expected<std::string, BroadcastError>;
  EXPECT_EQ(rt.block_on(rx.recv()), StringGot("a"));
  EXPECT_EQ(rt.block_on(rx.recv()), StringGot("b"));
  EXPECT_EQ(rt.block_on(rx.recv()), StringGot(std::unexpect, BroadcastError{kClosed, 0}));
  EXPECT_EQ(rx.try_recv(), StringGot(std::unexpect, BroadcastError{kClosed, 0}));
}

TEST_F(BroadcastTest, ValueWithoutReceiversIsDropped) {
  auto [tx, rx] = broadcast<int>(4);
  rx = BroadcastReceiver<int>();
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv(), empty());
}

TEST_F(BroadcastTest, SendWakesEveryWaitingReceiverAndLastSenderGoneEndsThem) {
  constexpr int kReceivers = 10;
  auto [tx, rx] = broadcast<int>(4);
  JoinSet<std::vector<int>> waiting(rt);
  for (int i = 0; i < kReceivers; ++i) {
    waiting.spawn([r = tx.subscribe()]() mutable -> Task<std::vector<int>> {
      std::vector<int> got;
      for (;;) {
        auto v = co_await r.recv();
        if (!v) {
          EXPECT_EQ(v.error().kind, kClosed);
          break;
        }
        got.push_back(*v);
      }
      co_return got;
    });
  }
  ASSERT_TRUE(wait_until([&] { return tx.waiting_receivers() == kReceivers; }));
  tx.send(5);
  ASSERT_TRUE(wait_until([&] { return tx.waiting_receivers() == kReceivers; }));
  tx = BroadcastSender<int>();
  rt.block_on([&]() -> Task<void> {
    int n = 0;
    while (auto r = co_await waiting.join_next()) {
      EXPECT_EQ(r->value(), std::vector<int>{5});
      ++n;
    }
    EXPECT_EQ(n, kReceivers);
  });
}

TEST_F(BroadcastTest, ConcurrentReceiversSeeEveryValueOrAccountForWhatTheyMissed) {
  // Two capacities: one large enough that nobody lags, one small enough that receivers on
  // other threads fall behind. Either way each receiver sees values in increasing order and
  // received + missed adds up to everything sent.
  constexpr int kSent = 20000;
  constexpr int kReceivers = 6;
  for (std::size_t capacity : {std::size_t{kSent}, std::size_t{8}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    auto [tx, rx] = broadcast<int>(capacity);
    struct Seen {
      uint64_t received = 0, missed = 0;
    };
    JoinSet<Seen> receivers(rt);
    for (int i = 0; i < kReceivers; ++i) {
      receivers.spawn([r = tx.subscribe()]() mutable -> Task<Seen> {
        Seen s;
        int last = -1;
        for (;;) {
          auto v = co_await r.recv();
          if (v) {
            EXPECT_GT(*v, last);
            EXPECT_EQ(static_cast<uint64_t>(*v), s.received + s.missed);
            last = *v;
            ++s.received;
          } else if (v.error().kind == kLagged) {
            s.missed += v.error().skipped;
          } else {
            break;
          }
        }
        co_return s;
      });
    }
    rt.spawn([tx = std::move(tx)]() mutable -> Task<void> {
      for (int i = 0; i < kSent; ++i) {
        tx.send(i);
        if (i % 100 == 0) co_await sleep(1us);
      }
      tx = BroadcastSender<int>();
    });
    rt.block_on([&]() -> Task<void> {
      while (auto r = co_await receivers.join_next()) {
        EXPECT_TRUE(r->has_value());
        if (!r->has_value()) continue;
        EXPECT_EQ(r->value().received + r->value().missed, static_cast<uint64_t>(kSent));
        if (capacity >= static_cast<std::size_t>(kSent)) {
          EXPECT_EQ(r->value().missed, 0u);
        }
      }
    });
  }
}

}  // namespace
