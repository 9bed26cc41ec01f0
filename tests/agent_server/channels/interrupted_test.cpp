// A chat whose turn was cut short keeps being answered, and a message delivered again after
// its turn was cut short is answered once: real sessions database, scripted model, the
// runtime's channel reply as the transports call it.
#include <gtest/gtest.h>

#include "tests/agent_server/channels/fixture.hpp"

namespace channel_test {
namespace {

using runtime_test::chat_answer;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;

struct Chat : Channels {
  Chat() {
    enable();
    account = connection("Office bot", "bot-1");
    provider_id = provider();
    approve(account, "chat-1", provider_id);
    r = route_of(account, "chat-1", kChannel);
  }
  tovira_app_server::runtime::ChannelReply reply(const std::string& text, const std::string& id,
                                                 async::CancellationToken cancel = {}) {
    return t.executor_.block_on(ChannelSide::channel_reply(runtime(), store(), r, text, id, cancel, t.sink(), {}));
  }
  // A message answered in full.
  void answered(const std::string& text, const std::string& id, const std::string& answer) {
    t.models.push(ScriptedReply::sse(chat_answer(answer)));
    auto got = reply(text, id);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, answer);
  }
  // A message whose turn the transport cuts short while the model is still answering.
  void cut_short(const std::string& text, const std::string& id) {
    ScriptedReply held = ScriptedReply::sse(chat_answer("never seen"));
    held.head_delay = 30s;
    t.models.push(held);
    std::size_t before = t.models.call_count();
    async::CancellationToken cancel;
    std::thread firer([&] {
      t.models.wait_for_calls(before + 1, 10s);
      cancel.cancel();
    });
    auto got = reply(text, id, cancel);
    firer.join();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    ASSERT_TRUE(t.idle(r.thread_uuid));
  }
  // A message the transport kept from an earlier run that ended before its delivery did.
  tovira_app_server::runtime::ChannelReply resumed(const std::string& text, const std::string& id) {
    return t.executor_.block_on(
        ChannelSide::channel_reply(runtime(), store(), r, text, id, async::CancellationToken(), t.sink(), {}, true));
  }
  // A message whose turn was running when the process died: its row still says "running"
  // and no turn of the session is live.
  void left_running(const std::string& text, const std::string& id) {
    answered(text, id, "lost on the way");
    t.h.sql("UPDATE submissions SET state='running' WHERE request_id='" + request_id(id) + "'");
  }
  std::string request_id(const std::string& id) { return std::string(kChannel) + "-" + account.uuid + "-" + id; }
  std::string states() {
    return t.h.sql("SELECT request_id || '=' || state FROM submissions WHERE session_id='" + r.thread_uuid +
                   "' ORDER BY created_at, rowid");
  }
  Json pending() {
    auto view = runtime().turns().queue_snapshot(r.thread_uuid);
    EXPECT_TRUE(view) << view.error().message();
    return view ? (*view)["pending"] : Json::array();
  }

  ch::Account account;
  int64_t provider_id = 0;
  ch::bindings::Route r;
};

struct Interruption {
  const char* name;
  void (Chat::*interrupt)(const std::string&, const std::string&);
};

const Interruption kInterruptions[] = {
    {"cut short by the transport", &Chat::cut_short},
    {"left running by a process that died", &Chat::left_running},
};

TEST(InterruptedChat, TheNextMessageIsAnsweredAndTheDesktopStillListsTheInterruptedOne) {
  for (const auto& c : kInterruptions) {
    SCOPED_TRACE(c.name);
    Chat chat;
    (chat.*c.interrupt)("first question", "m1");
    chat.answered("second question", "m2", "the answer");
    // The interrupted message stays where the desktop shows interrupted work, as uncertain.
    Json pending = chat.pending();
    ASSERT_EQ(pending.size(), 1u) << pending.dump();
    EXPECT_EQ(pending[0]["requestId"], chat.request_id("m1"));
    EXPECT_EQ(pending[0]["state"], "uncertain");
    EXPECT_EQ(pending[0]["payload"]["text"], "first question");
    EXPECT_NE(chat.states().find(chat.request_id("m1") + "=uncertain"), std::string::npos) << chat.states();
    // And the chat goes on being answered.
    chat.answered("third question", "m3", "more");
  }
}

TEST(InterruptedChat, AMessageDeliveredAgainAfterItsTurnWasInterruptedIsAnsweredOnce) {
  for (const auto& c : kInterruptions) {
    SCOPED_TRACE(c.name);
    Chat chat;
    (chat.*c.interrupt)("what time is it", "m1");
    std::size_t calls = chat.t.models.call_count();
    chat.answered("what time is it", "m1", "noon");
    EXPECT_EQ(chat.t.models.call_count(), calls + 1);
    std::string states = chat.states();
    EXPECT_NE(states.find(chat.request_id("m1") + "=uncertain"), std::string::npos) << states;
    EXPECT_NE(states.find(chat.request_id("m1") + "~2=completed"), std::string::npos) << states;

    // Once answered, a further delivery of it runs nothing and sends nothing.
    auto again = chat.reply("what time is it", "m1");
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_EQ(chat.t.models.call_count(), calls + 1);
  }
}

TEST(InterruptedChat, AMessageInterruptedTwiceIsAnsweredOnItsThirdDelivery) {
  Chat chat;
  chat.cut_short("hello", "m1");
  chat.cut_short("hello", "m1");
  chat.answered("hello", "m1", "hi there");
  std::string states = chat.states();
  EXPECT_NE(states.find(chat.request_id("m1") + "~2=uncertain"), std::string::npos) << states;
  EXPECT_NE(states.find(chat.request_id("m1") + "~3=completed"), std::string::npos) << states;
  // Another message whose id merely begins like this one's is a message of its own.
  chat.answered("other", "m1~x", "own");
  chat.answered("other", "m12", "own too");
}

TEST(InterruptedChat, AnAnsweredMessageDeliveredAgainIsNotAnsweredTwice) {
  Chat chat;
  chat.answered("hello", "m1", "hi");
  auto again = chat.reply("hello", "m1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  // Delivered again with its file, which would be staged anew under a new id.
  ch::InboundMedia media;
  media.files.emplace_back("notes.txt", "meeting at noon");
  auto with_file = chat.t.executor_.block_on(ChannelSide::channel_reply(chat.runtime(), chat.store(), chat.r, "hello",
                                                                        "m1", async::CancellationToken(), chat.t.sink(),
                                                                        std::move(media)));
  ASSERT_TRUE(with_file) << with_file.error();
  EXPECT_FALSE(*with_file);
  EXPECT_EQ(chat.t.models.call_count(), 1u);
  EXPECT_EQ(chat.states(), chat.request_id("m1") + "=completed\n");
  auto listed = chat.runtime().stores().attachments()->list(chat.r.thread_uuid, 0, 10);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["total"], 0);
}

TEST(InterruptedChat, AChatMessageWaitsForADesktopTurnOfItsSessionAndTheWindowStillWaitsForTheInterruptedOne) {
  Chat chat;
  chat.cut_short("first", "m1");
  ScriptedReply slow = ScriptedReply::sse(chat_answer("slow"));
  slow.head_delay = 3s;
  chat.t.models.push(slow);
  std::size_t ended = chat.t.count("turn/completed");
  Json started = chat.t.turn_start(chat.r.thread_uuid, "desk-1", "from the page");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  // A chat message waits for the busy session and runs after the window's turn.
  chat.t.models.push(ScriptedReply::sse(chat_answer("after the page")));
  auto got = chat.reply("while busy", "m2");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "after the page");
  EXPECT_TRUE(chat.t.wait_for("turn/completed", ended + 2));
  for (int i = 0; i < 500 && !chat.t.idle(chat.r.thread_uuid); ++i) std::this_thread::sleep_for(10ms);
  // A desktop message sent to wait for an idle session is still held back by the
  // interrupted one, as before: only a chat's message goes past it.
  std::string params =
      R"({"sessionId":")" + chat.r.thread_uuid + R"(","requestId":"desk-2","text":"x","idleOnly":true})";
  Json refused = chat.t.send(R"({"jsonrpc":"2.0","id":8,"method":"turn/start","params":)" + params + "}");
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
}

TEST(InterruptedChat, AMessageQueuedInTheWindowAndLeftByADeadProcessDoesNotHoldTheChatBack) {
  Chat chat;
  chat.answered("first", "m1", "one");
  // The row a process that died leaves for a message the user queued in the window behind a
  // turn of the chat's session: "queued", held by no live turn.
  chat.t.h.sql(
      "INSERT INTO submissions SELECT session_id, 'desk-q', fingerprint, 'turn_left', 'queued', "
      "json_set(payload, '$.requestId', 'desk-q', '$.mode', 'queue', '$.text', 'from the window'), created_at + 1 "
      "FROM submissions WHERE request_id='" +
      chat.request_id("m1") + "'");
  chat.answered("second", "m2", "two");
  chat.answered("third", "m3", "three");
  // The window still lists it where it was, waiting to be sent or dismissed.
  Json pending = chat.pending();
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  EXPECT_EQ(pending[0]["requestId"], "desk-q");
  EXPECT_EQ(pending[0]["state"], "queued");
  EXPECT_EQ(pending[0]["payload"]["text"], "from the window");
  // A desktop message sent to wait for an idle session is still held back by it.
  std::string params =
      R"({"sessionId":")" + chat.r.thread_uuid + R"(","requestId":"desk-2","text":"x","idleOnly":true})";
  Json refused = chat.t.send(R"({"jsonrpc":"2.0","id":8,"method":"turn/start","params":)" + params + "}");
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
  // And the user can still send it from the window.
  chat.t.models.push(ScriptedReply::sse(chat_answer("sent at last")));
  std::size_t ended = chat.t.count("turn/completed");
  Json resumed = chat.t.send(R"({"jsonrpc":"2.0","id":9,"method":"session/recover","params":{"sessionId":")" +
                             chat.r.thread_uuid + R"(","action":"resume","requestId":"desk-q"}})");
  ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
  ASSERT_TRUE(chat.t.wait_for("turn/completed", ended + 1));
  for (int i = 0; i < 500 && !chat.t.idle(chat.r.thread_uuid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(chat.states().find("desk-q=completed"), std::string::npos) << chat.states();
}

TEST(InterruptedChat, AResumedMessageWhoseTurnHadCompletedGetsItsStoredAnswerWithoutRunningAgain) {
  Chat chat;
  chat.answered("hello", "m1", "hi there");
  chat.cut_short("what time is it", "m2");
  chat.answered("what time is it", "m2", "noon");
  std::size_t calls = chat.t.models.call_count();
  struct Case {
    const char* id;
    const char* text;
    const char* answer;
  };
  // The first delivery's answer, and the answer of a delivery after an interrupted one.
  for (const Case& c : {Case{"m1", "hello", "hi there"}, Case{"m2", "what time is it", "noon"}}) {
    SCOPED_TRACE(c.id);
    auto got = chat.resumed(c.text, c.id);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, c.answer);
    // Delivered again, not resumed, it still gives nothing: the chat had that answer.
    auto again = chat.reply(c.text, c.id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
  }
  EXPECT_EQ(chat.t.models.call_count(), calls);
  // A resumed message that never ran is answered as any other.
  chat.t.models.push(ScriptedReply::sse(chat_answer("fresh")));
  auto fresh = chat.resumed("new one", "m3");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ(**fresh, "fresh");
  EXPECT_EQ(chat.t.models.call_count(), calls + 1);
  std::string states = chat.states();
  EXPECT_NE(states.find(chat.request_id("m1") + "=completed"), std::string::npos) << states;
  EXPECT_EQ(states.find(chat.request_id("m1") + "~2"), std::string::npos) << states;
}

TEST(InterruptedChat, AResumedMessageWhoseStoredAnswerIsGoneGetsNothing) {
  Chat chat;
  chat.answered("hello", "m1", "hi there");
  // The session's records are gone, as when a context summary has replaced them.
  chat.t.h.sql("DELETE FROM transcript WHERE session_id='" + chat.r.thread_uuid + "'");
  chat.t.h.sql("UPDATE sessions SET messages='' WHERE id='" + chat.r.thread_uuid + "'");
  auto got = chat.resumed("hello", "m1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
  EXPECT_EQ(chat.t.models.call_count(), 1u);
}

}  // namespace
}  // namespace channel_test
