// The WeCom transport against a loopback stand-in of the AI-bot service, supervised as the
// channel runner runs it: subscription, a message admitted once and answered by the scripted
// model as a finished stream, reconnects with back-off, refusals and unreadable frames.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/channels/delivery/texts.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "agent_server/channels/wecom/held.hpp"
#include "agent_server/channels/wecom/texts.hpp"
#include "agent_server/channels/wecom/wecom.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/fake_wecom.hpp"

namespace channel_test {
namespace {

namespace wecom = tovira_app_server::channels::wecom;
namespace wtexts = tovira_app_server::channels::wecom::texts;
using runtime_test::chat_answer;
using tovira::testing::FakeWecom;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;

struct WecomRoad : Channels {
  explicit WecomRoad(FakeWecom& fake, std::chrono::milliseconds hold_for = wecom::Services{}.hold_for)
      : Channels({wecom::supervisor(wecom::Services{.endpoint = fake.endpoint(), .hold_for = hold_for})}),
        service(fake) {
    enable();
    account = connection("Office bot", "bot-1");
    sql("INSERT INTO plugin_configs(plugin_uuid,connection_id,key,value,secret) VALUES ('" + account.plugin_uuid +
        "','" + account.uuid + "','bot_secret','s3cret',0)");
    provider_id = provider();
    approve(account, "alice", provider_id);
    runner = t.executor_.spawn(ChannelSide::run_desktop_channels(runtime(), t.sink()));
  }
  ~WecomRoad() {
    runtime().turns().interrupt_all();
    store().token.cancel();
    for (int i = 0; i < 500 && !store().statuses().empty(); ++i) std::this_thread::sleep_for(10ms);
  }

  Json status() {
    auto all = store().statuses();
    return all.empty() ? Json() : all[0];
  }
  // Waits until the worker's status matches.
  bool wait_status(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Json s = status(); s.is_object() && match(s)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  FakeWecom& service;
  ch::Account account;
  int64_t provider_id = 0;
  async::TaskHandle runner;
};

TEST(WecomRoad, SubscribesWithTheBotsCredentialsAndAnswersAMessageOnceAsAFinishedStream) {
  FakeWecom fake;
  WecomRoad road(fake);
  ASSERT_TRUE(fake.wait_subscriptions(1));
  auto subscribe = fake.frames()[0];
  EXPECT_EQ(subscribe["cmd"], "aibot_subscribe");
  EXPECT_TRUE(subscribe["headers"]["req_id"].get<std::string>().starts_with("aibot_subscribe-"));
  EXPECT_EQ(subscribe["body"], nlohmann::json({{"bot_id", "bot-1"}, {"secret", "s3cret"}}));
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));

  road.t.models.push(ScriptedReply::sse(chat_answer("hello from the agent")));
  fake.send(FakeWecom::text_callback("req-1", "msg-1", "alice", "  hi there  "));
  // The service delivers the same message again: it is admitted once.
  fake.send(FakeWecom::text_callback("req-1", "msg-1", "alice", "  hi there  "));
  ASSERT_TRUE(fake.wait_finished(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(road.t.models.call_count(), 1u);
  auto replies = fake.replies();
  ASSERT_FALSE(replies.empty());
  int finished = 0;
  for (const auto& r : replies) {
    EXPECT_EQ(r["headers"]["req_id"], "req-1");
    EXPECT_EQ(r["body"]["msgtype"], "stream");
    EXPECT_EQ(r["body"]["stream"]["id"], "msg-1");
    if (r["body"]["stream"]["finish"].get<bool>()) ++finished;
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(replies.back()["body"]["stream"]["finish"], true);
  EXPECT_EQ(replies.back()["body"]["stream"]["content"], "hello from the agent");
  Json offered = road.t.models.calls()[0].json();
  EXPECT_NE(offered.dump().find("hi there"), std::string::npos);
  EXPECT_EQ(road.status()["state"], "running");
  EXPECT_EQ(road.status()["lastError"], "");
}

TEST(WecomRoad, WebSocketPingsBeforeAndAfterTheSubscriptionAreAnsweredWithTheirPayload) {
  FakeWecom fake;
  fake.set_ping_before_subscribed("early");
  WecomRoad road(fake);
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
  ASSERT_TRUE(fake.wait_pongs(1));
  fake.ping("later");
  // The layer's pong and the session's flush of it, each with the ping's payload.
  ASSERT_TRUE(fake.wait_pongs(3));
  road.t.models.push(ScriptedReply::sse(chat_answer("after the pings")));
  fake.send(FakeWecom::text_callback("req-3", "msg-3", "alice", "still there?"));
  ASSERT_TRUE(fake.wait_finished(1));
  EXPECT_EQ(fake.replies().back()["body"]["stream"]["content"], "after the pings");
  auto pongs = fake.pongs();
  EXPECT_EQ(pongs.front(), "early");
  EXPECT_EQ(std::count(pongs.begin(), pongs.end(), "later"), 2);
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_EQ(road.status()["lastError"], "");
}

TEST(WecomRoad, UnreadableFramesAndCallbacksAreSteppedPast) {
  FakeWecom fake;
  WecomRoad road(fake);
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
  road.t.models.push(ScriptedReply::sse(chat_answer("still here")));
  for (std::string bad : {std::string("not json"), std::string(R"({"cmd":"aibot_msg_callback"})"),
                          std::string(R"({"cmd":"aibot_msg_callback","headers":{}})"),
                          std::string(R"({"headers":{"req_id":"x"},"errcode":"0"})"),
                          std::string(R"({"headers":{"req_id":"x","req_id":"y"}})"),
                          std::string(R"({"cmd":"something_new","headers":{"req_id":"z"}})"),
                          FakeWecom::text_callback("req-0", "msg-0", "alice", "   "),
                          FakeWecom::text_callback("req-9", "msg-9", "bad\x01user", "hello")})
    fake.send(bad);
  fake.send(FakeWecom::text_callback("req-2", "msg-2", "alice", "are you there?"));
  ASSERT_TRUE(fake.wait_finished(1));
  EXPECT_EQ(fake.replies().back()["body"]["stream"]["content"], "still here");
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_EQ(road.t.models.call_count(), 1u);
}

TEST(WecomRoad, ADroppedConnectionIsReconnectedAfterTheBackOff) {
  FakeWecom fake;
  WecomRoad road(fake);
  ASSERT_TRUE(fake.wait_subscriptions(1));
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
  auto dropped = std::chrono::steady_clock::now();
  fake.drop();
  ASSERT_TRUE(road.wait_status([](const Json& s) {
    return s["state"] == "retrying" && s["attempts"] == 1 && s["lastError"] == wtexts::kDisconnected;
  }));
  ASSERT_TRUE(fake.wait_subscriptions(2, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 2900ms);
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running" && s["attempts"] == 0; }));
  // The new session answers as the first did.
  road.t.models.push(ScriptedReply::sse(chat_answer("back again")));
  fake.send(FakeWecom::text_callback("req-3", "msg-3", "alice", "hello?"));
  ASSERT_TRUE(fake.wait_finished(1));
  EXPECT_EQ(fake.replies().back()["body"]["stream"]["content"], "back again");
}

TEST(WecomRoad, ARefusedSubscriptionIsRetriedWithItsErrcodeShown) {
  FakeWecom fake;
  fake.set_subscribe_errcode(1);
  WecomRoad road(fake);
  ASSERT_TRUE(road.wait_status([](const Json& s) {
    return s["state"] == "retrying" && s["attempts"] == 1 && s["lastError"] == "企业微信拒绝机器人订阅（1）";
  }));
  fake.set_subscribe_errcode(0);
  ASSERT_TRUE(fake.wait_subscriptions(2, 10s));
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
}

TEST(WecomRoad, ARefusedReplyFrameBecomesTheWorkersLastError) {
  FakeWecom fake;
  fake.set_reply_errcode(40000);
  WecomRoad road(fake);
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
  road.t.models.push(ScriptedReply::sse(chat_answer("nobody sees this")));
  fake.send(FakeWecom::text_callback("req-4", "msg-4", "alice", "hello"));
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["lastError"] == "企业微信拒绝了回复（40000）"; }));
  EXPECT_EQ(road.status()["state"], "running");
  EXPECT_EQ(road.t.models.call_count(), 1u);
}

TEST(WecomRoad, AMessageOfAnUnapprovedChatIsRecordedButNotAnswered) {
  FakeWecom fake;
  WecomRoad road(fake);
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
  fake.send(FakeWecom::text_callback("req-5", "msg-5", "bob", "hello", "group-7"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(fake.replies().empty());
  EXPECT_EQ(road.t.models.call_count(), 0u);
  EXPECT_EQ(road.thread_of("group-7"), "");
}

TEST(WecomRoad, ASlowTurnShowsTheWorkingTextThenItsAnswerAsItIsWritten) {
  FakeWecom fake;
  WecomRoad road(fake);
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
  auto reply = ScriptedReply::sse(chat_answer("the answer, written slowly piece by piece"), 60);
  reply.head_delay = 1500ms;
  reply.chunk_delay = 400ms;
  road.t.models.push(reply);
  fake.send(FakeWecom::text_callback("req-6", "msg-6", "alice", "take your time"));
  ASSERT_TRUE(fake.wait_finished(1, 20s));
  auto replies = fake.replies();
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(replies[0]["body"]["stream"]["content"], wtexts::kWorking);
  EXPECT_EQ(replies[0]["body"]["stream"]["finish"], false);
  std::string final_text = replies.back()["body"]["stream"]["content"];
  EXPECT_EQ(final_text, "the answer, written slowly piece by piece");
  int working = 0;
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    std::string content = replies[i]["body"]["stream"]["content"];
    EXPECT_EQ(replies[i]["body"]["stream"]["finish"], false);
    if (content == wtexts::kWorking)
      ++working;
    else
      EXPECT_TRUE(final_text.starts_with(content)) << content;
  }
  EXPECT_EQ(working, 1);
}

// A stream the chat has seen start is always finished, even when the chat's route changed
// during the turn and its answer is not sent.
TEST(WecomRoad, AStartedStreamIsFinishedWhenTheRouteChangesDuringTheTurn) {
  FakeWecom fake;
  WecomRoad road(fake);
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
  auto reply = ScriptedReply::sse(chat_answer("an answer for the old model"));
  reply.head_delay = 2000ms;
  road.t.models.push(reply);
  fake.send(FakeWecom::text_callback("req-7", "msg-7", "alice", "hello"));
  ASSERT_TRUE(fake.wait_replies(1, 10s));
  road.sql("UPDATE channel_bindings SET model_name='other' WHERE external_key='alice'");
  ASSERT_TRUE(fake.wait_finished(1, 10s));
  auto replies = fake.replies();
  EXPECT_EQ(replies.back()["body"]["stream"]["content"], wtexts::kWorking);
  EXPECT_EQ(replies.back()["body"]["stream"]["id"], "msg-7");
  for (const auto& r : replies) EXPECT_NE(r["body"]["stream"]["content"], "an answer for the old model");
}

// A message whose connection dropped while its turn ran: the callback's request id died
// with that connection, so the next connection pushes the answer to the chat instead of
// streaming it, and the stream of the old request is never written to again.
TEST(WecomRoad, AnAnswerWhoseCallbackCameOnADroppedConnectionIsPushedToItsChat) {
  FakeWecom fake;
  WecomRoad road(fake);
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
  auto slow = ScriptedReply::sse(chat_answer("cut off"));
  slow.head_delay = 3s;
  road.t.models.push(slow);
  road.t.models.push(ScriptedReply::sse(chat_answer("answered after the drop")));
  fake.send(FakeWecom::text_callback("req-d", "msg-d", "alice", "still there?"));
  ASSERT_TRUE(road.t.models.wait_for_calls(1, 10s));
  fake.drop();
  ASSERT_TRUE(fake.wait_subscriptions(2, 10s));
  ASSERT_TRUE(eventually([&] { return !fake.pushes().empty(); }));
  std::this_thread::sleep_for(300ms);
  auto pushes = fake.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["body"]["chatid"], "alice");
  EXPECT_EQ(pushes[0]["body"]["msgtype"], "markdown");
  EXPECT_EQ(pushes[0]["body"]["markdown"]["content"], "answered after the drop");
  EXPECT_NE(pushes[0]["headers"]["req_id"], "req-d");
  EXPECT_FALSE(fake.wait_finished(1, 100ms));
  EXPECT_EQ(road.status()["lastError"], "");
  EXPECT_EQ(road.t.models.call_count(), 2u);
}

// WeCom never hands a callback over again, so one the worker cannot record for a while is
// kept and recorded once it can be: while another connection holds the application database
// in an exclusive transaction past a lock's wait, and while the file is moved away for a
// moment. The callback is answered once, as the stream of its own request.
TEST(WecomRoad, ACallbackTheStoreCannotRecordForAWhileIsKeptAndAnsweredOnce) {
  struct Case {
    const char* name;
    std::function<std::function<void()>(WecomRoad&)> fault;  // starts the fault, gives its end
    std::chrono::milliseconds lasting;
  };
  const Case cases[] = {
      {"held by another connection",
       [](WecomRoad& road) -> std::function<void()> {
         auto holder = std::make_shared<std::optional<sqlite::Connection>>(
             sqlite::Connection::open(road.database(), sqlite::Open::ReadWrite).value());
         EXPECT_TRUE((*holder)->exec("BEGIN EXCLUSIVE"));
         return [holder] { EXPECT_TRUE((*holder)->exec("ROLLBACK")); };
       },
       std::chrono::milliseconds(sqlite::kBusyTimeoutMs) + 3s},
      {"moved away",
       [](WecomRoad& road) -> std::function<void()> {
         std::filesystem::path db = road.database(), away = db.string() + ".away";
         std::filesystem::rename(db, away);
         return [db, away] { std::filesystem::rename(away, db); };
       },
       2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWecom fake;
    WecomRoad road(fake);
    ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
    road.t.models.push(ScriptedReply::sse(chat_answer("kept until it could be recorded")));
    auto end = c.fault(road);
    fake.send(FakeWecom::text_callback("req-k", "msg-k", "alice", "are you there?"));
    std::this_thread::sleep_for(c.lasting);
    EXPECT_FALSE(fake.wait_finished(1, 10ms));
    end();
    ASSERT_TRUE(fake.wait_finished(1, 20s)) << road.status().dump();
    std::this_thread::sleep_for(300ms);
    auto replies = fake.replies();
    EXPECT_EQ(replies.back()["headers"]["req_id"], "req-k");
    EXPECT_EQ(replies.back()["body"]["stream"]["content"], "kept until it could be recorded");
    EXPECT_TRUE(fake.pushes().empty());
    EXPECT_EQ(road.t.models.call_count(), 1u);
    EXPECT_NE(road.status()["lastError"], wtexts::kNotHandled);
    EXPECT_EQ(road.sql_text("SELECT COUNT(*) FROM kesh_channel_pending"), "0");
  }
}

// One chat writing faster than it is answered, past what the waiting room takes of it: each
// callback past its share of the room is answered at once with the busy text, as the stream
// WeCom opened for it, and those the room took are answered in order by their turns. None is
// dropped, and the worker has nothing to say of it.
TEST(WecomRoad, CallbacksPastAChatsShareOfTheWaitingRoomAreAnsweredBusyOnce) {
  FakeWecom fake;
  WecomRoad road(fake);
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
  constexpr std::size_t sent = 45;
  for (std::size_t i = 0; i < sent; ++i) {
    auto reply = ScriptedReply::sse(chat_answer("answer " + std::to_string(i)));
    if (i == 0) reply.head_delay = 3s;  // the room fills while the first is answered
    road.t.models.push(std::move(reply));
  }
  for (std::size_t i = 0; i < sent; ++i) {
    std::string n = std::to_string(i);
    fake.send(FakeWecom::text_callback("req-" + n, "msg-" + n, "alice", "question " + n));
  }
  ASSERT_TRUE(fake.wait_finished(sent, 60s)) << road.status().dump();
  std::this_thread::sleep_for(500ms);
  // One finished frame per callback, under its own request id.
  std::map<std::string, std::string> finished;
  for (const auto& r : fake.replies()) {
    if (!r["body"]["stream"]["finish"].get<bool>()) continue;
    EXPECT_TRUE(finished.emplace(r["headers"]["req_id"], r["body"]["stream"]["content"]).second)
        << r["headers"]["req_id"];
  }
  ASSERT_EQ(finished.size(), sent);
  std::size_t answered = 0;
  for (std::size_t i = 0; i < sent; ++i) {
    const std::string& shown = finished["req-" + std::to_string(i)];
    if (shown == tovira_app_server::channels::delivery::texts::kBusy) continue;
    EXPECT_EQ(shown, "answer " + std::to_string(answered)) << i;
    ++answered;
  }
  EXPECT_GT(answered, 1u);
  EXPECT_LT(answered, sent);
  EXPECT_EQ(road.t.models.call_count(), answered);
  EXPECT_NE(road.status()["lastError"], wtexts::kNotHandled);
  EXPECT_EQ(road.sql_text("SELECT COUNT(*) FROM kesh_channel_pending"), "0");
}

// A callback kept while the store was away outlives the connection it came on: the next
// connection records it once the store is back and, its request id gone with the old
// connection, pushes the answer to the chat.
TEST(WecomRoad, ACallbackKeptWhenItsConnectionDropsIsAnsweredOnTheNext) {
  FakeWecom fake;
  WecomRoad road(fake);
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
  road.t.models.push(ScriptedReply::sse(chat_answer("answered on the next connection")));
  std::filesystem::path db = road.database(), away = db.string() + ".away";
  std::filesystem::rename(db, away);
  fake.send(FakeWecom::text_callback("req-c", "msg-c", "alice", "are you there?"));
  std::this_thread::sleep_for(500ms);
  fake.drop();
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "retrying"; }));
  std::filesystem::rename(away, db);
  ASSERT_TRUE(fake.wait_subscriptions(2, 10s));
  ASSERT_TRUE(eventually([&] { return !fake.pushes().empty(); }, 20s)) << road.status().dump();
  std::this_thread::sleep_for(300ms);
  auto pushes = fake.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["body"]["chatid"], "alice");
  EXPECT_EQ(pushes[0]["body"]["markdown"]["content"], "answered on the next connection");
  EXPECT_TRUE(fake.replies().empty());
  EXPECT_EQ(road.t.models.call_count(), 1u);
}

// A callback kept past its time is given up: the store stayed unwritable longer than a
// callback is kept.
// A callback the store cannot take within the time a callback is kept is given up: an
// approved chat is told once, at once, that it could not be answered (WeCom never hands it
// over again), and the worker says it was not handled. Where the store cannot even be read,
// the chat cannot be told apart from one not approved, and only the worker says so.
TEST(WecomRoad, ACallbackKeptPastItsTimeIsGivenUpAndItsChatToldOnce) {
  FakeWecom fake;
  WecomRoad road(fake, 1s);
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
  road.t.models.push(ScriptedReply::sse(chat_answer("never asked")));
  {
    // Another writer holds the store: it can be read, not written.
    auto held = hold(road.database());
    fake.send(FakeWecom::text_callback("req-h", "msg-h", "alice", "anyone?"));
    ASSERT_TRUE(road.wait_status([](const Json& s) { return s["lastError"] == wtexts::kNotHandled; }, 20s));
    ASSERT_TRUE(fake.wait_finished(1, 10s));
    ASSERT_TRUE(held && held->exec("ROLLBACK"));
  }
  std::this_thread::sleep_for(1s);
  auto replies = fake.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["headers"]["req_id"], "req-h");
  EXPECT_EQ(replies[0]["body"]["stream"]["content"], tovira_app_server::channels::delivery::texts::kBusy);
  EXPECT_TRUE(replies[0]["body"]["stream"]["finish"].get<bool>());

  std::filesystem::path db = road.database(), away = db.string() + ".away";
  std::filesystem::rename(db, away);
  fake.send(FakeWecom::text_callback("req-t", "msg-t", "alice", "are you there?"));
  std::this_thread::sleep_for(3s);
  std::filesystem::rename(away, db);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fake.replies().size(), 1u);
  EXPECT_EQ(road.status()["lastError"], wtexts::kNotHandled);
  EXPECT_EQ(road.t.models.call_count(), 0u);
}

// The application stopped the desktop's way while a slow answer streams: the chat shows the
// working text, and the stop finishes that stream with a word that the answer follows (the
// connection that can still write to it goes with the application). The next run answers
// the message once, as a message of its own, and nothing is left looking unfinished.
TEST(WecomRoad, AStreamShownWhenTheApplicationStopsIsFinishedAndTheNextRunAnswersOnce) {
  FakeWecom fake;
  WecomRoad road(fake);
  ASSERT_TRUE(road.wait_status([](const Json& s) { return s["state"] == "running"; }));
  auto slow = ScriptedReply::sse(chat_answer("cut off by the stop"));
  slow.head_delay = 5s;
  road.t.models.push(std::move(slow));
  road.t.models.push(ScriptedReply::sse(chat_answer("answered by the next run")));
  fake.send(FakeWecom::text_callback("req-s", "msg-s", "alice", "take your time"));
  ASSERT_TRUE(fake.wait_replies(1, 10s));
  EXPECT_EQ(fake.replies()[0]["body"]["stream"]["content"], wtexts::kWorking);

  road.runtime().turns().interrupt_all();
  ASSERT_TRUE(eventually([&] { return road.runner.finished(); }));
  auto replies = fake.replies();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back()["headers"]["req_id"], "req-s");
  EXPECT_EQ(replies.back()["body"]["stream"]["id"], "msg-s");
  EXPECT_EQ(replies.back()["body"]["stream"]["finish"], true);
  EXPECT_EQ(replies.back()["body"]["stream"]["content"], wtexts::kAnswerFollows);
  EXPECT_EQ(road.sql_text("SELECT COUNT(*) FROM kesh_channel_pending"), "1");

  NextRun next(road, wecom::supervisor(wecom::Services{.endpoint = fake.endpoint()}));
  ASSERT_TRUE(eventually([&] { return !fake.pushes().empty(); }, 30s)) << road.status().dump();
  ASSERT_TRUE(eventually([&] { return road.sql_text("SELECT COUNT(*) FROM kesh_channel_pending") == "0"; }));
  std::this_thread::sleep_for(300ms);
  auto pushes = fake.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["body"]["chatid"], "alice");
  EXPECT_EQ(pushes[0]["body"]["markdown"]["content"], "answered by the next run");
  // One finished frame for the stream, and no frame of it after that.
  int finished = 0;
  for (const auto& r : fake.replies()) {
    EXPECT_EQ(r["headers"]["req_id"], "req-s");
    if (r["body"]["stream"]["finish"].get<bool>()) ++finished;
    EXPECT_NE(r["body"]["stream"]["content"], "answered by the next run");
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(fake.replies().back()["body"]["stream"]["finish"], true);
  EXPECT_EQ(road.t.models.call_count(), 2u);
}

}  // namespace
}  // namespace channel_test
