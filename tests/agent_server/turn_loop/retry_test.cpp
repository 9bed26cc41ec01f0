// Back-off arithmetic, the retry notice and the wait that an interruption ends.
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "agent_server/chat_model/error.hpp"
#include "agent_server/turn/retry.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"

namespace {

using namespace std::chrono_literals;
using tovira_app_server::chat_model::ModelError;
using tovira_app_server::chat_model::error::TransportFailure;
namespace turn = tovira_app_server::turn;
namespace async = tovira::platform::async;

ModelError transient() { return ModelError::transient("x"); }
// The hint is passed on as text in whole seconds, and the division truncates: 30s becomes "30",
// but 1500ms would become "1".
ModelError hinted(std::chrono::milliseconds hint) {
  return ModelError::provider(429, nullptr, std::to_string(hint.count() / 1000));
}

// The expected values follow a base of 1000 ms doubled per retry, taken as 7/8 of the base plus a
// quarter of it times jitter/256, rounded down. Retry 1 with jitter 255 gives 875 + 249 = 1124,
// and retry 3 with jitter 128 gives 3500 + 500 = 4000.
TEST(RetryDelay, JitterSpansSevenEighthsToNineEighths) {
  struct Case {
    uint8_t retry;
    uint8_t jitter;
    int64_t ms;
  };
  for (const Case& c : {Case{1, 0, 875}, Case{1, 255, 1124}, Case{2, 0, 1750}, Case{2, 255, 2248}, Case{3, 128, 4000},
                        Case{4, 0, 7000}, Case{4, 255, 8992}}) {
    auto d = turn::retry_delay(transient(), c.retry, c.jitter);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->count(), c.ms) << int(c.retry) << "/" << int(c.jitter);
  }
  // Without a jitter argument the exact delay is unknown, so only the two extremes of retry 4 can
  // be checked.
  for (int i = 0; i < 50; ++i) {
    auto d = turn::retry_delay(transient(), 4);
    EXPECT_GE(d->count(), 7000);
    EXPECT_LE(d->count(), 8992);
  }
}

TEST(RetryDelay, TheLongerOfHintAndBackOffWins) {
  auto thirty = hinted(30s);
  // The longest back-off is 8992 ms, so a hint of 30 s wins on every retry.
  for (uint8_t retry = 1; retry <= 4; ++retry) EXPECT_EQ(turn::retry_delay(thirty, retry, 255)->count(), 30000);
  // A 2 s hint: retry 1 always waits the hint; on retry 2 the back-off wins when it is longer.
  auto two = hinted(2s);
  // The back-offs set against the 2000 ms hint are 1124, 1750 and 2248 ms, so only the last one
  // exceeds it.
  EXPECT_EQ(turn::retry_delay(two, 1, 255)->count(), 2000);
  EXPECT_EQ(turn::retry_delay(two, 2, 0)->count(), 2000);
  EXPECT_EQ(turn::retry_delay(two, 2, 255)->count(), 2248);
}

TEST(RetryDelay, NothingForErrorsThatAreNotRetried) {
  EXPECT_FALSE(turn::retry_delay(ModelError::from("no"), 1));
  auto overflow = ModelError::provider(
      400, tovira::platform::json::parse(R"({"error":{"code":"context_length_exceeded"}})").value(), std::nullopt);
  // Asserted first, so that the refusal below is known to concern an error recognised as a context
  // overflow.
  ASSERT_TRUE(overflow.context_overflow());
  EXPECT_FALSE(turn::retry_delay(overflow, 1));
  EXPECT_TRUE(turn::retry_delay(ModelError::transport(TransportFailure::Connect, "c"), 1));
}

TEST(RetryNotice, SecondsRoundUpAndCountToFour) {
  // 2000 ms stays at 2 seconds while 2001 ms becomes 3, so the notice never promises a shorter
  // wait than the real one.
  struct Case {
    int64_t ms;
    uint32_t retry;
    const char* text;
  };
  for (const Case& c : {Case{875, 1, "模型请求暂时失败，将在 1 秒后重试（1/4）。"},
                        Case{2000, 2, "模型请求暂时失败，将在 2 秒后重试（2/4）。"},
                        Case{2001, 4, "模型请求暂时失败，将在 3 秒后重试（4/4）。"}}) {
    auto notice = turn::retry_notice(std::chrono::milliseconds(c.ms), c.retry);
    EXPECT_EQ(notice["text"], c.text);
    EXPECT_EQ(notice["kind"], "notice");
    EXPECT_TRUE(std::regex_match(notice["id"].get<std::string>(), std::regex("notice_[0-9a-f]{32}")));
    EXPECT_TRUE(notice["at"].is_number_integer());
    // "at" would sort before "id", so finding "id" first shows that the keys keep their insertion
    // order.
    EXPECT_EQ(notice.begin().key(), "id");
  }
}

TEST(WaitToRetry, AnInterruptionEndsTheWaitAtOnce) {
  // The task cancels its own copy of the token, which ends the wait because copies share their
  // state. The wait asks for 60 s and the check allows 5 s, so a wait that ignored the token could
  // not pass.
  async::Runtime rt(2, 1);
  async::CancellationToken stop;
  auto begun = std::chrono::steady_clock::now();
  bool waited = rt.block_on([&]() -> async::Task<bool> {
    auto fire = [stop]() -> async::Task<void> {
      co_await async::sleep(20ms);
      stop.cancel();
    };
    rt.spawn(fire);
    co_return co_await turn::wait_to_retry(60s, stop);
  });
  EXPECT_FALSE(waited);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);

  // Already interrupted: false even when the delay has passed.
  EXPECT_FALSE(rt.block_on(turn::wait_to_retry(0ms, stop)));
  EXPECT_TRUE(rt.block_on(turn::wait_to_retry(1ms, async::CancellationToken())));
}

}  // namespace
