// The DingTalk transport end to end: the channel runner's supervisor starts the worker for
// a configured connection, which opens a Stream session at the fake DingTalk service; chat
// messages are answered by the scripted model and posted to their session webhooks.
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "agent_server/channels/dingtalk/dingtalk.hpp"
#include "agent_server/channels/dingtalk/texts.hpp"
#include "agent_server/channels/workers/supervisor.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/fake_dingtalk.hpp"

namespace channel_test {
namespace {

namespace dt = tovira_app_server::channels::dingtalk;
namespace plugin_settings = tovira_app_server::desktop_plugins::settings;
using runtime_test::chat_answer;
using tovira::testing::FakeDingtalk;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;
using nlohmann::json;

// The fake's services, with the time limits `tune` shortens.
dt::Services services_of(const FakeDingtalk& fake, const std::function<void(dt::Services&)>& tune = {}) {
  // The hosts and port are those of the running fake, so its own webhook and Stream addresses pass
  // the transport's address checks. The tuning runs last and can therefore override any field.
  dt::Services services{fake.api_base(), "127.0.0.1", "dingtalk.test", fake.port()};
  if (tune) tune(services);
  return services;
}

tovira_app_server::runtime::ChannelSupervisor supervisor_of(dt::Services services) {
  return dt::supervisor(std::move(services), 50ms);
}

// Starts a whole worker against its own fake. The base class is built before the members, so the
// supervisor takes its services from the parameter while it still owns the fake; only then is the
// fake moved into the member. The fake must already be listening by then, as its port goes into
// the services.
struct Stream : Channels {
  explicit Stream(std::unique_ptr<FakeDingtalk> f = std::make_unique<FakeDingtalk>(),
                  std::function<void(FakeDingtalk&)> before = {}, std::function<void(dt::Services&)> tune = {})
      : Channels({supervisor_of(services_of(*f, tune))}), fake(std::move(f)) {
    // Runs before the worker is started, so even the first gateway request meets the prepared
    // behaviour.
    if (before) before(*fake);
    enable("dingtalk");
    account = configure("Office bot");
    provider_id = provider();
    // Needs the account and the provider set just above, as it writes both ids into the chat's
    // binding.
    approve_chat("conv-1");
    // Started last, so that the worker finds the connection configured and the chat approved.
    runner = t.executor_.spawn(ChannelSide::run_desktop_channels(runtime(), t.sink()));
  }
  // Stops turns and the worker while the fake and the store still exist, since members are
  // destroyed only after this body. An empty status list is taken as the sign that the workers
  // have ended; the wait gives up after 500 rounds of 10 ms, about five seconds.
  ~Stream() {
    runtime().turns().interrupt_all();
    store().token.cancel();
    for (int i = 0; i < 500 && !store().statuses().empty(); ++i) std::this_thread::sleep_for(10ms);
  }

  // Account and both settings are written in one store write, and the first step that fails ends
  // it with its error. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  ch::Account configure(const std::string& name) {
    auto made = store().write([&](ch::Connection& conn) -> tovira::platform::Result<ch::Account> {
      const ch::Bundle& b = bundle("dingtalk");
      auto account = TRY(ch::create_account(conn, b.uuid(), name));
      auto definitions = TRY(plugin_settings::definitions(b.manifest()));
      TRY(plugin_settings::write_scope(database(), conn, b.uuid(), account.uuid, "client_id", "ding-app", definitions,
                                       true));
      TRY(plugin_settings::write_scope(database(), conn, b.uuid(), account.uuid, "client_secret", "s3cret", definitions,
                                       true));
      return account;
    });
    EXPECT_TRUE(made) << made.error();
    return *made;
  }

  void approve_chat(const std::string& chat) {
    auto done = store().write([&](ch::Connection& conn) -> tovira::platform::Result<bool> {
      // Comes before the update so that there is a binding row to match: in SQLite an UPDATE that
      // matches no row is not an error, and the chat would silently stay unapproved.
      TRY(ch::bindings::observe_binding(conn, account.plugin_uuid, "dingtalk", account.uuid, chat, "Alice"));
      if (!conn.execute("UPDATE channel_bindings SET allowed=1,provider_id=?1,model_name='m',approval_policy='never' "
                        "WHERE connection_id=?2 AND external_key=?3",
                        provider_id, account.uuid, chat))
        return std::unexpected(std::string("update"));
      return true;
    });
    ASSERT_TRUE(done) << done.error();
  }

  // Waits for the worker's status to satisfy `want`.
  bool wait_status(const std::function<bool(const Json&)>& want, std::chrono::milliseconds limit = 10s) {
    // Looks at the statuses every 10 ms, and one match is enough. A state that lasts less than one
    // round can be missed, so callers should wait for states that stay.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& s : store().statuses())
        if (want(s)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Compares the error text alone and says nothing about the state, which may be running or
  // retrying.
  bool wait_error(std::string_view error, std::chrono::milliseconds limit = 10s) {
    return wait_status([&](const Json& s) { return s["lastError"] == error; }, limit);
  }

  std::unique_ptr<FakeDingtalk> fake;
  ch::Account account;
  int64_t provider_id = 0;
  async::TaskHandle runner;
};

json ack(const std::string& text) { return json::parse(text); }

TEST(DingtalkStream, TheWorkerOpensTheGatewayThenTheWebSocketWithItsTicket) {
  Stream s;
  ASSERT_TRUE(s.fake->wait_connections(1));
  auto calls = s.fake->gateway_calls();
  ASSERT_GE(calls.size(), 1u);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(calls[0].body, R"({"clientId":"ding-app","clientSecret":"s3cret","ua":"Tovira",)"
                           R"("subscriptions":[{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"}]})");
  // The fake's endpoint brings a=1&b=2 of its own; the ticket from the gateway's answer is added
  // behind them.
  EXPECT_EQ(s.fake->connections()[0], "a=1&b=2&ticket=ticket-1");
  // The fake can see the socket before the worker has published its new status, so the status is
  // waited for, not read once.
  EXPECT_TRUE(s.wait_status(
      [](const Json& st) { return st["state"] == "running" && st["attempts"] == 0 && st["channelId"] == "dingtalk"; }));
}

// The gateway answers XML to a request that accepts anything; the worker asks for JSON, as
// DingTalk's own SDK does, and so gets the endpoint it can read.
TEST(DingtalkStream, TheGatewayIsAskedForJson) {
  Stream s;
  ASSERT_TRUE(s.fake->wait_connections(1));
  auto calls = s.fake->gateway_calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].accept, "application/json");
  EXPECT_TRUE(s.wait_status([](const Json& st) { return st["state"] == "running"; }));
  // The replies to the session webhook ask for JSON too: they are read as JSON.
  s.t.models.push(ScriptedReply::sse(chat_answer("json please")));
  s.fake->send(FakeDingtalk::callback_frame(
      "frame-1", FakeDingtalk::text_callback("msg-1", "conv-1", "hi", s.fake->webhook("sess-1"))));
  ASSERT_TRUE(s.fake->wait_webhook_calls(1));
  EXPECT_EQ(s.fake->webhook_calls()[0].accept, "application/json");
}

TEST(DingtalkStream, ACallbackIsAdmittedOnceAndAnsweredThroughItsSessionWebhook) {
  Stream s;
  ASSERT_TRUE(s.fake->wait_connections(1));
  // The answer is queued before the callback is sent, so it is there however soon the turn starts.
  s.t.models.push(ScriptedReply::sse(chat_answer("hello back")));
  json data = FakeDingtalk::text_callback("msg-1", "conv-1", " hi there ", s.fake->webhook("sess-1"));
  s.fake->send(FakeDingtalk::callback_frame("frame-1", data));
  // DingTalk redelivers when it doubts the first delivery; the message is the same.
  s.fake->send(FakeDingtalk::callback_frame("frame-2", data));
  ASSERT_TRUE(s.fake->wait_acks(2));
  // Both deliveries are acknowledged, each under the id of its own frame. The repeat is recognized
  // by the message in the data, since the frame ids differ.
  for (const auto& [i, id] : {std::pair{0, "frame-1"}, std::pair{1, "frame-2"}}) {
    json a = ack(s.fake->acks()[i]);
    EXPECT_EQ(a["code"], 200);
    EXPECT_EQ(a["message"], "ok");
    EXPECT_EQ(a["headers"]["messageId"], id);
  }
  ASSERT_TRUE(s.fake->wait_webhook_calls(1));
  auto replies = s.fake->webhook_calls();
  EXPECT_EQ(replies[0].target, "/robot/sendBySession?session=sess-1");
  EXPECT_EQ(replies[0].body, R"({"msgtype":"text","text":{"content":"hello back"}})");
  // That something does not happen cannot be waited for, so a second reply gets 300 ms to show up
  // before the calls are counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.fake->webhook_calls().size(), 1u);
  EXPECT_EQ(s.t.models.call_count(), 1u);
  // The chat had no session when it was approved; its first turn has attached one.
  EXPECT_NE(s.thread_of("conv-1"), "");
}

// Each address differs from a valid webhook in one part: port, path, host name or user
// information. localhost is refused although it usually leads to the same machine, because the
// host is compared as written.
TEST(DingtalkStream, AWebhookThatFailsTheAddressChecksIsNeverPostedTo) {
  Stream s;
  ASSERT_TRUE(s.fake->wait_connections(1));
  std::string port = std::to_string(s.fake->port());
  // The wrong port is the fake's own plus one, or 1 when the fake sits on 65535, so the number
  // stays a valid port.
  std::vector<std::string> hooks = {
      "http://127.0.0.1:" + std::to_string(s.fake->port() == 65535 ? 1 : s.fake->port() + 1) +
          "/robot/sendBySession?session=x",
      "http://127.0.0.1:" + port + "/robot/other?session=x",
      "http://localhost:" + port + "/robot/sendBySession?session=x",
      "http://user@127.0.0.1:" + port + "/robot/sendBySession?session=x",
  };
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    // Every case has its own message id, so none is passed over as a repeat of an earlier one.
    json data = FakeDingtalk::text_callback("msg-" + std::to_string(i), "conv-1", "hi", hooks[i]);
    s.fake->send(FakeDingtalk::callback_frame("frame-" + std::to_string(i), data));
  }
  ASSERT_TRUE(s.fake->wait_acks(hooks.size()));
  // The frames are still acknowledged with 200: an unusable webhook makes the message one not to
  // answer, unlike callback data that cannot be read, which gets 400.
  for (const auto& a : s.fake->acks()) EXPECT_EQ(ack(a)["code"], 200) << a;
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(s.fake->webhook_calls().empty());
  EXPECT_EQ(s.t.models.call_count(), 0u);
}

// Eight frames go in and three are answered. The first five give no usable id to answer to: no
// JSON, no type, a numeric id, no id, and an id with a line feed. The sixth has a good id but
// unreadable data.
TEST(DingtalkStream, MalformedFramesAreSteppedPastAndAPingIsEchoed) {
  Stream s;
  ASSERT_TRUE(s.fake->wait_connections(1));
  s.fake->send("not json");
  s.fake->send(R"({"headers":{"messageId":"x"}})");
  s.fake->send(R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":7}})");
  s.fake->send(R"({"type":"SYSTEM","headers":{"topic":"ping"}})");
  s.fake->send(R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"a\nb"}})");
  s.fake->send(FakeDingtalk::callback_frame("bad-callback", "not a callback"));
  s.fake->send(R"({"type":"EVENT","headers":{"topic":"x","messageId":"ev"},"data":"z"})");
  s.fake->send(R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"p1"},"data":"{\"opaque\":1}"})");
  // The ping was sent last, so once its acknowledgement is in third place the frames before it
  // have been dealt with, and the exact count below is meaningful.
  ASSERT_TRUE(s.fake->wait_acks(3));
  auto acks = s.fake->acks();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0], R"({"code":400,"headers":{"messageId":"bad-callback","contentType":"application/json"},)"
                     R"("message":"invalid callback","data":""})");
  // An event is acknowledged with empty data: its "z" is not echoed, whereas a ping's data comes
  // back unchanged.
  EXPECT_EQ(acks[1], R"({"code":200,"headers":{"messageId":"ev","contentType":"application/json"},)"
                     R"("message":"ok","data":""})");
  EXPECT_EQ(acks[2], R"({"code":200,"headers":{"messageId":"p1","contentType":"application/json"},)"
                     R"("message":"ok","data":"{\"opaque\":1}"})");
  // None of the bad frames cost the session its connection.
  EXPECT_EQ(s.fake->connections().size(), 1u);

  // A request to reconnect ends the session without an acknowledgement.
  s.fake->send(R"({"type":"SYSTEM","headers":{"topic":"disconnect"}})");
  EXPECT_TRUE(s.wait_error(dt::texts::kReconnectAsked));
  EXPECT_EQ(s.fake->acks().size(), 3u);
}

TEST(DingtalkStream, AFailedGatewayAndADroppedSocketAreRetriedWithBackOff) {
  // 201 is a success code in HTTP, yet the worker takes it as a failure and names the number in
  // its error.
  Stream s(std::make_unique<FakeDingtalk>(), [](FakeDingtalk& f) { f.set_gateway_reply(201, "{}"); });
  EXPECT_TRUE(s.wait_status([](const Json& st) {
    return st["state"] == "retrying" && st["attempts"] == 1 && st["lastError"] == "钉钉消息服务返回 HTTP 201";
  }));
  // Taken only after the failure has shown in the status, so the pause measured from here is a
  // little shorter than the real one. The lower bound of 2500 ms leaves room for that.
  auto failed_at = std::chrono::steady_clock::now();
  // Puts the fake back to its ordinary gateway answer, so the next attempt succeeds.
  s.fake->set_gateway_reply(0, "");
  ASSERT_TRUE(s.fake->wait_connections(1, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 2500ms);
  // A session that opens sets the attempts back to 0. That is why the drop below counts as attempt
  // 1 and not 2.
  EXPECT_TRUE(s.wait_status([](const Json& st) { return st["state"] == "running" && st["attempts"] == 0; }));

  s.fake->drop();
  EXPECT_TRUE(s.wait_status([](const Json& st) {
    return st["state"] == "retrying" && st["attempts"] == 1 && st["lastError"] == "钉钉 Stream 连接已断开";
  }));
  auto dropped_at = std::chrono::steady_clock::now();
  // The fake counts connections over its whole life, so the reconnection is number two.
  ASSERT_TRUE(s.fake->wait_connections(2, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped_at, 2500ms);
  // The second session uses its own ticket.
  EXPECT_EQ(s.fake->connections()[1], "a=1&b=2&ticket=ticket-2");
  EXPECT_TRUE(s.wait_status([](const Json& st) { return st["state"] == "running" && st["attempts"] == 0; }));
}

TEST(DingtalkStream, AReplyTheWebhookRefusesBecomesTheWorkersLastError) {
  Stream s;
  ASSERT_TRUE(s.fake->wait_connections(1));
  // The HTTP status is 200, but errcode is the string "0" and not the number, which counts as a
  // refusal.
  s.fake->set_webhook_reply(200, R"({"errcode":"0"})");
  s.t.models.push(ScriptedReply::sse(chat_answer("answer")));
  json data = FakeDingtalk::text_callback("msg-r", "conv-1", "hi", s.fake->webhook("sess-r"));
  s.fake->send(FakeDingtalk::callback_frame("frame-r", data));
  // A refused reply sets the error and nothing else: the session keeps running and no attempt is
  // counted.
  EXPECT_TRUE(s.wait_status([](const Json& st) {
    return st["state"] == "running" && st["attempts"] == 0 && st["lastError"] == "钉钉拒绝了回复";
  }));
  EXPECT_EQ(s.fake->webhook_calls().size(), 1u);
}

TEST(DingtalkStream, AnEndpointOutsideTheServiceDomainIsNeverConnected) {
  // The fake puts its own port in place of {port}, so the port is right and the host, outside
  // dingtalk.test, is the only reason for the refusal.
  Stream s(std::make_unique<FakeDingtalk>(),
           [](FakeDingtalk& f) { f.set_endpoint("ws://stream.example.test:{port}/connect"); });
  EXPECT_TRUE(s.wait_error(dt::texts::kInvalidAddress));
  EXPECT_TRUE(s.fake->connections().empty());
}

// The platform can no longer take the reply: the worker's status and the chat's session say
// so, and nothing is kept for a later run.
TEST(DingtalkStream, AnExpiredSessionWebhookIsNotPostedToAndTheSessionSaysSo) {
  Stream s;
  ASSERT_TRUE(s.fake->wait_connections(1));
  s.t.models.push(ScriptedReply::sse(chat_answer("too late")));
  json data = FakeDingtalk::text_callback("msg-e", "conv-1", "hi", s.fake->webhook("sess-e"));
  // A moment already past, so the webhook has expired by the time the answer could go out.
  data["sessionWebhookExpiredTime"] = 1000;
  s.fake->send(FakeDingtalk::callback_frame("frame-e", data));
  EXPECT_TRUE(s.wait_error(dt::texts::kWebhookExpired));
  EXPECT_TRUE(s.fake->webhook_calls().empty());
  std::string note = "此回复未能发送到聊天：" + std::string(dt::texts::kWebhookExpired);
  // The note and the removal of the pending row may come after the status shows the error, so both
  // are polled. The chat's session id is looked up anew in each round.
  EXPECT_TRUE(eventually([&] {
    return s.t.h.sql("SELECT messages FROM sessions WHERE id='" + s.thread_of("conv-1") + "'").find(note) !=
           std::string::npos;
  }));
  EXPECT_TRUE(eventually([&] {
    auto conn = sqlite::Connection::open(s.database(), sqlite::Open::ReadOnly);
    auto st = conn->prepare("SELECT COUNT(*) FROM kesh_channel_pending");
    return st && *st->step() && st->i64(0) == 0;
  }));
}

// No binding is prepared for conv-new, so its row can only come from the message itself. The
// callback is given a nick so that the row has a name to show.
TEST(DingtalkStream, AMessageOfAChatNotApprovedIsAcknowledgedAndOnlyRecorded) {
  Stream s;
  ASSERT_TRUE(s.fake->wait_connections(1));
  json data = FakeDingtalk::text_callback("msg-n", "conv-new", "hi", s.fake->webhook("sess-n"));
  data["senderNick"] = "Bob";
  s.fake->send(FakeDingtalk::callback_frame("frame-n", data));
  ASSERT_TRUE(s.fake->wait_acks(1));
  EXPECT_EQ(ack(s.fake->acks()[0])["code"], 200);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.t.models.call_count(), 0u);
  EXPECT_TRUE(s.fake->webhook_calls().empty());
  // The chat is there for the user to approve, under the sender's name.
  auto conn = sqlite::Connection::open(s.database(), sqlite::Open::ReadOnly);
  auto st = conn->prepare("SELECT display_name FROM channel_bindings WHERE external_key='conv-new'");
  ASSERT_TRUE(st);
  auto row = st->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->text(0), "Bob");
}

// Four chats keep the session busy, so a fifth chat's message waits when the connection
// drops. Every admitted message was kept as pending: the next session answers all five once,
// and DingTalk's redelivery of the waiting one finds it taken in already.
TEST(DingtalkStream, MessagesAdmittedBeforeTheSessionDropsAreAnsweredOnceByTheNext) {
  Stream s;
  // conv-1 was approved when the fixture was built, which makes five approved chats.
  for (int chat = 2; chat <= 5; ++chat) s.approve_chat("conv-" + std::to_string(chat));
  ASSERT_TRUE(s.fake->wait_connections(1));
  // Four chats are served at once, each slow enough to be cut off by the drop.
  for (int i = 0; i < 4; ++i) {
    ScriptedReply slow = ScriptedReply::sse(chat_answer("never sent"));
    slow.head_delay = 1500ms;
    slow.when = "busy";
    s.t.models.push(slow);
  }
  // All four say "busy", the text that the slow replies are tied to; the reply for the fifth chat
  // is tied to "waiting", so the chats cannot take each other's answers.
  for (int chat = 1; chat <= 4; ++chat) {
    std::string n = std::to_string(chat);
    json data = FakeDingtalk::text_callback("msg-" + n, "conv-" + n, "busy", s.fake->webhook("sess-" + n));
    s.fake->send(FakeDingtalk::callback_frame("frame-" + n, data));
  }
  // The fifth message may go out only when all four turns have reached the model, or it could be
  // served at once instead of waiting.
  ASSERT_TRUE(s.t.models.wait_for_calls(4, 10s));
  // A fifth chat's message waits in the session's inbox.
  json waiting = FakeDingtalk::text_callback("msg-5", "conv-5", "waiting", s.fake->webhook("sess-5"));
  s.fake->send(FakeDingtalk::callback_frame("frame-5a", waiting));
  // Five acknowledgements show that the waiting message too was admitted before the drop.
  ASSERT_TRUE(s.fake->wait_acks(5));
  // Queued only after the first four calls have been made, so these quick answers are left for the
  // turns that the next session runs again.
  for (int i = 0; i < 4; ++i) {
    ScriptedReply again = ScriptedReply::sse(chat_answer("busy answer"));
    again.when = "busy";
    s.t.models.push(again);
  }
  ScriptedReply fifth = ScriptedReply::sse(chat_answer("fifth answer"));
  fifth.when = "waiting";
  s.t.models.push(fifth);
  // Has to come within the 1500 ms that the slow replies hold back, or a first answer could still
  // reach its webhook.
  s.fake->drop();
  ASSERT_TRUE(s.fake->wait_connections(2, 15s));
  // The same message under a new frame id, now sent to the second session, which must not answer
  // it twice.
  s.fake->send(FakeDingtalk::callback_frame("frame-5b", waiting));
  ASSERT_TRUE(s.fake->wait_webhook_calls(5, 20s));
  std::this_thread::sleep_for(300ms);
  auto calls = s.fake->webhook_calls();
  ASSERT_EQ(calls.size(), 5u);
  std::vector<std::string> targets;
  for (const auto& c : calls) {
    targets.push_back(c.target);
    if (c.target.ends_with("sess-5"))
      EXPECT_EQ(c.body, R"({"msgtype":"text","text":{"content":"fifth answer"}})");
    else
      EXPECT_EQ(c.body, R"({"msgtype":"text","text":{"content":"busy answer"}})");
  }
  // The chats are answered side by side, so the order of the posts is not fixed; sorted, sess-5
  // comes last.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets[4], "/robot/sendBySession?session=sess-5");
  // Four calls cut off by the drop, four that repeat them and one for the fifth chat make nine. A
  // tenth would mean that the redelivered message ran a turn of its own.
  EXPECT_EQ(s.t.models.call_count(), 9u);
}

// The time limits of the Stream session, shortened here, hold as the long ones do.
TEST(DingtalkStream, AStalledWebSocketHandshakeFailsWithinTheConnectLimit) {
  // The fake holds back its answer to the WebSocket upgrade, so the gateway step succeeds and only
  // the handshake can run into the 300 ms limit.
  Stream s(
      std::make_unique<FakeDingtalk>(), [](FakeDingtalk& f) { f.set_hold_upgrades(true); },
      [](dt::Services& services) { services.connect_timeout = 300ms; });
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.wait_status(
      [](const Json& st) { return st["state"] == "retrying" && st["lastError"] == dt::texts::kCannotOpen; }, 4s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(s.fake->connections().empty());
}

TEST(DingtalkStream, NoMessageForTheReadLimitEndsTheSessionAndAnyFrameRestartsIt) {
  Stream s(std::make_unique<FakeDingtalk>(), {}, [](dt::Services& services) { services.read_timeout = 600ms; });
  ASSERT_TRUE(s.fake->wait_connections(1));
  // Pings, unasked pongs and frames, each well within the limit, keep the session for
  // three times its length.
  auto until = std::chrono::steady_clock::now() + 1800ms;
  // A frame leaves about every 200 ms, by turns a ping, a pong and an event, against a limit of
  // 600 ms. Without a restart of the limit the session would end after the first third of the 1800
  // ms.
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    if (i % 3 == 0) s.fake->control(false, "hb-" + std::to_string(i));
    if (i % 3 == 1) s.fake->control(true, "unasked");
    if (i % 3 == 2) s.fake->send(R"({"type":"EVENT","headers":{"topic":"x","messageId":"ev"},"data":"z"})");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(s.fake->connections().size(), 1u);
  // The connection count alone would not show a session that ended and is still waiting to retry,
  // so the error is checked too.
  for (const auto& st : s.store().statuses()) EXPECT_NE(st["lastError"], dt::texts::kReadTimeout);
  // The pings were answered with their own payload.
  ASSERT_TRUE(s.fake->wait_pongs(1));
  EXPECT_EQ(s.fake->pongs()[0], "hb-0");
  // Then silence: the session ends after the limit.
  auto silent = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.wait_error(dt::texts::kReadTimeout, 3s));
  // The limit runs from the last frame, not from this clock: the loop slept 200 ms after sending
  // it, so at most about 400 of the 600 ms are left. The bound of 300 ms allows for that and for
  // the wait on the pong.
  EXPECT_GE(std::chrono::steady_clock::now() - silent, 300ms);
}

TEST(DingtalkStream, APongThatCannotLeaveEndsTheSessionWithinTheWriteLimit) {
  // The fake floods the worker with pings, each of which calls for a pong, until a pong can no
  // longer be written.
  Stream s(
      std::make_unique<FakeDingtalk>(), [](FakeDingtalk& f) { f.set_flood_pings(true); },
      [](dt::Services& services) { services.write_timeout = 300ms; });
  ASSERT_TRUE(s.fake->wait_connections(1));
  // Socket buffers take in pongs until they are full, and only then does a write stall for the 300
  // ms, so this wait is far longer than the limit itself.
  EXPECT_TRUE(s.wait_error(dt::texts::kPongFailed, 30s));
}

}  // namespace
}  // namespace channel_test
