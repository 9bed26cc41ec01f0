// The Telegram poll loop's own bookkeeping, over the fake Bot API and a core that keeps its
// pending messages in memory as the channel store keeps them in its table.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_server/channels/telegram/poll_loop.hpp"
#include "agent_server/channels/telegram/poller.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/http/http.hpp"
#include "tests/support/fake_telegram.hpp"

namespace tg = tovira_app_server::channels::telegram;
namespace async = tovira::platform::async;
using tovira::testing::FakeTelegram;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "434343:AApoll_loop-x";

// Pending messages as rows: served first by the loop, each delivery forgetting its own row
// once its work is over, as the store's delivery does. Its delivery answers at once, and the
// worker is told to stop as the answer goes out, as when the user stops the connection then.
struct StoppingCore : tg::PollerCore {
  explicit StoppingCore(async::CancellationToken stop) : stop(std::move(stop)) {}

  async::Task<tovira::platform::Result<std::vector<tovira_app_server::channels::delivery::Pending>>> unhandled()
      override {
    std::lock_guard lock(mutex);
    co_return rows;
  }
  tovira::platform::Result<std::optional<tovira_app_server::channels::delivery::Pending>> admit(
      std::int64_t, std::int64_t, const tg::Inbound&, tovira_app_server::channels::delivery::Admission&) override {
    return std::nullopt;
  }
  tovira::platform::Result<std::vector<std::optional<tovira_app_server::channels::delivery::Pending>>> reread(
      const std::vector<std::int64_t>& ids) override {
    std::lock_guard lock(mutex);
    std::vector<std::optional<tovira_app_server::channels::delivery::Pending>> out;
    for (auto id : ids) {
      auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& m) { return m.id == id; });
      out.push_back(row == rows.end() ? std::nullopt : std::optional(*row));
    }
    return out;
  }
  async::Task<bool> deliver(tovira_app_server::channels::delivery::Pending message, tg::Api&) override {
    {
      std::lock_guard lock(mutex);
      delivered.push_back(std::stoll(message.event_key));
    }
    // It has waited once, as a delivery always has by the time its answer is out, so its end
    // follows the stop at once rather than after the io threads' queue.
    co_await async::sleep(1ms);
    stop.cancel();
    {
      std::lock_guard lock(mutex);
      std::erase_if(rows, [&](const auto& m) { return m.id == message.id; });
    }
    co_return true;
  }
  void report(std::string_view, std::uint32_t, std::string_view) override {}

  std::size_t left() {
    std::lock_guard lock(mutex);
    return rows.size();
  }

  async::CancellationToken stop;
  std::mutex mutex;
  std::vector<tovira_app_server::channels::delivery::Pending> rows;
  std::vector<std::int64_t> delivered;
};

}  // namespace

// The stop comes while the delivery ends: the loop's wait then sees the stop and drops the
// delivery's end, which must not take the forgetting of the handled message with it. On one io
// thread the delivery always ends before the loop hears of the stop.
TEST(TelegramPollLoop, AMessageHandledAsTheWorkerStopsIsForgottenEvenWhenTheStopWinsTheLoopsWait) {
  for (std::size_t io_threads : {1u, 2u}) {
    SCOPED_TRACE(io_threads);
    FakeTelegram fake(kToken);
    async::Runtime rt(io_threads, 2);
    async::CancellationToken stop;
    StoppingCore core(stop);
    tg::Inbound message;
    message.external_key = "42";
    message.chat_id = 42;
    message.text = "just in time";
    auto row = tg::pending_of(7, message);
    row.id = 1;
    core.rows.push_back(row);
    auto client = tovira_app_server::channels::workers::http_client().build();
    ASSERT_TRUE(client);
    tg::Api api(fake.base_url(), kToken, *client, stop);
    rt.block_on(tg::run_poll_loop(rt, kToken, 0, api, core, stop, tg::Timing{40ms, 10ms}));
    EXPECT_EQ(core.delivered, std::vector<std::int64_t>{7});
    EXPECT_EQ(core.left(), 0u);
  }
}
