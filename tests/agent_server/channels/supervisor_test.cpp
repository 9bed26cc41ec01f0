// The supervision of one channel kind over the real channel tables, and the stream inbox's
// admission: one worker per usable connection, a bot named twice refused, a failed listing
// keeping the running workers, and no admitted message lost when a worker stops.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>

#include "agent_server/channels/texts.hpp"
#include "platform/async/cancelled.hpp"
#include "agent_server/channels/delivery/waiting_room.hpp"
#include "tests/agent_server/channels/fixture.hpp"

namespace channel_test {
namespace {

using namespace std::chrono_literals;

// A kind's supervisor over workers that only report and wait for their token.
struct Supervised : Channels {
  Supervised() { enable(); }
  void run() {
    auto counter = started;
    workers::Factory<ChatBot> factory = [this, counter](ChatBot bot, async::CancellationToken cancel) {
      return idle_worker(std::move(bot), std::move(cancel), store(), counter);
    };
    ch::Store copy = store();
    loop = workers::spawn_task(t.executor_, workers::run_channel_workers<ChatBot>(copy, t.executor_, workers::kWecom,
                                                                                  std::move(factory), 20ms));
  }
  ~Supervised() {
    store().token.cancel();
    t.executor_.block_on(loop.wait());
  }
  static async::Task<void> idle_worker(ChatBot bot, async::CancellationToken cancel, ch::Store store,
                                       std::shared_ptr<std::atomic<int>> counter) {
    ++*counter;
    workers::report_worker(store, bot, workers::kRunning, 0, "");
    co_await async::cancelled(cancel);
  }
  // Waits until the status map holds `n` entries and the pass after that has run.
  bool settle(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (store().statuses().size() == n) {
        std::this_thread::sleep_for(100ms);
        return store().statuses().size() == n;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  workers::WorkerTask loop;
};

TEST(ChannelSupervisor, RunsOneWorkerPerConnectionAndRefusesABotNamedTwice) {
  Supervised s;
  auto first = s.connection("Front desk", "bot-1");
  auto second = s.connection("Back office", "bot-1");
  auto third = s.connection("Other", "bot-2");
  s.connection("Incomplete", "");
  s.run();
  ASSERT_TRUE(s.settle(3));
  EXPECT_EQ(s.started->load(), 2);
  auto statuses = s.store().statuses();
  std::map<std::string, Json> by_id;
  for (auto& doc : statuses) by_id[doc["connectionId"].get<std::string>()] = doc;
  EXPECT_EQ(by_id[first.uuid]["state"], "running");
  EXPECT_EQ(by_id[third.uuid]["state"], "running");
  EXPECT_EQ(by_id[second.uuid]["state"], "failed");
  EXPECT_EQ(by_id[second.uuid]["attempts"], 0);
  EXPECT_EQ(by_id[second.uuid]["lastError"], "同一个 企业微信 机器人已用于另一个连接");

  // Renaming a connection restarts its worker; deleting the first lets the second run.
  s.sql("UPDATE channel_connections SET name='Renamed' WHERE uuid='" + third.uuid + "'");
  for (int i = 0; i < 2000 && s.started->load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.started->load(), 3);
  s.sql("DELETE FROM channel_connections WHERE uuid='" + first.uuid + "'");
  for (int i = 0; i < 2000 && s.started->load() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(s.settle(2));
  for (auto& doc : s.store().statuses()) EXPECT_EQ(doc["state"], "running") << doc.dump();
}

TEST(ChannelSupervisor, DisablingThePluginStopsEveryWorkerAndClearsItsStatus) {
  Supervised s;
  s.connection("Front desk", "bot-1");
  s.run();
  ASSERT_TRUE(s.settle(1));
  s.disable();
  ASSERT_TRUE(s.settle(0));
  s.enable();
  ASSERT_TRUE(s.settle(1));
  EXPECT_EQ(s.started->load(), 2);
}

TEST(ChannelSupervisor, AFailedListingKeepsTheRunningWorkers) {
  Supervised s;
  s.connection("Front desk", "bot-1");
  s.run();
  ASSERT_TRUE(s.settle(1));
  // The database becomes unreadable for a while: not a database at all.
  auto db = s.database();
  std::filesystem::rename(db, db.string() + ".kept");
  { std::ofstream(db) << std::string(4096, 'x'); }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.store().statuses().size(), 1u);
  EXPECT_EQ(s.started->load(), 1);
  std::filesystem::remove(db);
  std::filesystem::rename(db.string() + ".kept", db);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.started->load(), 1);
  ASSERT_TRUE(s.settle(1));
}

TEST(ChannelSupervisor, ACancelledStoreTokenStopsTheWorkersAndClearsTheKindsEntries) {
  Supervised s;
  s.connection("Front desk", "bot-1");
  s.store().set_status("kother", Json::object({{"channelId", "telegram"}}));
  s.run();
  ASSERT_TRUE(s.settle(2));
  s.runtime().turns().interrupt_all();
  s.t.executor_.block_on(s.loop.wait());
  auto left = s.store().statuses();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["channelId"], "telegram");
}

// The admission of events through the stream inbox.
struct Admission : Channels {
  Admission() {
    enable();
    account = connection("Front desk", "bot-1");
    running = bot(account, "bot-1");
  }
  // `room`: the worker's waiting room takes messages in at all now.
  inbox::Outcome record(const std::string& event, const std::string& chat, bool room = true) {
    ch::delivery::WaitingRoom waiting({}, room ? ch::delivery::kAnswerRoom : 0);
    auto admission = waiting.admission();
    auto outcome = inbox::record(store(), running, kChannel, inbox::digest(event), chat, "Alice", admission);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? *outcome : inbox::Outcome::Refused;
  }
  ch::Account account;
  ChatBot running;
  ch::delivery::WaitingRoom waiting{{}};
  ch::delivery::Admission admission = waiting.admission();
};

TEST(StreamInboxAdmission, AdmitsAnEventOnceAndOnlyForAnApprovedChat) {
  Admission a;
  EXPECT_EQ(a.record("e1", "chat-1"), inbox::Outcome::Ignored);  // not approved yet: recorded
  a.approve(a.account, "chat-1", 7);
  EXPECT_EQ(a.record("e1", "chat-1"), inbox::Outcome::Ignored);  // seen before
  EXPECT_EQ(a.record("e2", "chat-1"), inbox::Outcome::Accepted);
  EXPECT_EQ(a.record("e2", "chat-1"), inbox::Outcome::Ignored);
  // A room that takes nothing in keeps no receipt: the event is admitted when delivered again
  // later.
  EXPECT_EQ(a.record("e3", "chat-1", false), inbox::Outcome::Refused);
  EXPECT_EQ(a.record("e3", "chat-1"), inbox::Outcome::Accepted);
  // A bot whose connection was renamed is stale until its worker restarts.
  a.sql("UPDATE channel_connections SET name='Renamed' WHERE uuid='" + a.account.uuid + "'");
  EXPECT_EQ(a.record("e4", "chat-1"), inbox::Outcome::Refused);
  auto r = inbox::route(a.store(), a.running, kChannel, "chat-1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(StreamInboxAdmission, AnAcceptedEventIsKeptAsPendingInItsOwnAdmissionUntilItsWorkIsOver) {
  Admission a;
  a.approve(a.account, "chat-1", 7);
  for (const char* e : {"e1", "e2"}) {
    ch::delivery::Pending kept;
    kept.text = std::string("text of ") + e;
    kept.message = Json::object({{"id", e}});
    auto outcome =
        inbox::record(a.store(), a.running, kChannel, inbox::digest(e), "chat-1", "Alice", a.admission, {}, &kept);
    ASSERT_TRUE(outcome && *outcome == inbox::Outcome::Accepted);
    EXPECT_GT(kept.id, 0);
    EXPECT_EQ(kept.event_key, inbox::digest(e));
  }
  // An event not routed keeps nothing.
  ch::delivery::Pending ignored;
  ignored.text = "stranger";
  ASSERT_EQ(
      *inbox::record(a.store(), a.running, kChannel, inbox::digest("e3"), "chat-9", "", a.admission, {}, &ignored),
      inbox::Outcome::Ignored);
  // A worker that starts (the process died meanwhile) finds both, in order, as resumed work.
  auto kept = ch::delivery::load(a.store(), inbox::owner(a.running, kChannel));
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].text, "text of e1");
  EXPECT_EQ((*kept)[1].message, Json::object({{"id", "e2"}}));
  EXPECT_TRUE((*kept)[0].resumed);
  EXPECT_FALSE((*kept)[0].pieces);
  // The platform delivers them again: their receipts stand, they are not taken in twice.
  EXPECT_EQ(a.record("e1", "chat-1"), inbox::Outcome::Ignored);
  EXPECT_EQ(a.record("e2", "chat-1"), inbox::Outcome::Ignored);
}

TEST(StreamInboxAdmission, KeepsTheNewest4096ReceiptsOfAConnection) {
  Admission a;
  a.approve(a.account, "chat-1", 7);
  for (int i = 0; i < 4100; ++i) ASSERT_EQ(a.record("e" + std::to_string(i), "chat-1"), inbox::Outcome::Accepted);
  {
    auto conn = sqlite::Connection::open(a.database(), sqlite::Open::ReadOnly);
    auto st = conn->prepare("SELECT COUNT(*) FROM kesh_channel_receipts");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->i64(0), 4096);
  }
  EXPECT_EQ(a.record("e4099", "chat-1"), inbox::Outcome::Ignored);
  EXPECT_EQ(a.record("e0", "chat-1"), inbox::Outcome::Accepted);
}

// The worker of the end-to-end road, restarted while one message is answered and another
// chat's message waits behind it: both are answered once after the restart, from their
// pending records (the chat service's redelivery finds them taken in already); the
// interrupted turn stays listed in its session.
TEST(ChannelRoad, AWorkerRestartedMidMessageLosesNoWaitingMessage) {
  auto service = std::make_shared<ChatService>();
  Channels c({workers::supervisor<ChatBot>(workers::kWecom, workers::http_client(), chat_transport(service), 20ms)});
  c.enable();
  auto account = c.connection("Office bot", "bot-1");
  int64_t provider = c.provider();
  c.approve(account, "chat-1", provider);
  c.approve(account, "chat-2", provider);
  using tovira::testing::ScriptedReply;
  ScriptedReply held = ScriptedReply::sse(runtime_test::chat_answer("lost"));
  held.head_delay = 30s;
  held.when = "hello";
  c.t.models.push(held);
  ScriptedReply second = ScriptedReply::sse(runtime_test::chat_answer("answered"));
  second.when = "are you there?";
  c.t.models.push(second);
  ScriptedReply again = ScriptedReply::sse(runtime_test::chat_answer("hello again"));
  again.when = "hello";
  c.t.models.push(again);
  auto runner = c.t.executor_.spawn(ChannelSide::run_desktop_channels(c.runtime(), c.t.sink()));
  service->deliver_all({{"chat-1", "event-1", "hello"}, {"chat-2", "event-2", "are you there?"}});
  // event-1 is answered, event-2 admitted and waiting behind it.
  ASSERT_TRUE(c.t.models.wait_for_calls(1, 10s));
  // The connection is renamed: its worker stops mid-answer and a new one starts.
  c.sql("UPDATE channel_connections SET name='Renamed' WHERE uuid='" + account.uuid + "'");
  for (int i = 0; i < 2000 && service->workers_started.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(service->workers_started.load(), 2);
  // The chat service delivers the unacknowledged events again.
  service->deliver("chat-1", "event-1", "hello");
  service->deliver("chat-2", "event-2", "are you there?");
  ASSERT_TRUE(service->wait_sent(2));
  std::this_thread::sleep_for(200ms);
  auto sent = service->sent();
  std::sort(sent.begin(), sent.end());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(std::string("chat-1"), std::string("hello again")));
  EXPECT_EQ(sent[1], std::make_pair(std::string("chat-2"), std::string("answered")));
  EXPECT_EQ(c.t.models.call_count(), 3u);
  EXPECT_NE(c.t.h.sql("SELECT state FROM submissions").find("uncertain"), std::string::npos);
  c.runtime().turns().interrupt_all();
}

}  // namespace
}  // namespace channel_test
