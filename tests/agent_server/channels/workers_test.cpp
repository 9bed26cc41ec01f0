// The workers' contract pieces that need no database: back-off, status documents, the start
// of a worker's task, and the stream inbox's queue and digest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/cancelled.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace {

namespace workers = tovira_app_server::channels::workers;
namespace inbox = tovira_app_server::channels::stream_inbox;
namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using namespace std::chrono_literals;

TEST(ChannelWorkers, BackoffDoublesFromThreeSecondsUpToFortyEight) {
  struct Case {
    uint32_t failures;
    std::chrono::milliseconds wait;
  };
  for (auto c : {Case{1, 3s}, Case{2, 6s}, Case{3, 12s}, Case{4, 24s}, Case{5, 48s}, Case{6, 48s}, Case{100, 48s},
                 Case{UINT32_MAX, 48s}})
    EXPECT_EQ(workers::backoff(c.failures), c.wait) << c.failures;
}

TEST(ChannelWorkers, AttemptCountStopsAtItsLargestValue) {
  EXPECT_EQ(workers::next_attempt(0), 1u);
  EXPECT_EQ(workers::next_attempt(UINT32_MAX - 1), UINT32_MAX);
  EXPECT_EQ(workers::next_attempt(UINT32_MAX), UINT32_MAX);
}

TEST(ChannelWorkers, StatusDocumentKeepsItsKeyOrderAndAnEmptyLastError) {
  auto doc = workers::status_document(workers::kWechat, "p1", "k1", "家里", workers::kRunning, UINT32_MAX, "");
  EXPECT_EQ(json::dump(doc),
            R"({"pluginUuid":"p1","pluginName":"微信","channelId":"wechat","displayName":"微信",)"
            R"("connectionId":"k1","connectionName":"家里","state":"running","attempts":4294967295,"lastError":""})");
  auto tg = workers::status_document(workers::kTelegram, "p", "k", "n", workers::kFailed, 0, "x");
  EXPECT_EQ(tg["pluginName"], "Telegram");
  EXPECT_EQ(tg["displayName"], "Telegram");
  EXPECT_EQ(tg["channelId"], "telegram");
}

TEST(ChannelWorkers, PauseEndsEarlyWhenTheTokenFires) {
  async::Runtime rt(1, 1);
  async::CancellationToken token;
  auto started = std::chrono::steady_clock::now();
  std::thread firer([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  bool whole = rt.block_on(workers::pause(token, 30s));
  firer.join();
  EXPECT_FALSE(whole);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(rt.block_on(workers::pause(async::CancellationToken(), 10ms)));
}

struct FakeBot {
  std::string plugin_uuid;
  std::string connection_id;
  static tovira::platform::Result<std::optional<FakeBot>> load(const tovira_app_server::channels::Store&,
                                                               tovira::platform::sqlite::Connection&,
                                                               std::string_view) {
    return std::nullopt;
  }
  std::string identity() const { return connection_id; }
  json::Json status(std::string_view state, uint32_t attempts, std::string_view error) const {
    return workers::status_document(workers::kWecom, plugin_uuid, connection_id, "", state, attempts, error);
  }
  bool operator==(const FakeBot&) const = default;
};
static_assert(workers::Bot<FakeBot>);

// A worker body that runs until its token fires, as every transport must.
async::Task<void> until_cancelled(async::CancellationToken token, std::shared_ptr<std::atomic<int>> ran) {
  ++*ran;
  co_await async::cancelled(token);
}

TEST(ChannelWorkers, AWorkerRunsUntilItsTokenFiresAndAFiredParentEndsItAtOnce) {
  async::Runtime rt(1, 1);
  auto ran = std::make_shared<std::atomic<int>>(0);
  workers::Factory<FakeBot> factory = [ran](FakeBot, async::CancellationToken cancel) {
    return until_cancelled(std::move(cancel), ran);
  };
  async::CancellationToken store_token;
  auto worker = workers::start(rt, store_token, FakeBot{"p", "k1"}, factory);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(worker.task.finished());
  worker.cancel.cancel();
  rt.block_on(worker.task.wait());
  EXPECT_TRUE(worker.task.finished());
  EXPECT_FALSE(store_token.is_cancelled());

  store_token.cancel();
  auto late = workers::start(rt, store_token, FakeBot{"p", "k2"}, factory);
  EXPECT_TRUE(late.cancel.is_cancelled());
  rt.block_on(late.task.wait());
  EXPECT_EQ(ran->load(), 2);
}

TEST(ChannelWorkers, DroppingTheRecordLeavesTheTaskRunning) {
  async::Runtime rt(1, 1);
  auto ran = std::make_shared<std::atomic<int>>(0);
  workers::Factory<FakeBot> factory = [ran](FakeBot, async::CancellationToken cancel) {
    return until_cancelled(std::move(cancel), ran);
  };
  async::CancellationToken token;
  workers::WorkerTask task;
  {
    auto worker = workers::start(rt, token, FakeBot{"p", "k1"}, factory);
    task = worker.task;
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.finished());
  token.cancel();
  rt.block_on(task.wait());
}

TEST(StreamInbox, ServesOneChatInOrderAndAnIdleChatPastABusyOne) {
  inbox::Inbox<std::string> box;
  box.push("A", "A1");
  box.push("A", "A2");
  box.push("B", "B1");
  EXPECT_EQ(box.next()->second, "A1");
  EXPECT_EQ(box.next()->second, "B1");
  EXPECT_FALSE(box.next());
  box.release("A");
  EXPECT_EQ(box.next()->second, "A2");
}

TEST(StreamInbox, ServesAtMostFourChats) {
  inbox::Inbox<int> box;
  for (int i = 0; i < 5; ++i) box.push("chat" + std::to_string(i), i);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(box.next()->second, i);
  EXPECT_FALSE(box.next());
  box.release("chat2");
  EXPECT_EQ(box.next()->second, 4);
}

// The room a chat may take: all but the last share while it writes alone; the last share
// only while it has nothing waiting, one place each, so however many chats write faster than
// they are answered a chat that writes once still finds room.
TEST(StreamInbox, TheLastShareOfTheRoomIsKeptForChatsWithNothingWaiting) {
  constexpr std::size_t open = inbox::kQueueRoom - inbox::kChatShare;
  inbox::Inbox<int> box;
  auto fill = [&](const std::string& chat, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(box.room(chat)) << chat << " " << i;
      box.push(chat, static_cast<int>(i));
    }
  };
  fill("A", open / 2);
  fill("B", open / 2);
  ASSERT_EQ(box.queued(), open);
  EXPECT_FALSE(box.room("A"));
  EXPECT_FALSE(box.room("B"));
  // However many chats flood, each takes one place of the last share at most.
  for (const char* chat : {"C", "D", "E"}) {
    fill(chat, 1);
    EXPECT_FALSE(box.room(chat)) << chat;
  }
  EXPECT_EQ(box.waiting("C"), 1u);

  // A chat whose message is being served, with nothing else waiting, has its place there too.
  inbox::Inbox<int> busy;
  busy.push("F", 0);
  ASSERT_EQ(busy.next()->first, "F");
  for (std::size_t i = 0; i < open; ++i) busy.push("A", 0);
  EXPECT_TRUE(busy.room("F"));
  busy.push("F", 1);
  EXPECT_FALSE(busy.room("F"));

  // The whole room goes to chats with nothing waiting when that many write once each.
  inbox::Inbox<int> many;
  for (std::size_t i = 0; i < open; ++i) many.push("A", 0);
  for (std::size_t i = 0; i < inbox::kChatShare; ++i) {
    std::string chat = "chat" + std::to_string(i);
    ASSERT_TRUE(many.room(chat)) << chat;
    many.push(chat, 0);
  }
  EXPECT_EQ(many.queued(), inbox::kQueueRoom);
  EXPECT_FALSE(many.room("late"));
  // One served message frees a place, for a chat with nothing waiting only.
  ASSERT_TRUE(many.next());
  EXPECT_FALSE(many.room("A"));
  EXPECT_FALSE(many.room("chat1"));
  EXPECT_TRUE(many.room("late"));

  // Alone, a chat may fill the room up to the last share, and no further.
  inbox::Inbox<int> alone;
  for (std::size_t i = 0; i < open; ++i) alone.push("A", 0);
  EXPECT_FALSE(alone.room("A"));
  EXPECT_TRUE(alone.room("B"));
}

// The chats take their turns in rotation: a chat not served yet goes before another message of
// a chat just served, however early that message came; each chat's own stay in order.
TEST(StreamInbox, ServesTheChatsInTurn) {
  inbox::Inbox<std::string> box;
  for (const char* m : {"A1", "B1", "C1", "D1", "A2", "B2", "C2", "D2", "E1", "A3"}) box.push(std::string(1, m[0]), m);
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) order.push_back(box.next()->second);
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "C1", "D1"}));
  EXPECT_FALSE(box.next());
  auto serve = [&](const std::string& done) {
    box.release(done);
    auto next = box.next();
    return next ? next->second : std::string();
  };
  EXPECT_EQ(serve("A"), "E1");
  EXPECT_EQ(serve("B"), "A2");
  EXPECT_EQ(serve("A"), "B2");
  EXPECT_EQ(serve("C"), "C2");
  EXPECT_EQ(serve("E"), "A3");
  EXPECT_EQ(serve("D"), "D2");
  // A chat left with nothing waiting starts again as a newcomer, ahead of an earlier message
  // of a chat served since.
  box.push("C", "C3");
  box.release("B");
  box.push("B", "B3");
  box.release("C");
  EXPECT_EQ(box.next()->second, "B3");
}

TEST(StreamInbox, DigestIsUnpaddedUrlSafeSha256) {
  // SHA-256 of "abc" is ba7816bf...; its URL-safe form has no padding.
  EXPECT_EQ(inbox::digest("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  EXPECT_EQ(inbox::digest("").size(), 43u);
}

}  // namespace
