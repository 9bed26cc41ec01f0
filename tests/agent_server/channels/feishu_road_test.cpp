// The Feishu transport end to end against the loopback Feishu stand-in: the worker started
// by the channel runner connects and beats, a text message is admitted once, answered by a
// scripted model and replied to through the message API, a dropped socket is reconnected
// after the back-off, and a frame that is no frame is stepped past.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_server/channels/feishu/feishu.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/fake_feishu.hpp"
#include "tests/support/scripted_agent.hpp"
#include "tests/support/temp_home.hpp"

namespace channel_test {
namespace {

namespace feishu = tovira_app_server::channels::feishu;
using tovira::testing::FakeFeishu;
using tovira::testing::FeishuFrame;
namespace settings = tovira_app_server::desktop_plugins::settings;
using Frames = std::vector<std::optional<FeishuFrame>>;
using namespace std::chrono_literals;

feishu::Services services(const FakeFeishu& fake) {
  feishu::Services s;
  s.api_base = fake.api_base();
  s.endpoint_override = fake.socket_url();
  return s;
}

// The acknowledgement codes the client sent, in order.
std::vector<int> acks(const Frames& frames) {
  std::vector<int> codes;
  for (const auto& f : frames)
    if (f && f->method == 1 && f->payload) codes.push_back(nlohmann::json::parse(*f->payload).value("code", -1));
  return codes;
}

struct Road {
  FakeFeishu fake;
  Channels c;
  ch::Account account;
  int64_t provider = 0;
  tovira::platform::async::TaskHandle runner;

  Road() {
    // The channel store's attachment installs the built-in supervisors; this one instead
    // points the Feishu kind at the stand-in.
    c.runtime() = Runtime(c.runtime()).builder().with_channel_supervisors({feishu::supervisor(services(fake))});
    c.enable("feishu");
    auto made = c.store().write([&](ch::Connection& conn) -> tovira::platform::Result<ch::Account> {
      auto made = TRY(ch::create_account(conn, bundle("feishu").uuid(), "Feishu bot"));
      auto definitions = TRY(settings::definitions(bundle("feishu").manifest()));
      for (auto [key, value] : {std::pair{"app_id", "cli_app"}, {"app_secret", "s3cret"}})
        TRY(settings::write_scope(c.database(), conn, made.plugin_uuid, made.uuid, key, value, definitions, true));
      return made;
    });
    EXPECT_TRUE(made) << made.error();
    account = *made;
    provider = c.provider();
    c.approve(account, "oc_1", provider, "never", "feishu");
  }
  void start() { runner = c.t.executor_.spawn(ChannelSide::run_desktop_channels(c.runtime(), c.t.sink())); }
  ~Road() {
    c.runtime().turns().interrupt_all();
    c.store().token.cancel();
    for (int i = 0; i < 500 && !runner.finished(); ++i) std::this_thread::sleep_for(10ms);
  }
  std::string state() {
    for (auto& doc : c.store().statuses())
      if (doc["connectionId"] == account.uuid)
        return doc["state"].get<std::string>() + "|" + doc["lastError"].get<std::string>();
    return "";
  }
};

TEST(FeishuRoad, AMessageIsAdmittedOnceAndAnsweredThroughTheMessageApi) {
  Road r;
  r.c.t.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("hello from the agent")));
  r.start();
  ASSERT_TRUE(r.fake.wait_connections(1, 10s)) << r.state() << " requests: " << r.fake.http.request_count();
  // The first heartbeat goes out at once, for the service id of the endpoint.
  ASSERT_TRUE(r.fake.wait_received([](const Frames& f) { return !f.empty(); }, 5s));
  auto first = r.fake.received().front();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, 0);
  EXPECT_EQ(first->service, 7);
  EXPECT_EQ(first->header("type"), "ping");
  auto info = r.fake.http.requests();
  ASSERT_GE(info.size(), 3u);
  EXPECT_EQ(info[0].body, R"({"app_id":"cli_app","app_secret":"s3cret"})");
  EXPECT_EQ(info[2].body, R"({"AppID":"cli_app","AppSecret":"s3cret"})");
  EXPECT_EQ(info[2].header("locale"), "zh");
  EXPECT_FALSE(info[2].header("authorization"));

  std::string event = FakeFeishu::text_event("om_1", "oc_1", "hi");
  r.fake.send_event(event, "ev1");
  ASSERT_TRUE(r.fake.wait_received([](const Frames& f) { return acks(f).size() == 1; }, 10s));
  EXPECT_EQ(acks(r.fake.received()), std::vector<int>{200});
  for (int i = 0; i < 1000 && r.fake.replies().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.fake.replies().size(), 1u) << r.state();
  EXPECT_EQ(r.fake.replies()[0], std::make_pair(std::string("om_1"), std::string("hello from the agent")));

  // Delivered again, the event is acknowledged and not answered twice.
  r.fake.send_event(event, "ev1");
  ASSERT_TRUE(r.fake.wait_received([](const Frames& f) { return acks(f).size() == 2; }, 10s));
  EXPECT_EQ(acks(r.fake.received()), (std::vector<int>{200, 200}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.fake.replies().size(), 1u);
  EXPECT_EQ(r.c.t.models.call_count(), 1u);
  EXPECT_EQ(r.fake.token_requests(), 1u);  // the cached token served the reply
  EXPECT_EQ(r.state(), "running|");
}

TEST(FeishuRoad, AWebSocketPingIsAnsweredWithItsPayloadAndTheSessionReadsOn) {
  Road r;
  r.c.t.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("after the ping")));
  r.start();
  ASSERT_TRUE(r.fake.wait_connections(1, 10s)) << r.state();
  ASSERT_TRUE(r.fake.wait_received([](const Frames& f) { return !f.empty(); }, 5s));
  r.fake.ping("beat-1");
  r.fake.send_event(FakeFeishu::text_event("om_1", "oc_1", "hi"), "ev1");
  ASSERT_TRUE(r.fake.wait_received([](const Frames& f) { return acks(f).size() == 1; }, 5s)) << r.state();
  for (int i = 0; i < 1000 && r.fake.replies().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.fake.replies().size(), 1u) << r.state();
  EXPECT_EQ(r.fake.replies()[0].second, "after the ping");
  ASSERT_FALSE(r.fake.pongs().empty());
  for (const auto& p : r.fake.pongs()) EXPECT_EQ(p, "beat-1");
  EXPECT_EQ(r.fake.connections(), 1u);
}

TEST(FeishuRoad, AMalformedFrameIsSteppedPastAndADroppedSocketReconnects) {
  Road r;
  r.start();
  ASSERT_TRUE(r.fake.wait_connections(1, 10s)) << r.state() << " requests: " << r.fake.http.request_count();
  ASSERT_TRUE(r.fake.wait_received([](const Frames& f) { return !f.empty(); }, 5s));
  // Bytes that are no frame, then a payload that is no JSON, then an event for nobody.
  r.fake.send(std::string("\x0F\xFF\xFF", 3));
  r.fake.send_event("not json", "ev1");
  nlohmann::json other = nlohmann::json::parse(FakeFeishu::text_event("om_2", "oc_1", "x"));
  other["event"]["sender"]["sender_type"] = "app";
  r.fake.send_event(other.dump(), "ev2");
  ASSERT_TRUE(r.fake.wait_received([](const Frames& f) { return acks(f).size() == 2; }, 10s));
  EXPECT_EQ(acks(r.fake.received()), (std::vector<int>{500, 200}));
  EXPECT_EQ(r.fake.connections(), 1u);

  // The server's pong moves the heartbeat to the interval it names.
  auto pings = [](const Frames& f) {
    return std::count_if(f.begin(), f.end(), [](const auto& x) { return x && x->header("type") == "ping"; });
  };
  EXPECT_EQ(pings(r.fake.received()), 1);
  FeishuFrame pong;
  pong.service = 7;
  pong.headers = {{"type", "pong"}};
  pong.payload = R"({"PingInterval":1})";
  r.fake.send(pong.encode());
  EXPECT_TRUE(r.fake.wait_received([&](const Frames& f) { return pings(f) >= 2; }, 3s));

  auto dropped = std::chrono::steady_clock::now();
  r.fake.drop();
  for (int i = 0; i < 300 && r.state().find("飞书长连接已断开") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.state(), "retrying|飞书长连接已断开");
  ASSERT_TRUE(r.fake.wait_connections(2, 10s));
  auto waited = std::chrono::steady_clock::now() - dropped;
  EXPECT_GE(waited, 2900ms);  // the first wait after a session is 3 s
  for (int i = 0; i < 300 && r.state() != "running|"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.state(), "running|");
  EXPECT_TRUE(r.c.t.models.problems().empty());
}

// Four chats keep the worker busy, so a fifth chat's message waits in the queue when the
// socket drops. Every admitted message was kept as pending: the next session answers all
// five once, and Feishu's redelivery of the waiting one finds it taken in already.
TEST(FeishuRoad, MessagesAdmittedBeforeTheSocketDropsAreAnsweredOnceByTheNextSession) {
  Road r;
  for (int i = 0; i < 4; ++i) {
    auto stalled = tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("never sent"));
    stalled.stall_before_head = true;
    stalled.when = "busy";
    r.c.t.models.push(stalled);
  }
  for (int chat = 2; chat <= 5; ++chat)
    r.c.approve(r.account, "oc_" + std::to_string(chat), r.provider, "never", "feishu");
  r.start();
  ASSERT_TRUE(r.fake.wait_connections(1, 10s)) << r.state();
  for (int chat = 1; chat <= 4; ++chat) {
    std::string n = std::to_string(chat);
    r.fake.send_event(FakeFeishu::text_event("om_" + n, "oc_" + n, "busy"), "ev" + n);
  }
  for (int i = 0; i < 1000 && r.c.t.models.call_count() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.c.t.models.call_count(), 4u);
  std::string waiting = FakeFeishu::text_event("om_5", "oc_5", "waiting");
  r.fake.send_event(waiting, "ev5");
  ASSERT_TRUE(r.fake.wait_received([](const Frames& f) { return acks(f).size() == 5; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.c.t.models.call_count(), 4u);  // the fifth chat waits for a free place

  for (int i = 0; i < 4; ++i) {
    auto again = tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("busy answer"));
    again.when = "busy";
    r.c.t.models.push(again);
  }
  auto fifth = tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("the waiting one"));
  fifth.when = "waiting";
  r.c.t.models.push(fifth);
  r.fake.drop();
  ASSERT_TRUE(r.fake.wait_connections(2, 10s)) << r.state();
  r.fake.send_event(waiting, "ev6");
  for (int i = 0; i < 2000 && r.fake.replies().size() < 5; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  auto replies = r.fake.replies();
  ASSERT_EQ(replies.size(), 5u) << r.state();
  std::sort(replies.begin(), replies.end());
  for (int chat = 1; chat <= 4; ++chat)
    EXPECT_EQ(replies[chat - 1], std::make_pair("om_" + std::to_string(chat), std::string("busy answer")));
  EXPECT_EQ(replies[4], std::make_pair(std::string("om_5"), std::string("the waiting one")));
}

TEST(FeishuRoad, ARejectedReplyBecomesTheLastErrorAndTheNextReplyFetchesANewToken) {
  Road r;
  r.c.t.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("first")));
  r.c.t.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("second")));
  r.start();
  ASSERT_TRUE(r.fake.wait_connections(1, 10s)) << r.state();
  EXPECT_EQ(r.fake.token_requests(), 1u);
  r.fake.reply_code = 230002;
  r.fake.send_event(FakeFeishu::text_event("om_1", "oc_1", "hi"), "ev1");
  // The worker may still be reporting its start when the fake sees it connected.
  const std::string rejected = "running|飞书拒绝了请求（230002）";
  for (int i = 0; i < 1000 && r.state() != rejected; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.state(), rejected);
  r.fake.reply_code = 0;
  r.fake.send_event(FakeFeishu::text_event("om_2", "oc_1", "again"), "ev2");
  for (int i = 0; i < 1000 && r.fake.replies().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.fake.replies().size(), 2u);
  EXPECT_EQ(r.fake.replies()[1], std::make_pair(std::string("om_2"), std::string("second")));
  EXPECT_EQ(r.fake.token_requests(), 2u);
  // A successful reply leaves the last error as it was; the chat never sees it.
  EXPECT_EQ(r.state(), "running|飞书拒绝了请求（230002）");
}

// The worker alone, over a store's status map: a failed attempt, the back-off, a connected
// one, and a cancellation during the back-off that ends it at once without another report.
TEST(FeishuWorker, RetriesAfterTheBackOffAndEndsAtOnceWhenCancelledWhileWaiting) {
  FakeFeishu fake;
  fake.token_status = 500;
  tovira::platform::async::Runtime executor{1, 1};
  // The store is there, as it is for every worker a supervisor starts: a missing one is read
  // again at the start, not taken for one with nothing pending.
  tovira::testing::TempHome temp;
  ch::Store store(temp / "app.db");
  ASSERT_TRUE(store.write([](ch::Connection&) -> tovira::platform::Result<bool> { return true; }));
  feishu::Bot bot{"p", "conn", "Feishu bot", "cli_app", "s3cret"};
  feishu::Transport transport{store, std::make_shared<tovira::testing::ScriptedAgent>(executor)};
  transport.client = *tovira::platform::http::shared_client();
  transport.services = services(fake);
  auto status = [&] {
    auto all = store.statuses();
    if (all.empty()) return std::string();
    return all[0]["state"].get<std::string>() + "|" + std::to_string(all[0]["attempts"].get<int>()) + "|" +
           all[0]["lastError"].get<std::string>();
  };
  auto task = executor.spawn(transport.run(bot));
  for (int i = 0; i < 500 && status().find("HTTP") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status(), "retrying|1|飞书消息服务返回 HTTP 500");
  fake.token_status = 200;
  ASSERT_TRUE(fake.wait_connections(1, 10s)) << status();
  for (int i = 0; i < 500 && status() != "running|0|"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status(), "running|0|");

  // Dropped, then refused: the worker waits out its back-off and is cancelled meanwhile.
  fake.token_status = 500;
  transport.tokens->token.reset();
  fake.drop();
  // The drop is seen by the read or, when the heartbeat is due first, by its write.
  for (int i = 0; i < 500 && !status().starts_with("retrying|"); ++i) std::this_thread::sleep_for(10ms);
  std::string dropped = status();
  EXPECT_TRUE(dropped == "retrying|1|飞书长连接已断开" || dropped == "retrying|1|无法发送飞书心跳") << dropped;
  for (int i = 0; i < 800 && status() != "retrying|2|飞书消息服务返回 HTTP 500"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status(), "retrying|2|飞书消息服务返回 HTTP 500");
  auto cancelled = std::chrono::steady_clock::now();
  transport.cancel.cancel();
  for (int i = 0; i < 500 && !task.finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(task.finished());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  EXPECT_EQ(status(), "retrying|2|飞书消息服务返回 HTTP 500");
}

}  // namespace
}  // namespace channel_test
