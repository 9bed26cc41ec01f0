// Starting a turn's MCP servers: the start limit, the shared deadline, retirement.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/turn/mcp_mount.hpp"
#include "platform/async/oneshot.hpp"

namespace {

using namespace std::chrono_literals;
namespace async = tovira::platform::async;
namespace turn = tovira_app_server::turn;
using Start = turn::ServerStart<int>;

// A start that enters, counts itself, and finishes when its gate opens (never without one).
struct Gate {
  std::shared_ptr<async::OneshotReceiver<int>> rx;
  async::OneshotSender<int> tx;
  std::shared_ptr<std::atomic<bool>> reached = std::make_shared<std::atomic<bool>>(false);
  Gate() {
    auto [s, r] = async::oneshot<int>();
    tx = std::move(s);
    rx = std::make_shared<async::OneshotReceiver<int>>(std::move(r));
  }
};

Start gated(std::string name, Gate& gate, std::atomic<int>& entered, int value) {
  auto rx = gate.rx;
  auto reached = gate.reached;
  return Start{std::move(name),
               [rx, reached, &entered, value]() -> async::Task<tovira::platform::Result<int>> {
                 reached->store(true);
                 entered.fetch_add(1);
                 auto got = co_await rx->recv();
                 if (!got) co_return std::unexpected(std::string("gate dropped"));
                 co_return value;
               },
               async::CancellationToken()};
}

struct Mount {
  std::vector<std::pair<std::size_t, int>> mounted;
  std::map<std::string, std::string> failures;
};

std::future<Mount> launch(async::Runtime& rt, std::vector<Start> starts, async::Deadline deadline) {
  auto promise = std::make_shared<std::promise<Mount>>();
  auto future = promise->get_future();
  auto run = [&rt, starts = std::move(starts), deadline, promise]() -> async::Task<void> {
    Mount m;
    auto keep = [&m](std::size_t i, int c) { m.mounted.emplace_back(i, c); };
    co_await turn::start_servers<int>(rt, starts, deadline, keep, m.failures);
    promise->set_value(std::move(m));
  };
  rt.spawn(std::move(run));
  return future;
}

// Generous: the suite runs many programs in parallel, and a loaded machine is slow to schedule.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 2000; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return check();
}

TEST(McpMount, AtMostEightServersStartAtOnce) {
  async::Runtime rt(2, 1);
  std::vector<Gate> gates(10);
  std::atomic<int> entered{0};
  std::vector<Start> starts;
  for (int i = 0; i < 10; ++i) starts.push_back(gated("s" + std::to_string(i), gates[i], entered, 100 + i));
  auto done = launch(rt, std::move(starts), async::deadline_after(30s));
  ASSERT_TRUE(eventually([&] { return entered.load() == 8; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(entered.load(), 8);
  // The starts race for the permits on two threads, so which eight got in is not fixed:
  // finishing one of those frees a permit, finishing a waiting one would not.
  auto running = std::find_if(gates.begin(), gates.end(), [](const Gate& g) { return g.reached->load(); });
  ASSERT_NE(running, gates.end());
  running->tx.send(1);
  ASSERT_TRUE(eventually([&] { return entered.load() == 9; }));
  for (auto& g : gates) g.tx.send(1);
  Mount m = done.get();
  EXPECT_EQ(m.mounted.size(), 10u);
  EXPECT_TRUE(m.failures.empty());
  rt.shutdown();
}

TEST(McpMount, AServerThatNeverAnswersTimesOutWhileTheOthersMount) {
  async::Runtime rt(2, 1);
  std::vector<Gate> gates(3);
  std::atomic<int> entered{0};
  std::vector<Start> starts{gated("fast", gates[0], entered, 1), gated("slow", gates[1], entered, 2),
                            gated("also fast", gates[2], entered, 3)};
  gates[0].tx.send(1);
  gates[2].tx.send(1);
  Mount m = launch(rt, std::move(starts), async::deadline_after(150ms)).get();
  EXPECT_EQ(m.mounted.size(), 2u);
  EXPECT_EQ(m.failures, (std::map<std::string, std::string>{{"slow", turn::mcp_texts::kStartTimedOut}}));
  rt.shutdown();
}

TEST(McpMount, ARetiredSlotEndsItsStartWithTheConfigurationChange) {
  async::Runtime rt(2, 1);
  Gate gate;
  std::atomic<int> entered{0};
  Start start = gated("changed", gate, entered, 7);
  async::CancellationToken retirement = start.retirement;
  auto done = launch(rt, {start}, async::deadline_after(30s));
  ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
  retirement.cancel();
  Mount m = done.get();
  EXPECT_TRUE(m.mounted.empty());
  EXPECT_EQ(m.failures, (std::map<std::string, std::string>{{"changed", turn::mcp_texts::kConfigurationChanged}}));
  rt.shutdown();
}

}  // namespace
