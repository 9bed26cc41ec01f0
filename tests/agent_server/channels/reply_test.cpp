// Chat messages answered through the runtime's channel reply, end to end: a scripted model,
// the real channel tables and a transport stand-in that delivers messages and records what
// the bot sends.
#include <gtest/gtest.h>

#include "agent_server/runtime/texts.hpp"
#include "platform/async/cancelled.hpp"
#include "tests/agent_server/channels/fixture.hpp"

namespace channel_test {
namespace {

using runtime_test::chat_answer;
using tovira::testing::ScriptedReply;
namespace rtexts = tovira_app_server::runtime::texts;
using namespace std::chrono_literals;

// One message answered directly through channel_reply, as a transport's delivery calls it.
struct Direct : Channels {
  Direct() {
    enable();
    account = connection("Office bot", "bot-1");
    provider_id = provider();
    approve(account, "chat-1", provider_id);
  }
  ch::bindings::Route route() {
    auto r = inbox::route(store(), bot(account, "bot-1"), kChannel, "chat-1");
    EXPECT_TRUE(r && *r);
    return **r;
  }
  tovira_app_server::runtime::ChannelReply reply(ch::bindings::Route& r, const std::string& text,
                                                 async::CancellationToken cancel = {}) {
    std::string id = "m" + std::to_string(++messages);
    return t.executor_.block_on(ChannelSide::channel_reply(runtime(), store(), r, text, id, cancel, t.sink(), {}));
  }
  int messages = 0;
  ch::Account account;
  int64_t provider_id = 0;
};

TEST(ChannelReply, AnswersWithTheLastAgentMessageAndBindsTheChatToItsNewSession) {
  Direct d;
  d.t.models.push(ScriptedReply::sse(chat_answer("  hello from the agent ")));
  auto r = d.route();
  EXPECT_EQ(r.thread_uuid, "");
  auto answer = d.reply(r, "hi");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(*answer);
  EXPECT_EQ(**answer, "  hello from the agent ");  // kept as the turn wrote it
  ASSERT_TRUE(r.thread_uuid.starts_with("c_")) << r.thread_uuid;
  EXPECT_EQ(d.thread_of("chat-1"), r.thread_uuid);
  // The kept route now equals one read afresh, so the transport's piece checks go on.
  EXPECT_EQ(d.route(), r);
  // The notifications reached the caller's callback, the session under the chat's title.
  EXPECT_GE(d.t.count("turn/completed"), 1u);
  std::string title = d.t.h.sql("SELECT title FROM sessions WHERE id='" + r.thread_uuid + "'");
  EXPECT_NE(title.find("Office bot"), std::string::npos) << title;
  EXPECT_TRUE(d.t.models.problems().empty());

  // The next message of the chat goes to the same session.
  d.t.models.push(ScriptedReply::sse(chat_answer("again")));
  auto second = d.reply(r, "more");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, "again");
  EXPECT_EQ(d.thread_of("chat-1"), r.thread_uuid);
}

// A chat's session that has the chat's model already is not configured again for each
// message: that wrote (and flushed) the configuration every time, and, as for a new model,
// dropped the context usage the last turn stored. A model that no longer resolves still
// refuses the message, as configuring it would.
TEST(ChannelReply, ASessionWithTheChatsModelKeepsItsConfigurationAndAnUnusableOneIsStillRefused) {
  Direct d;
  auto r = d.route();
  for (const char* text : {"one", "two"}) {
    d.t.models.push(ScriptedReply::sse(chat_answer("ok")));
    auto answer = d.reply(r, text);
    ASSERT_TRUE(answer && *answer) << (answer ? "no answer" : answer.error());
  }
  ASSERT_TRUE(r.thread_uuid.starts_with("c_")) << r.thread_uuid;
  // Counts the writes of a session's configuration that drop its context usage.
  d.t.h.sql(
      "CREATE TABLE dropped_usage(n INTEGER);"
      "CREATE TRIGGER dropped_usage AFTER UPDATE OF config ON sessions "
      "WHEN json_extract(OLD.config,'$.contextUsage') IS NOT NULL AND json_extract(NEW.config,'$.contextUsage') IS "
      "NULL "
      "BEGIN INSERT INTO dropped_usage VALUES (1); END;");
  d.t.models.push(ScriptedReply::sse(chat_answer("three")));
  auto third = d.reply(r, "three");
  ASSERT_TRUE(third && *third) << (third ? "no answer" : third.error());
  EXPECT_EQ(**third, "three");
  EXPECT_EQ(d.t.h.sql("SELECT COUNT(*) FROM dropped_usage"), "0\n");

  d.sql("DELETE FROM providers WHERE id=" + std::to_string(d.provider_id));
  auto refused = d.reply(r, "four");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), rtexts::kChannelModelUnavailable);
  EXPECT_EQ(d.thread_of("chat-1"), r.thread_uuid);
}

TEST(ChannelReply, ABlankAnswerGivesNoReplyAndAFailedTurnItsFixedText) {
  Direct d;
  d.t.models.push(ScriptedReply::sse(chat_answer("   ")));
  auto r = d.route();
  auto blank = d.reply(r, "hi");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);

  d.t.models.push(ScriptedReply::error(400, R"({"error":{"message":"bad request"}})"));
  auto failed = d.reply(r, "again");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), rtexts::kChannelTurnFailed);
}

TEST(ChannelReply, ACancelledTokenAdmitsNothing) {
  Direct d;
  auto r = d.route();
  async::CancellationToken cancel;
  cancel.cancel();
  auto answer = d.reply(r, "hi", cancel);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(d.thread_of("chat-1"), "");
  EXPECT_EQ(d.t.models.call_count(), 0u);
}

TEST(ChannelReply, CancellingWhileTheTurnRunsStopsItAndGivesNoReply) {
  Direct d;
  ScriptedReply held = ScriptedReply::sse(chat_answer("late"));
  held.head_delay = 30s;
  d.t.models.push(held);
  auto r = d.route();
  async::CancellationToken cancel;
  std::thread firer([&] {
    d.t.models.wait_for_calls(1, 10s);
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto answer = d.reply(r, "hi", cancel);
  firer.join();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(d.t.idle(r.thread_uuid));
}

// A chat message that comes while the chat's session runs a turn from the window waits for
// that turn to end and is then answered, instead of being dropped.
TEST(ChannelReply, AChatMessageForABusySessionWaitsItsTurnAndIsAnswered) {
  Direct d;
  d.t.models.push(ScriptedReply::sse(chat_answer("first")));
  auto r = d.route();
  auto first = d.t.executor_.block_on(
      ChannelSide::channel_reply(d.runtime(), d.store(), r, "one", "m0", async::CancellationToken(), d.t.sink(), {}));
  ASSERT_TRUE(first && *first);
  // Now hold a turn of the session open, and send the chat's next message meanwhile.
  ScriptedReply slow = ScriptedReply::sse(chat_answer("slow"));
  slow.head_delay = 3s;
  d.t.models.push(slow);
  d.t.models.push(ScriptedReply::sse(chat_answer("second answer")));
  Json started = d.t.turn_start(r.thread_uuid, "desk-1", "from the page");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  auto second = d.reply(r, "two");
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(*second);
  EXPECT_EQ(**second, "second answer");
  EXPECT_EQ(d.t.models.call_count(), 3u);
  // The window's turn ran first, then the chat's.
  EXPECT_NE(Json(d.t.models.calls()[1].json()).dump().find("from the page"), std::string::npos);
  EXPECT_NE(Json(d.t.models.calls()[2].json()).dump().find("two"), std::string::npos);
}

TEST(ChannelReply, ReceivedFilesAreStagedForWeComAndNotedAsUnattachedElsewhere) {
  Direct d;
  d.t.models.push(ScriptedReply::sse(chat_answer("got it")));
  auto r = d.route();
  ch::InboundMedia media;
  media.files.emplace_back("notes.txt", "meeting at noon");
  media.files.emplace_back("empty.bin", "");  // refused by the attachment store
  auto answer = d.t.executor_.block_on(ChannelSide::channel_reply(d.runtime(), d.store(), r, "see files", "f1",
                                                                  async::CancellationToken(), d.t.sink(), media));
  ASSERT_TRUE(answer && *answer) << (answer ? "" : answer.error());
  ASSERT_EQ(d.t.models.calls().size(), 1u);
  std::string body = Json(d.t.models.calls()[0].json()).dump();
  auto listed = d.runtime().stores().attachments()->list(r.thread_uuid, 0, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["total"], 1);
  std::string id = (*listed)["attachments"][0]["id"];
  EXPECT_NE(body.find("see files\\n[attachment:" + id + "] notes.txt\\n[无法附加收到的文件 empty.bin]"),
            std::string::npos)
      << body;

  // A Telegram chat's runtime copy has no attachment store: every file is noted.
  auto tg = d.connection("Telegram bot", "t-1", "telegram");
  d.enable("telegram");
  d.approve(tg, "42", d.provider_id, "never", "telegram");
  auto tr = d.route_of(tg, "42", "telegram");
  d.t.models.push(ScriptedReply::sse(chat_answer("ok")));
  ch::InboundMedia more;
  more.files.emplace_back("a.txt", "x");
  auto second = d.t.executor_.block_on(
      ChannelSide::channel_reply(d.runtime(), d.store(), tr, "hi", "7", async::CancellationToken(), d.t.sink(), more));
  ASSERT_TRUE(second && *second);
  std::string tbody = Json(d.t.models.calls()[1].json()).dump();
  EXPECT_NE(tbody.find("hi\\n[无法附加收到的文件 a.txt]"), std::string::npos) << tbody;
  // The turn's request id names the channel, the connection and the message.
  std::string ids = d.t.h.sql("SELECT request_id FROM submissions WHERE session_id='" + tr.thread_uuid + "'");
  EXPECT_NE(ids.find("telegram-" + tg.uuid + "-7"), std::string::npos) << ids;
}

TEST(ChannelReply, AChatsTurnsOfferOnlyTheToolsItsRouteAllows) {
  Direct d;
  auto r = d.route();
  ch::InboundMedia media;
  media.files.emplace_back("notes.txt", "meeting at noon");
  d.t.models.push(ScriptedReply::sse(chat_answer("got it")));
  auto first = d.t.executor_.block_on(ChannelSide::channel_reply(d.runtime(), d.store(), r, "see files", "f1",
                                                                 async::CancellationToken(), d.t.sink(), media));
  ASSERT_TRUE(first && *first);
  Json offered = d.t.models.calls()[0].json();
  EXPECT_NE(offered.dump().find("\"read_attachment\""), std::string::npos) << offered.dump();

  d.sql("UPDATE channel_bindings SET allowed_tools='[\"web_search\"]' WHERE external_key='chat-1'");
  auto restricted = d.route();
  ASSERT_TRUE(restricted.allowed_tools);
  d.t.models.push(ScriptedReply::sse(chat_answer("fine")));
  auto second = d.reply(restricted, "read it again");
  ASSERT_TRUE(second && *second);
  Json limited = d.t.models.calls()[1].json();
  EXPECT_EQ(limited.dump().find("\"read_attachment\""), std::string::npos) << limited.dump();
}

TEST(ChannelRunner, WithoutAChannelStoreTheRunnerEndsAtOnce) {
  runtime_test::Harness t;
  ASSERT_FALSE(t.runtime().stores().channels());
  t.executor_.block_on(ChannelSide::run_desktop_channels(t.runtime(), t.sink()));
}

// The whole road: the supervisor starts the stand-in transport for the connection, a chat
// message is admitted, answered by the model and sent back in pieces.
struct Road : Channels {
  explicit Road(std::shared_ptr<ChatService> s)
      : Channels({workers::supervisor<ChatBot>(workers::kWecom, workers::http_client(), chat_transport(s), 50ms)}),
        service(std::move(s)) {
    enable();
    account = connection("Office bot", "bot-1");
    provider_id = provider();
    approve(account, "chat-1", provider_id);
    runner = t.executor_.spawn(ChannelSide::run_desktop_channels(runtime(), t.sink()));
  }
  ~Road() {
    runtime().turns().interrupt_all();
    for (int i = 0; i < 2000 && !store().statuses().empty(); ++i) std::this_thread::sleep_for(10ms);
  }
  std::shared_ptr<ChatService> service;
  ch::Account account;
  int64_t provider_id = 0;
  async::TaskHandle runner;
};

TEST(ChannelRoad, AChatMessageIsAnsweredInPiecesThroughTheSupervisedTransport) {
  Road road(std::make_shared<ChatService>());
  road.t.models.push(ScriptedReply::sse(chat_answer("first part\n\nsecond part")));
  road.service->deliver("chat-1", "event-1", "hello");
  // A redelivery of the same event is admitted once.
  road.service->deliver("chat-1", "event-1", "hello");
  ASSERT_TRUE(road.service->wait_sent(2));
  auto sent = road.service->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(std::string("chat-1"), std::string("first part")));
  EXPECT_EQ(sent[1], std::make_pair(std::string("chat-1"), std::string("second part")));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(road.service->sent().size(), 2u);
  EXPECT_EQ(road.t.models.call_count(), 1u);
  auto statuses = road.store().statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["state"], "running");
  EXPECT_EQ(statuses[0]["channelId"], "wecom");
}

TEST(ChannelRoad, ARouteChangedMidDeliveryStopsTheRestOfTheReply) {
  auto service = std::make_shared<ChatService>();
  Road* at = nullptr;
  service->after_send = [&](std::size_t n) {
    // The user switches the chat to another policy while the answer goes out.
    if (n == 1) at->sql("UPDATE channel_bindings SET approval_policy='bypass' WHERE external_key='chat-1'");
  };
  Road road(service);
  at = &road;
  road.t.models.push(ScriptedReply::sse(chat_answer("one\n\ntwo\n\nthree")));
  service->deliver("chat-1", "event-1", "hello");
  ASSERT_TRUE(service->wait_served(1));
  std::this_thread::sleep_for(200ms);
  auto sent = service->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, "one");
}

}  // namespace
}  // namespace channel_test

namespace channel_test {
namespace {

// A chat that outgrew its model's window: each turn sends the newest history that fits
// (the stored conversation stays whole), so the chat goes on being answered.
TEST(ChannelReply, ALongChatSendsTheNewestHistoryThatFitsTheModelsWindow) {
  Direct d;
  Json created = Json::parse(d.t.h.send(Json({{"jsonrpc", "2.0"},
                                              {"id", 1},
                                              {"method", "provider/create"},
                                              {"params",
                                               {{"name", "small"},
                                                {"type", "openai-compatible"},
                                                {"baseUrl", d.t.models.base_url() + "/v1"},
                                                {"apiProtocol", "chat-completions"},
                                                {"apiKey", "sk-chat"},
                                                {"capabilityOverrides", {{"m", {{"contextWindow", 3000}}}}}}}})
                                            .dump()));
  ASSERT_TRUE(created.contains("result")) << created.dump();
  int64_t small = created["result"].value("id", int64_t(0));
  d.sql("UPDATE channel_bindings SET provider_id=" + std::to_string(small) + " WHERE external_key='chat-1'");
  auto r = d.route();
  // Twenty messages of about 250 tokens each: far more than the window holds.
  for (int i = 0; i < 20; ++i) {
    d.t.models.push(ScriptedReply::sse(chat_answer("ok " + std::to_string(i))));
    std::string text = "question " + std::to_string(i) + " " + std::string(1000, 'q');
    auto answer = d.reply(r, text);
    ASSERT_TRUE(answer && *answer) << i << " " << (answer ? "" : answer.error());
  }
  ASSERT_EQ(d.t.models.call_count(), 20u);
  Json last = d.t.models.calls().back().json();
  std::string body = last.dump();
  EXPECT_NE(body.find("question 19 "), std::string::npos);
  EXPECT_NE(body.find("question 18 "), std::string::npos);
  EXPECT_EQ(body.find("question 0 "), std::string::npos);
  EXPECT_EQ(body.find("question 10 "), std::string::npos);
  // What one request carries stays inside the window.
  EXPECT_LT(body.size() / 4, 3000u);
  // The history sent begins with one of the user's messages.
  ASSERT_TRUE(last["messages"].is_array());
  ASSERT_GE(last["messages"].size(), 3u);
  EXPECT_EQ(last["messages"][1]["role"], "user");
  // The session keeps every record.
  std::string records = d.t.h.sql("SELECT COUNT(*) FROM transcript WHERE session_id='" + r.thread_uuid + "'");
  EXPECT_EQ(records, "40\n");
}

}  // namespace
}  // namespace channel_test
