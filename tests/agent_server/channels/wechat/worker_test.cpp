// The WeChat worker against the fake relay: batches taken in once with their cursor, chats
// answered in pieces with the typing indicator, a stopped worker's unfinished messages served
// by the next one, and odd updates stepped past. The agent's answer is a stand-in that binds
// the chat's session as the runtime's channel reply does.
#include <gtest/gtest.h>

#include <set>

#include <atomic>

#include "agent_server/channels/delivery/texts.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "agent_server/channels/wechat/texts.hpp"
#include "agent_server/channels/wechat/transport/factory.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/cancelled.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"
#include "tests/agent_server/channels/wechat/fixture.hpp"
#include "tests/support/fake_wechat_relay.hpp"

namespace {

using namespace wechat_test;
namespace texts = tovira_app_server::channels::wechat::texts;
namespace transport = tovira_app_server::channels::wechat::transport;
namespace async = tovira::platform::async;
namespace http = tovira::platform::http;
namespace inbox = tovira_app_server::channels::stream_inbox;
using tovira::testing::FakeWeChatRelay;
using tovira::testing::Reply;

using AnswerResult = ch::Reply;
using Answer =
    std::function<async::Task<AnswerResult>(ch::bindings::Route& route, std::string text, std::string message_id,
                                            async::CancellationToken cancel, ch::InboundMedia media, bool resumed)>;

// The runner's agent for these tests: the fixture's answer function.
class FixtureAgent final : public ch::Agent {
 public:
  // The agent keeps a reference to the runtime, so the runtime has to outlive every worker that
  // uses the agent.
  FixtureAgent(async::Runtime& executor, Answer answer) : executor_(executor), answer_(std::move(answer)) {}
  async::Runtime& executor() const override { return executor_; }
  async::Task<ch::Reply> answer(const ch::Store&, ch::bindings::Route& route, ch::Ask ask,
                                async::CancellationToken cancel) const override {
    // The route goes in by reference, so what the answer function writes to it is seen by the
    // caller. The stored function must live until the task ends, because a coroutine lambda reads
    // its captures from the closure and not from its own frame.
    auto answering = answer_(route, std::move(ask.text), std::move(ask.message_id), std::move(cancel),
                             std::move(ask.media), ask.resumed);
    co_return co_await std::move(answering);
  }
  async::Task<void> note(std::string, std::string, async::CancellationToken) const override { co_return; }

 private:
  async::Runtime& executor_;
  Answer answer_;
};

std::shared_ptr<const ch::Agent> agent_of(async::Runtime& executor, Answer answer) {
  return std::make_shared<FixtureAgent>(executor, std::move(answer));
}

// Looks at the condition every 10 ms until it holds or the time is up. It runs on the test's
// thread while workers run on theirs, so the condition may read shared state only through locks,
// atomics or the store.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return pred();
}

// A home with one signed-in connection, a fake relay and an agent the tests steer through reply,
// hold and think. reply and think are plain values, so set them before pushing the message whose
// answer should use them.
struct WeChatWorker : ::testing::Test, ChannelHome {
  FakeWeChatRelay relay;
  async::Runtime rt{2, 2};
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>(std::move(*http::Client::create()));
  std::string connection;
  // Guards asked, which answers append to on the runtime's threads while the test reads it.
  std::mutex mutex;
  std::vector<std::string> asked;  // texts the agent was asked
  std::function<std::string(const std::string&)> reply = [](const std::string& text) { return "echo: " + text; };
  std::atomic<bool> hold{false};  // the agent thinks until the worker stops
  std::chrono::milliseconds think{0};

  void SetUp() override {
    // The relay and the stored connection must agree on the token, or every poll is refused.
    relay.set_bot_token("tok");
    connection = sign_in("bot@im.bot", "tok");
  }

  // The returned function points back at the fixture, so a test has to end its workers before the
  // fixture goes away.
  Answer answer() {
    return [this](ch::bindings::Route& route, std::string text, std::string, async::CancellationToken cancel,
                  ch::InboundMedia, bool) -> async::Task<AnswerResult> {
      {
        // The lock is confined to this block so that it is released before the first co_await; a
        // coroutine may resume on another thread, and a held mutex would block the other answers.
        std::lock_guard lock(mutex);
        asked.push_back(text);
      }
      // Waits for the stop and then gives no answer. The message therefore counts as unfinished
      // and stays for the next worker.
      if (hold) {
        co_await async::cancelled(cancel);
        co_return std::nullopt;
      }
      if (think.count() > 0) co_await async::sleep(think);
      // As the runtime does: the chat's session is bound and named in the route.
      auto attached = store.attach_session(route, "c_session");
      if (!attached) co_return std::unexpected(attached.error());
      route.thread_uuid = "c_session";
      // The reply is made after the session is bound, so a reply function that changes the chat
      // does so at the last moment before the answer is returned.
      co_return reply(text);
    };
  }

  struct Running {
    async::CancellationToken cancel;
    ch::workers::WorkerTask task;
  };
  Running start() {
    // The relay's address is passed in explicitly and takes the place of the one stored with the
    // connection.
    transport::Parts parts{store, agent_of(rt, answer()), client, {}, relay.base_url()};
    auto worker = ch::workers::start(rt, store.token, bot(connection), transport::factory(std::move(parts)));
    return {worker.cancel, worker.task};
  }
  void stop(Running& running) {
    // Cancelling has to come first, since a healthy worker polls without end and the wait would
    // not return. Afterwards nothing of this worker touches the fixture, and another may be
    // started.
    running.cancel.cancel();
    rt.block_on(running.task.wait());
  }
  std::string state() {
    for (const auto& doc : store.statuses()) {
      if (doc["connectionId"] == connection) return doc["state"];
    }
    // Empty until the worker has reported a status for this connection, so callers poll for the
    // state they expect.
    return "";
  }
  std::vector<std::string> asked_texts() {
    // Returns a copy made under the lock, which the test can compare while answers go on.
    std::lock_guard lock(mutex);
    return asked;
  }
};

TEST_F(WeChatWorker, AnApprovedChatIsAnsweredInPiecesWithTyping) {
  relay.push_message(FakeWeChatRelay::text_message("alice", "hello", "1"));
  auto running = start();
  // The first message of an unknown chat records it and is not answered.
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM kesh_wechat_receipts") == 1; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_bindings WHERE external_key='alice' AND display_name='微信 alice'"), 1);
  ASSERT_TRUE(eventually([&] { return state() == "running"; }));
  approve("alice");
  // One character more than fits in a piece: the answer must go out as 2,000 characters and then
  // 1.
  reply = [](const std::string&) { return std::string(2001, 'a'); };
  think = std::chrono::milliseconds(500);  // long enough for the typing indicator to show
  relay.push_message(FakeWeChatRelay::text_message("alice", "second", "2"));
  ASSERT_TRUE(relay.wait_for_sent(2, std::chrono::seconds(10)));
  auto sent = relay.sent();
  // The text travels inside item_list; the message has no text field of its own.
  EXPECT_EQ(sent[0]["text"], nullptr);
  EXPECT_EQ(sent[0]["to_user_id"], "alice");
  EXPECT_EQ(sent[0]["from_user_id"], "bot@im.bot");
  // The answer carries the context token of the message it replies to, not that of the chat's
  // first message.
  EXPECT_EQ(sent[0]["context_token"], "ctx-2");
  EXPECT_EQ(sent[0]["item_list"][0]["text_item"]["text"].get<std::string>().size(), 2000u);
  EXPECT_EQ(sent[1]["item_list"][0]["text_item"]["text"], "a");
  std::string id0 = sent[0]["client_id"];
  // The prefix "tovira-" is 7 characters and the part after it 32. Each piece has an id of its
  // own, so the relay can tell the two apart.
  EXPECT_EQ(id0.size(), 39u);
  EXPECT_TRUE(id0.starts_with("tovira-"));
  EXPECT_NE(id0, sent[1]["client_id"]);
  EXPECT_EQ(asked_texts(), std::vector<std::string>{"second"});
  // The indicator is sent beside the answer, not before it, so it has to be waited for separately.
  ASSERT_TRUE(eventually([&] { return relay.typing().size() == 1; }));
  EXPECT_EQ(relay.typing()[0]["typing_ticket"], "ticket-1");
  EXPECT_EQ(relay.typing()[0]["status"], 1);
  // The cursor was stored with the receipts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kesh_wechat_cursors WHERE cursor='cur-2'"), 1);
  stop(running);
}

TEST_F(WeChatWorker, ARestartRedeliversNothingAnsweredAndLosesNothingUnanswered) {
  relay.push_message(FakeWeChatRelay::text_message("bob", "hi", "0"));
  auto first = start();
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM kesh_wechat_receipts") == 1; }));
  approve("bob");
  relay.push_message(FakeWeChatRelay::text_message("bob", "answered", "1"));
  // This answer must be out before hold is set, or the message would be held like the next ones.
  ASSERT_TRUE(relay.wait_for_sent(1, std::chrono::seconds(10)));
  // The agent now thinks until the worker stops: one message in hand, two waiting behind it.
  hold = true;
  relay.push_message(FakeWeChatRelay::text_message("bob", "in hand", "2"));
  relay.push_message(FakeWeChatRelay::text_message("bob", "waiting", "3"));
  // The two are "answered" and "in hand". "waiting" has not reached the agent, because its chat
  // still has a message unfinished.
  ASSERT_TRUE(eventually([&] { return asked_texts().size() == 2; }));
  stop(first);
  // The stopped answer sent nothing: the one message is still the reply to "answered".
  EXPECT_EQ(relay.sent().size(), 1u);

  // Cleared before the next worker starts, which would otherwise hold the same messages again.
  hold = false;
  auto second = start();
  ASSERT_TRUE(relay.wait_for_sent(3, std::chrono::seconds(10)));
  stop(second);
  auto texts_asked = asked_texts();
  // "in hand" is asked twice because its first turn was cut off, while "answered" is not asked
  // again. That makes three sends for four questions.
  EXPECT_EQ(texts_asked, (std::vector<std::string>{"answered", "in hand", "in hand", "waiting"}));
  EXPECT_EQ(relay.sent().size(), 3u);
}

// What a worker of a killed process had taken in: its batch accepted (receipt, pending row,
// cursor) and nothing answered.
TEST_F(WeChatWorker, AMessageAKilledWorkerTookInIsServedFirstAtTheNextStart) {
  relay.push_message(FakeWeChatRelay::text_message("dora", "seed", "0"));
  auto first = start();
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM kesh_wechat_receipts") == 1; }));
  approve("dora");
  // The first worker must be gone before the test accepts a batch by hand, or both would move the
  // same cursor.
  stop(first);
  relay.push_message(FakeWeChatRelay::text_message("dora", "taken in", "1"));
  auto b = bot(connection);
  // Reads the cursor over a connection that is given up when the lambda returns, before the batch
  // is written.
  auto stored = [&] {
    auto conn = store.open(false);
    return *b.cursor(**conn);
  }();
  std::vector<transport::Message> batch;
  // This is the message the relay already holds, read as a worker would have read it from the
  // batch ending at "cur-2".
  batch.push_back(*transport::Message::read(FakeWeChatRelay::text_message("dora", "taken in", "1"), "cur-2", 0));
  ASSERT_EQ(stored, "cur-1");
  // Both cursors are handed over: the one the batch was polled from and the one it leads to. With
  // "cur-2" stored, the next poll starts after this message, so it can reach the agent only from
  // the pending rows.
  ASSERT_TRUE(b.accept_batch(store, stored, "cur-2", std::move(batch), fresh_admission()));
  relay.push_message(FakeWeChatRelay::text_message("dora", "after", "2"));

  // Stopped before its answer, a message served from the pending rows stays there.
  hold = true;
  auto second = start();
  ASSERT_TRUE(eventually([&] { return asked_texts().size() == 1; }));
  stop(second);
  // The row outlives the stopped worker; it is removed once the message has been answered.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kesh_channel_pending WHERE text='taken in'"), 1);

  hold = false;
  auto third = start();
  ASSERT_TRUE(relay.wait_for_sent(2, std::chrono::seconds(10)));
  // Leaves time for an unwanted second delivery to show up before the sends are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop(third);
  // "taken in" appears once for the held worker and once for the one that answered it, and both
  // times before "after", which came through the relay.
  EXPECT_EQ(asked_texts(), (std::vector<std::string>{"taken in", "taken in", "after"}));
  auto sent = relay.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["item_list"][0]["text_item"]["text"], "echo: taken in");
  EXPECT_EQ(sent[1]["item_list"][0]["text_item"]["text"], "echo: after");
  EXPECT_EQ(count("SELECT COUNT(*) FROM kesh_channel_pending"), 0);
}

TEST_F(WeChatWorker, AMalformedUpdateIsSteppedPast) {
  relay.push_message(FakeWeChatRelay::text_message("carol", "first", "1"));
  auto running = start();
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM kesh_wechat_receipts") == 1; }));
  approve("carol");
  // Three updates that cannot be read: a type given as a string, an array in place of an object,
  // and a sender that is a number. None of them may stop the batch or the cursor.
  relay.push_message(Json{{"message_type", "1"}, {"from_user_id", "carol"}});
  relay.push_message(Json::array({1, 2}));
  relay.push_message(Json{{"message_type", 1}, {"from_user_id", 5}, {"context_token", "x"}});
  relay.push_message(FakeWeChatRelay::text_message("carol", "after", "2"));
  // An answer to the last message proves the worker got past the bad ones.
  ASSERT_TRUE(relay.wait_for_sent(1, std::chrono::seconds(10)));
  EXPECT_EQ(asked_texts(), std::vector<std::string>{"after"});
  stop(running);
}

TEST_F(WeChatWorker, RefusedPollsAreRetriedWithBackOff) {
  // The connection still holds "tok", so the relay refuses each poll.
  relay.set_bot_token("another");
  auto running = start();
  ASSERT_TRUE(eventually([&] { return state() == "retrying"; }));
  for (const auto& doc : store.statuses()) {
    if (doc["connectionId"] != connection) continue;
    // Read during the first back-off, before a second poll can raise the count.
    EXPECT_EQ(doc["attempts"], 1);
    EXPECT_EQ(doc["lastError"], tovira::platform::text::fill(texts::kRelayRefused, {"-14", "-14"}));
    EXPECT_EQ(doc["pluginName"], "微信");
    EXPECT_EQ(doc["channelId"], "wechat");
  }
  auto started = std::chrono::steady_clock::now();
  stop(running);
  // Stopping has to cut the back-off short instead of waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(WeChatWorker, ARevokedChatGetsNoAnswer) {
  relay.push_message(FakeWeChatRelay::text_message("dave", "x", "1"));
  auto running = start();
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM kesh_wechat_receipts") == 1; }));
  approve("dave");
  // The chat is revoked while the agent thinks.
  reply = [this](const std::string&) {
    // Runs after the agent was asked and before its answer is delivered, so the worker must look
    // at the approval again when it sends.
    revoke("dave");
    return std::string("late");
  };
  relay.push_message(FakeWeChatRelay::text_message("dave", "question", "2"));
  ASSERT_TRUE(eventually([&] { return asked_texts().size() == 1; }));
  // That nothing is sent cannot be waited for, so the test gives a late answer a fixed time to
  // appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(relay.sent().empty());
  stop(running);
}

TEST_F(WeChatWorker, FourChatsAtOnceAndOneMessageAtATimePerChat) {
  // One chat more than the worker serves at once, so one of them has to wait for a free place.
  std::vector<std::string> chats = {"c1", "c2", "c3", "c4", "c5"};
  for (const auto& c : chats) relay.push_message(FakeWeChatRelay::text_message(c, "seed", "seed-" + c));
  auto running = start();
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM kesh_wechat_receipts") == 5; }));
  for (const auto& c : chats) approve(c);
  std::atomic<int> thinking{0};
  std::atomic<int> most{0};
  std::atomic<bool> release{false};
  reply = [&](const std::string& text) { return "re " + text; };
  // The agent holds every answer until released, so the chats in hand can be counted.
  auto base = answer();
  think = std::chrono::milliseconds(0);
  // Refers to the counters by reference, so the worker must have ended before this test returns;
  // the wait on the last line sees to that. base is copied in, because each call needs the
  // fixture's own answer once it is released.
  auto counting = [&, base](ch::bindings::Route& route, std::string text, std::string id,
                            async::CancellationToken cancel, ch::InboundMedia media,
                            bool resumed) -> async::Task<AnswerResult> {
    int now = ++thinking;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so with now at 3 and
    // another thread having just stored 4, the loop ends and leaves the 4 in place.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    while (!release && !cancel.is_cancelled()) co_await async::sleep(std::chrono::milliseconds(10));
    // The count drops before the real answer starts, so it covers just the answers held at the
    // gate.
    --thinking;
    auto inner = base(route, std::move(text), std::move(id), cancel, std::move(media), resumed);
    co_return co_await std::move(inner);
  };
  // The plain worker has to end before the counting one starts on the same connection, or it could
  // take some of the messages.
  stop(running);
  transport::Parts parts{store, agent_of(rt, counting), client, {}, relay.base_url()};
  auto worker = ch::workers::start(rt, store.token, bot(connection), transport::factory(std::move(parts)));
  for (const auto& c : chats) relay.push_message(FakeWeChatRelay::text_message(c, "one " + c, "1-" + c));
  relay.push_message(FakeWeChatRelay::text_message("c1", "two c1", "2-c1"));
  ASSERT_TRUE(eventually([&] { return thinking == 4; }));
  // Gives a fifth answer time to start if the limit did not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(most.load(), 4);
  release = true;
  // Six answers: one for each of the five chats and a second for c1.
  ASSERT_TRUE(relay.wait_for_sent(6, std::chrono::seconds(10)));
  // The second message of c1 was answered after its first.
  std::vector<std::string> of_c1;
  for (const auto& m : relay.sent()) {
    if (m["to_user_id"] == "c1") of_c1.push_back(m["item_list"][0]["text_item"]["text"]);
  }
  EXPECT_EQ(of_c1, (std::vector<std::string>{"re one c1", "re two c1"}));
  worker.cancel.cancel();
  rt.block_on(worker.task.wait());
}

TEST_F(WeChatWorker, ARefusedPieceStopsTheRestAndIsReported) {
  relay.push_message(FakeWeChatRelay::text_message("erin", "x", "1"));
  auto running = start();
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM kesh_wechat_receipts") == 1; }));
  approve("erin");
  // An answer of 5,000 characters makes three pieces of 2,000, 2,000 and 1,000.
  reply = [](const std::string&) { return std::string(5000, 'z'); };
  // Scripted replies are used in order: the first piece is accepted and the second refused.
  relay.script("sendmessage", Reply::json(200, R"({"ret":0})"));
  relay.script("sendmessage", Reply::json(200, R"({"ret":-2,"errcode":7})"));
  relay.push_message(FakeWeChatRelay::text_message("erin", "long", "2"));
  auto refusal = tovira::platform::text::fill(texts::kRelayRefused, {"-2", "7"});
  ASSERT_TRUE(eventually([&] {
    // The refusal shows up as the last error, yet the worker stays running: a failed send does not
    // count as a failed poll.
    for (const auto& doc : store.statuses())
      if (doc["lastError"] == refusal) return doc["state"] == "running";
    return false;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::size_t sends = 0;
  // Counts requests at the server, so the refused piece is included. Two means the third was not
  // tried.
  for (const auto& r : relay.server().requests()) sends += r.path == "/ilink/bot/sendmessage";
  EXPECT_EQ(sends, 2u);
  stop(running);
}

TEST_F(WeChatWorker, AnUnusableRelayBaseFailsWithoutPolling) {
  // With no address passed in, the worker falls back on the bot's own base, which is set below to
  // one it does not accept.
  transport::Parts parts{store, agent_of(rt, answer()), client, {}, std::nullopt};
  auto b = bot(connection);
  b.base_url = "https://relay.example.com";
  auto worker = ch::workers::start(rt, store.token, b, transport::factory(std::move(parts)));
  ASSERT_TRUE(eventually([&] { return state() == "failed"; }));
  for (const auto& doc : store.statuses()) EXPECT_EQ(doc["lastError"], texts::kRelayAddress);
  EXPECT_EQ(relay.server().request_count(), 0u);
  // A failed worker does not return by itself; it stays, showing its state, until it is cancelled.
  EXPECT_FALSE(worker.task.finished());
  worker.cancel.cancel();
  rt.block_on(worker.task.wait());
}

TEST_F(WeChatWorker, AStaleBatchEndsTheWorker) {
  auto running = start();
  // Once a poll has arrived, the worker is known to be running with the old token.
  ASSERT_TRUE(relay.wait_for_polls(1, std::chrono::seconds(10)));
  // A new sign-in replaces the token while the worker polls with the old one.
  sign_in("bot@im.bot", "tok2");
  relay.set_bot_token("tok");  // the relay still answers the old token
  relay.push_message(FakeWeChatRelay::text_message("frank", "x", "1"));
  // Nobody cancels this worker: it finds that its sign-in was replaced when it tries to accept the
  // batch, and ends.
  ASSERT_TRUE(eventually([&] { return running.task.finished(); }));
  // The batch is refused whole, so no receipt is left behind for the message.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kesh_wechat_receipts"), 0);
}

TEST_F(WeChatWorker, TypingNeedsATicketAndNeverHoldsTheAnswer) {
  relay.push_message(FakeWeChatRelay::text_message("gina", "x", "1"));
  auto running = start();
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM kesh_wechat_receipts") == 1; }));
  approve("gina");
  // Long enough for an indicator to appear if one were going to.
  think = std::chrono::milliseconds(300);
  // Two useless replies, one for each message: an empty ticket, then a ticket beside an error
  // code. Neither may lead to a typing call, and neither may delay or stop the answer.
  relay.script("getconfig", Reply::json(200, R"({"ret":0,"typing_ticket":""})"));
  relay.script("getconfig", Reply::json(200, R"({"ret":0,"errcode":-1,"typing_ticket":"t"})"));
  relay.push_message(FakeWeChatRelay::text_message("gina", "one", "2"));
  ASSERT_TRUE(relay.wait_for_sent(1, std::chrono::seconds(10)));
  relay.push_message(FakeWeChatRelay::text_message("gina", "two", "3"));
  ASSERT_TRUE(relay.wait_for_sent(2, std::chrono::seconds(10)));
  EXPECT_TRUE(relay.typing().empty());
  stop(running);
}

// A chat writing faster than its turns end: once past its share of the waiting room, each
// further message is answered the busy text at once, while its first is still in hand; polling
// goes on through the whole flood, and each message is kept or told exactly once.
TEST_F(WeChatWorker, AChatPastItsShareIsAnsweredBusyAtOnceWhileItsFirstWaits) {
  relay.push_message(FakeWeChatRelay::text_message("hank", "seed", "seed"));
  auto running = start();
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM kesh_wechat_receipts") == 1; }));
  approve("hank");
  // All of them wait before the worker polls, so its batches are full ones whatever the load.
  stop(running);
  hold = true;  // the first message stays in hand
  // The 300 messages arrive in eight polls, seven of 40 and one of 20, so the worker has to keep
  // polling while the first message is held.
  relay.set_batch_size(40);
  constexpr std::size_t total = 300;
  for (std::size_t i = 0; i < total; ++i)
    relay.push_message(FakeWeChatRelay::text_message("hank", "m", std::to_string(i)));
  running = start();
  const std::string busy(ch::delivery::texts::kBusy);
  // Counts different client ids, so a busy text sent again under the same id is counted once.
  auto told = [&] {
    std::set<std::string> ids;
    for (const auto& m : relay.shown())
      if (m["item_list"][0]["text_item"]["text"] == busy) ids.insert(m["client_id"].get<std::string>());
    return ids.size();
  };
  // The most messages one chat can have kept: those allowed to wait, plus the one in hand.
  const std::size_t turns = inbox::kQueueRoom - inbox::kChatShare + 1;
  // Written as a sum because the sizes are unsigned. Everything beyond the kept messages has to be
  // told while the agent still holds the first.
  ASSERT_TRUE(eventually([&] { return told() + turns >= total; }, std::chrono::seconds(30))) << told();
  // The seed's receipt and one for each message of the flood, whether it was kept or turned away.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kesh_wechat_receipts"), 1 + std::int64_t(total));
  EXPECT_EQ(asked_texts().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Every message once: told, or kept for its turn.
  EXPECT_EQ(told() + std::size_t(count("SELECT COUNT(*) FROM kesh_channel_pending")), total);
  EXPECT_LE(count("SELECT COUNT(*) FROM kesh_channel_pending"), std::int64_t(turns));
  // As many texts shown as different ids told: no busy text went out twice, and nothing else was
  // sent.
  EXPECT_EQ(relay.shown().size(), told());
  stop(running);
}

TEST_F(WeChatWorker, AnOverlongCursorIsRefusedAndTheSamePollRepeated) {
  // The cursor is 65,537 characters long, one more than 64 KiB.
  Reply big = Reply::json(200, Json{{"ret", 0}, {"get_updates_buf", std::string(65'537, 'c')}}.dump());
  relay.script("getupdates", big);
  auto running = start();
  ASSERT_TRUE(eventually([&] { return state() == "retrying"; }));
  for (const auto& doc : store.statuses()) EXPECT_EQ(doc["lastError"], texts::kCursorTooLong);
  // The refused cursor was not stored, so the next poll starts from the same place as the last.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kesh_wechat_cursors"), 0);
  stop(running);
}

TEST_F(WeChatWorker, WhatAWorkerDroppedAtShutdownHeldIsServedByTheNext) {
  relay.push_message(FakeWeChatRelay::text_message("ivy", "seed", "0"));
  auto first = start();
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM kesh_wechat_receipts") == 1; }));
  approve("ivy");
  stop(first);
  // The quitting application: its executor ends every task without the token ever firing.
  {
    // A runtime of its own, so that shutting it down leaves the fixture's runtime working for the
    // next worker.
    async::Runtime quitting{2, 2};
    hold = true;
    // The agent must name the runtime its worker runs on, which here is the quitting one.
    transport::Parts parts{store, agent_of(quitting, answer()), client, {}, relay.base_url()};
    auto worker =
        ch::workers::start(quitting, store.token.child(), bot(connection), transport::factory(std::move(parts)));
    relay.push_message(FakeWeChatRelay::text_message("ivy", "in hand", "1"));
    ASSERT_TRUE(eventually([&] { return asked_texts().size() == 1; }));
    // The held answer waits for a cancellation that does not come, so its task is dropped midway
    // and gets no chance to tidy up. What the next worker needs must already be in the store.
    quitting.shutdown();
  }
  hold = false;
  auto second = start();
  ASSERT_TRUE(relay.wait_for_sent(1, std::chrono::seconds(10)));
  stop(second);
  // Asked once by each worker, but answered by the second alone.
  EXPECT_EQ(asked_texts(), (std::vector<std::string>{"in hand", "in hand"}));
}

}  // namespace
