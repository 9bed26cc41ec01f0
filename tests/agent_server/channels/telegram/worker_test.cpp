// The Telegram worker end to end over a real channel store (SQLite file) and the fake Bot
// API: what it reports, which chats it answers, how it steps past a bad update, and that a
// restart neither loses an unanswered message nor answers a handled one again.
#include <atomic>
#include <limits>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/delivery/texts.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "agent_server/channels/telegram/poller.hpp"
#include "agent_server/channels/telegram/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "tests/support/fake_telegram.hpp"
#include "tests/support/scripted_agent.hpp"
#include "tests/support/temp_home.hpp"

namespace ch = tovira_app_server::channels;
namespace tg = tovira_app_server::channels::telegram;
namespace async = tovira::platform::async;
namespace http = tovira::platform::http;
namespace inbox = tovira_app_server::channels::stream_inbox;
using tovira::platform::text::fill;
using tovira::testing::FakeTelegram;
using tovira::testing::Reply;
using Json = tovira::platform::json::Json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "424242:AAtelegram_token-x";

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

const ch::Bundle& telegram_bundle() {
  for (const ch::Bundle* b : ch::BUNDLES()) {
    if (b->channel() == "telegram") return *b;
  }
  std::abort();
}

struct TelegramWorker : ::testing::Test {
  tovira::testing::TempHome temp;
  ch::Store store{temp / "tovira.db"};
  FakeTelegram fake{kToken};
  async::Runtime rt{2, 2};
  std::shared_ptr<tovira::testing::ScriptedAgent> agent_ptr = std::make_shared<tovira::testing::ScriptedAgent>(rt);
  tovira::testing::ScriptedAgent& agent = *agent_ptr;
  std::string plugin_uuid{telegram_bundle().uuid()};
  std::string connection;
  std::optional<ch::workers::Worker<tg::Bot>> worker;

  void SetUp() override { configure(kToken); }
  void TearDown() override { stop(); }

  void configure(const std::string& token) {
    if (connection.empty()) {
      auto created = store.write([&](ch::Connection& conn) -> tovira::platform::Result<ch::Account> {
        auto plugin = TRY(ch::lookup(&conn, plugin_uuid));
        TRY(ch::persist_plugin(store.path(), conn, *plugin));
        return ch::create_account(conn, plugin_uuid, "Support bot");
      });
      ASSERT_TRUE(created) << created.error();
      connection = created->uuid;
    }
    auto set = store.set_many(plugin_uuid, connection, {{"bot_token", token}});
    ASSERT_TRUE(set && *set) << (set ? "false" : set.error());
    auto on = store.toggle(plugin_uuid, true);
    ASSERT_TRUE(on && *on) << (on ? "false" : on.error());
  }

  tg::Bot bot() {
    auto snapshot = store.begin_read();
    EXPECT_TRUE(snapshot && *snapshot);
    auto loaded = tg::Bot::load(store, (*snapshot)->conn(), connection);
    EXPECT_TRUE(loaded && *loaded);
    return **loaded;
  }

  tg::PollerSetup setup() {
    auto client = ch::workers::http_client().build();
    EXPECT_TRUE(client);
    return tg::PollerSetup{fake.base_url(), *client, agent_ptr, tg::Timing{40ms, 10ms}};
  }

  void start() {
    auto factory = tg::worker_factory(store, setup());
    worker = ch::workers::start(rt, store.token, bot(), factory);
  }
  void stop() {
    if (!worker) return;
    worker->cancel.cancel();
    rt.block_on(worker->task.wait());
    worker.reset();
  }

  std::optional<Json> status() {
    for (auto& doc : store.statuses()) {
      if (doc.value("connectionId", "") == connection) return doc;
    }
    return std::nullopt;
  }
  bool status_is(const std::string& state, std::string_view error = "") {
    auto doc = status();
    return doc && (*doc)["state"] == state && (*doc)["lastError"] == error;
  }

  std::vector<Json> bindings() {
    auto view = ch::bindings::view(store);
    EXPECT_TRUE(view);
    std::vector<Json> out;
    for (auto& b : (*view)["bindings"]) out.push_back(b);
    return out;
  }
  void approve(const std::string& key, std::vector<std::string> senders = {}) {
    Json params = {{"pluginUuid", plugin_uuid}, {"channelId", "telegram"}, {"connectionId", connection},
                   {"externalKey", key},        {"providerId", 1},         {"model", "scripted"}};
    if (!senders.empty()) params["allowedSenders"] = senders;
    auto r = ch::bindings::update(store, params, true);
    ASSERT_TRUE(r) << r.error();
  }
  // A first message records the chat; the user approves it in the page.
  void approved_chat(std::int64_t chat_id, const std::string& type = "private",
                     std::optional<std::int64_t> thread = std::nullopt) {
    fake.push_text(chat_id, type, type == "private" ? "hello" : "@tovira_bot hello", thread);
    std::string key = tg::chat_key(chat_id, thread);
    ASSERT_TRUE(eventually([&] {
      for (auto& b : bindings())
        if (b["externalKey"] == key) return true;
      return false;
    }));
    // A group chat answers only the senders the user allowed: alice (1001) here.
    approve(key, type == "private" ? std::vector<std::string>{} : std::vector<std::string>{"1001"});
  }
};

}  // namespace

TEST_F(TelegramWorker, ReportsAndAnswersAnApprovedChat) {
  start();
  ASSERT_TRUE(eventually([&] { return status_is("running"); }));
  auto doc = *status();
  EXPECT_EQ(tovira::platform::json::dump(doc),
            tovira::platform::json::dump(ch::workers::status_document(ch::workers::kTelegram, plugin_uuid, connection,
                                                                      "Support bot", "running", 0, "")));
  approved_chat(42);
  fake.push_text(42, "private", "  what is new?  ");
  ASSERT_TRUE(fake.wait_sent(1, 10s));
  EXPECT_EQ(fake.sent()[0].text, "echo: what is new?");
  EXPECT_EQ(fake.sent()[0].chat_id, 42);
  EXPECT_EQ(agent.texts(), std::vector<std::string>{"what is new?"});
  // getMe proved the token; getUpdates asked for 20 with the documented parameters.
  auto polls = fake.calls("getUpdates");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].params, R"({"offset":0,"limit":20,"timeout":25,"allowed_updates":["message"]})");
}

TEST_F(TelegramWorker, AFailedGetMeIsShownOnlyAsTheLastError) {
  fake.override_method("getMe", [](const std::string&) {
    return std::optional<Reply>(Reply::json(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"));
  });
  start();
  ASSERT_TRUE(eventually([&] { return fake.calls("getMe").size() >= 2; }));
  auto doc = status();
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["state"], "retrying");
  EXPECT_EQ((*doc)["lastError"], tg::texts::kRefusedCheckCredentials);
  EXPECT_GE((*doc)["attempts"].get<int>(), 1);
  EXPECT_TRUE(fake.calls("getUpdates").empty());
  EXPECT_TRUE(fake.sent().empty());
}

TEST_F(TelegramWorker, AMalformedTokenIsNeverSent) {
  configure("4242x:AAtelegram_token");  // a letter among the digits
  start();
  ASSERT_TRUE(eventually([&] { return status_is("retrying", tg::texts::kBadToken); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(TelegramWorker, AnUnapprovedChatGetsNothingAndIsNotFetchedAgain) {
  start();
  fake.push_text(77, "private", "anyone there?");
  ASSERT_TRUE(eventually([&] { return bindings().size() == 1 && fake.unconfirmed() == 0; }));
  auto b = bindings()[0];
  EXPECT_EQ(b["externalKey"], "77");
  EXPECT_EQ(b["displayName"], "alice");
  stop();
  start();
  ASSERT_TRUE(eventually([&] { return fake.calls("getUpdates").size() >= 4; }));
  EXPECT_EQ(agent.count(), 0u);
  EXPECT_TRUE(fake.sent().empty());
  // The restarted worker asked from the stored offset, past the recorded update.
  auto polls = fake.calls("getUpdates");
  EXPECT_NE(polls.back().params.find("\"offset\":101"), std::string::npos) << polls.back().params;
}

TEST_F(TelegramWorker, ABadUpdateIsSteppedPastWithANote) {
  start();
  approved_chat(42);
  // The note stays in the status until the next poll has its answer.
  fake.hold_empty_polls(5s);
  fake.push_raw(500, R"({"update_id":500,"message":{"message_id":9,"text":"no chat here"}})");
  fake.push_text(42, "private", "after the bad one");
  ASSERT_TRUE(fake.wait_sent(1, 10s));
  EXPECT_EQ(fake.sent()[0].text, "echo: after the bad one");
  ASSERT_TRUE(eventually([&] { return fake.unconfirmed() == 0; }));
  EXPECT_TRUE(status_is("running", fill(tg::texts::kSkippedUnreadable, "500")));
}

// An answer holding more than the 1 MiB cap is asked for again with fewer updates at a time
// until one fits; a single update over the cap is stepped past with a note in the poll that
// brings it, and the bot goes on answering.
TEST_F(TelegramWorker, AnAnswerOverTheSizeCapIsAskedForInSmallerBatchesAndAnUpdateTooLargeIsSkipped) {
  start();
  approved_chat(42);
  approved_chat(43);
  stop();
  fake.hold_empty_polls(5s);
  // Twenty updates of 120 KB each: the whole batch is over the cap, half of it is not.
  const std::string long_text(120'000, 'l');
  std::int64_t last = 0;
  for (int i = 0; i < 20; ++i) last = fake.push_text(42, "private", long_text + std::to_string(i));
  std::string huge(tg::kMaxAnswerBytes, 'h');
  // Its id is far past the others (ids may skip): the worker steps past that one update.
  fake.set_next_update_id(last + 5000);
  std::int64_t too_large = fake.push(R"({"message":{"message_id":77,"from":{"id":1001,"username":"alice"},)"
                                     R"("chat":{"id":42,"type":"private"},"text":")" +
                                     huge + R"("}})");
  fake.push_text(43, "private", "after the huge one");
  agent.set_script([&](const std::string& text) {
    return ch::Reply(std::optional<std::string>(text.size() > long_text.size() ? text.substr(long_text.size()) : text));
  });
  start();
  ASSERT_TRUE(fake.wait_sent(21, 20s)) << fake.sent().size();
  std::vector<std::string> to_42;
  std::vector<std::string> to_43;
  for (const auto& m : fake.sent()) (m.chat_id == 42 ? to_42 : to_43).push_back(m.text);
  ASSERT_EQ(to_42.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(to_42[i], std::to_string(i));
  EXPECT_EQ(to_43, std::vector<std::string>{"after the huge one"});
  std::string note = fill(tg::texts::kSkippedTooLarge, std::to_string(too_large));
  ASSERT_TRUE(eventually([&] { return status_is("running", note); })) << tovira::platform::json::dump(*status());
  std::vector<std::string> limits;
  for (auto& c : fake.calls("getUpdates"))
    limits.push_back(tovira::platform::json::parse(c.params)->at("limit").dump());
  // 20 (too large), then 10 at a time; the update too large needs no poll of its own.
  auto ten = std::find(limits.begin(), limits.end(), "10");
  ASSERT_NE(ten, limits.end());
  EXPECT_EQ(*std::prev(ten), "20");
  EXPECT_EQ(std::find(ten, limits.end(), "1"), limits.end());
  EXPECT_EQ(agent.count(), 21u);
  EXPECT_TRUE(eventually([&] { return fake.unconfirmed() == 0; }));
}

// An update whose id stands after a text over the cap is read through to its id: the offset
// moves past it in one step however far the next id is, and the answer is read once.
TEST_F(TelegramWorker, AnUpdateTooLargeWhoseIdFollowsItsTextIsSteppedPastInOnePoll) {
  start();
  approved_chat(42);
  stop();
  const std::size_t before = fake.calls("getUpdates").size();
  fake.hold_empty_polls(5s);
  const std::string huge(tg::kMaxAnswerBytes + 10, 'h');
  fake.push_raw(500, R"({"message":{"message_id":77,"from":{"id":1001,"username":"alice"},)"
                     R"("chat":{"id":42,"type":"private"},"text":")" +
                         huge + R"("},"update_id":500})");
  fake.set_next_update_id(540);
  fake.push_text(42, "private", "after the huge one");
  start();
  ASSERT_TRUE(fake.wait_sent(1, 20s));
  EXPECT_EQ(fake.sent()[0].text, "echo: after the huge one");
  std::string note = fill(tg::texts::kSkippedTooLarge, "500");
  EXPECT_TRUE(eventually([&] { return status_is("running", note); })) << tovira::platform::json::dump(*status());
  EXPECT_TRUE(eventually([&] { return fake.unconfirmed() == 0; }));
  // The poll that brought it moved the offset past it: no later poll asks from an id at or
  // below it, one at a time or otherwise.
  auto calls = fake.calls("getUpdates");
  ASSERT_GT(calls.size(), before + 1);
  for (std::size_t i = before + 1; i < calls.size(); ++i) {
    auto offset = tovira::platform::json::parse(calls[i].params)->at("offset").get<std::int64_t>();
    EXPECT_GT(offset, 500) << calls[i].params;
  }
  EXPECT_EQ(agent.count(), 1u);
}

TEST_F(TelegramWorker, ALongAnswerIsSentInPiecesIntoItsForumTopic) {
  start();
  approved_chat(-1001234, "supergroup", 42);
  EXPECT_EQ(bindings()[0]["externalKey"], "-1001234/42");
  agent.set_script([](const std::string&) { return ch::Reply(std::optional<std::string>(std::string(4500, 'x'))); });
  fake.push_text(-1001234, "supergroup", "@tovira_bot write a lot", 42);
  ASSERT_TRUE(fake.wait_sent(3, 10s));
  std::this_thread::sleep_for(100ms);
  auto sent = fake.sent();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  for (auto& s : sent) {
    sizes.push_back(s.text.size());
    EXPECT_EQ(s.chat_id, -1001234);
    EXPECT_EQ(s.thread_id, 42);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2000, 2000, 500}));
  EXPECT_EQ(agent.texts(), std::vector<std::string>{"write a lot"});
}

TEST_F(TelegramWorker, AGroupAnswersOnlyItsAllowedSenders) {
  start();
  approved_chat(-200, "group");
  std::string other = R"({"message":{"message_id":50,"from":{"id":1002,"is_bot":false,"username":"bob"},)"
                      R"("chat":{"id":-200,"type":"group","title":"Team"},"text":"@tovira_bot me too",)"
                      R"("entities":[{"offset":0,"length":11,"type":"mention"}]}})";
  fake.push(other);
  fake.push_text(-200, "group", "@tovira_bot from alice");
  ASSERT_TRUE(fake.wait_sent(1, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent.texts(), std::vector<std::string>{"from alice"});
  EXPECT_EQ(fake.sent().size(), 1u);
}

TEST_F(TelegramWorker, ARestartLosesNoUnansweredMessageAndRepeatsNoAnsweredOne) {
  start();
  approved_chat(42);
  fake.push_text(42, "private", "first");
  ASSERT_TRUE(fake.wait_sent(1, 10s));
  agent.hold = true;
  fake.push_text(42, "private", "second");
  ASSERT_TRUE(eventually([&] { return agent.count() == 2; }));
  // Telegram has forgotten the update: only the worker's own record keeps it.
  ASSERT_TRUE(eventually([&] { return fake.unconfirmed() == 0; }));
  stop();
  EXPECT_EQ(fake.sent().size(), 1u);

  agent.hold = false;
  start();
  ASSERT_TRUE(fake.wait_sent(2, 10s));
  EXPECT_EQ(fake.sent()[1].text, "echo: second");
  EXPECT_EQ(agent.texts(), (std::vector<std::string>{"first", "second", "second"}));
  stop();

  std::size_t polls = fake.calls("getUpdates").size();
  start();
  ASSERT_TRUE(eventually([&] { return fake.calls("getUpdates").size() >= polls + 2; }));
  EXPECT_EQ(agent.count(), 3u);
  EXPECT_EQ(fake.sent().size(), 2u);
}

TEST_F(TelegramWorker, ChatsAreServedFourAtOnceAndEachInOrder) {
  start();
  for (std::int64_t chat = 1; chat <= 5; ++chat) approved_chat(chat);
  agent.hold = true;
  for (std::int64_t chat = 1; chat <= 5; ++chat) fake.push_text(chat, "private", "q" + std::to_string(chat));
  fake.push_text(1, "private", "q1 again");
  ASSERT_TRUE(eventually([&] { return agent.running() == 4; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(agent.running(), 4);
  EXPECT_EQ(agent.count(), 4u);
  agent.hold = false;
  ASSERT_TRUE(fake.wait_sent(6, 10s));
  EXPECT_EQ(agent.most_at_once(), 4);
  auto texts = agent.texts();
  auto first = std::find(texts.begin(), texts.end(), "q1");
  auto again = std::find(texts.begin(), texts.end(), "q1 again");
  EXPECT_LT(first, again);
}

TEST_F(TelegramWorker, AFailureIsNeverSentToTheChat) {
  start();
  approved_chat(42);
  agent.set_script(
      [](const std::string&) { return ch::Reply(std::unexpected(std::string("渠道会话忙碌或模型不可用"))); });
  fake.push_text(42, "private", "hi");
  ASSERT_TRUE(eventually([&] { return status_is("running", "渠道会话忙碌或模型不可用"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fake.sent().empty());
}

TEST(TelegramBackoff, DoublesUpToFortyEightSeconds) {
  std::vector<long> waits;
  for (std::uint32_t n = 1; n <= 7; ++n) waits.push_back(tg::backoff(n).count());
  EXPECT_EQ(waits, (std::vector<long>{3000, 6000, 12000, 24000, 48000, 48000, 48000}));
  EXPECT_EQ(tg::backoff(UINT32_MAX).count(), 48000);
}

// A chat writing faster than its turns end: once past its share of the waiting room, each
// further message is answered the busy text at once, while its first is still in hand; polling
// goes on through the whole flood, and once the turns end each message has had one answer.
TEST_F(TelegramWorker, AChatPastItsShareIsAnsweredBusyAtOnceWhileItsTurnsWait) {
  start();
  approved_chat(42);
  // All of them wait before the worker polls, so its batches are full ones whatever the load.
  stop();
  agent.hold = true;
  constexpr std::size_t total = 100;
  for (std::size_t i = 0; i < total; ++i) fake.push_text(42, "private", "m" + std::to_string(i));
  start();
  const std::string busy(ch::delivery::texts::kBusy);
  auto told = [&] {
    std::size_t n = 0;
    for (const auto& m : fake.sent()) n += m.text == busy;
    return n;
  };
  // What waits for a turn: its share of the room and the one in hand; the rest is told.
  const std::size_t turns = inbox::kQueueRoom - inbox::kChatShare + 1;
  ASSERT_TRUE(eventually([&] { return told() + turns >= total; }, 30s)) << told();
  EXPECT_EQ(agent.count(), 1u);
  EXPECT_EQ(fake.unconfirmed(), 0u);
  agent.hold = false;
  ASSERT_TRUE(fake.wait_sent(total, 60s));
  std::this_thread::sleep_for(300ms);
  auto sent = fake.sent();
  ASSERT_EQ(sent.size(), total);
  // The turns answered in the order they came; each message answered once.
  std::vector<std::string> echoed;
  for (const auto& m : sent)
    if (m.text != busy) echoed.push_back(m.text);
  ASSERT_EQ(echoed.size(), total - told());
  EXPECT_LE(echoed.size(), turns);
  for (std::size_t i = 0; i < echoed.size(); ++i) EXPECT_EQ(echoed[i], "echo: m" + std::to_string(i));
  EXPECT_EQ(agent.count(), echoed.size());
  EXPECT_TRUE(eventually([&] {
    auto snapshot = store.begin_read();
    auto st = (*snapshot)->conn().prepare("SELECT COUNT(*) FROM kesh_channel_pending");
    return st && st->step() && st->i64(0) == 0;
  }));
}

TEST_F(TelegramWorker, ABotLoadsOnlyFromAConfiguredConnectionOfTheEnabledPlugin) {
  auto load = [&](const std::string& id) {
    auto snapshot = store.begin_read();
    EXPECT_TRUE(snapshot && *snapshot);
    auto loaded = tg::Bot::load(store, (*snapshot)->conn(), id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  };
  auto loaded = load(connection);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->bot_token, kToken);
  EXPECT_EQ(loaded->connection_name, "Support bot");
  EXPECT_EQ(loaded->plugin_uuid, plugin_uuid);
  EXPECT_EQ(loaded->identity(), tg::bot_key(kToken));
  EXPECT_FALSE(load("k00000000000000000000000000000000"));

  // Another kind's connection is no Telegram bot.
  const ch::Bundle* wechat = nullptr;
  for (const ch::Bundle* b : ch::BUNDLES())
    if (b->channel() == "wechat") wechat = b;
  auto other = store.write([&](ch::Connection& conn) -> tovira::platform::Result<ch::Account> {
    auto plugin = TRY(ch::lookup(&conn, wechat->uuid()));
    TRY(ch::persist_plugin(store.path(), conn, *plugin));
    return ch::create_account(conn, wechat->uuid(), "WeChat");
  });
  ASSERT_TRUE(other);
  EXPECT_FALSE(load(other->uuid));

  auto off = store.toggle(plugin_uuid, false);
  ASSERT_TRUE(off && *off);
  EXPECT_FALSE(load(connection));
  ASSERT_TRUE(store.toggle(plugin_uuid, true));
  ASSERT_TRUE(load(connection));
  auto cleared = store.set_many(plugin_uuid, connection, {{"bot_token", "  "}});
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_FALSE(load(connection));
}

TEST_F(TelegramWorker, MoreUpdatesThanAskedForAreRefusedAndAskedForAgain) {
  auto answered = std::make_shared<std::atomic<int>>(0);
  // The status as the second call found it; the call is counted before this runs, so the
  // test waits for the text itself.
  struct Seen {
    std::mutex mutex;
    std::string text;
  };
  auto seen = std::make_shared<Seen>();
  fake.override_method("getUpdates", [this, answered, seen](const std::string&) -> std::optional<Reply> {
    if (answered->fetch_add(1) == 1) {
      std::string text = tovira::platform::json::dump(*status());
      std::lock_guard lock(seen->mutex);
      seen->text = std::move(text);
    }
    if (answered->load() > 1) return std::nullopt;
    std::string list;
    for (int i = 0; i < 21; ++i) {
      if (i) list += ",";
      list +=
          R"({"update_id":)" + std::to_string(300 + i) +
          R"(,"message":{"message_id":1,"from":{"id":1001,"username":"alice"},"chat":{"id":9,"type":"private"},"text":"x"}})";
    }
    return Reply::json(200, R"({"ok":true,"result":[)" + list + "]}");
  });
  start();
  auto seen_text = [seen] {
    std::lock_guard lock(seen->mutex);
    return seen->text;
  };
  ASSERT_TRUE(eventually([&] { return !seen_text().empty(); }));
  auto polls = fake.calls("getUpdates");
  EXPECT_EQ(polls[0].params, polls[1].params);  // the offset did not move
  EXPECT_TRUE(bindings().empty());              // nothing of the refused batch was recorded
  EXPECT_NE(
      seen_text().find(R"("state":"retrying","attempts":1,"lastError":")" + std::string(tg::texts::kTooManyUpdates)),
      std::string::npos)
      << seen_text();
  ASSERT_TRUE(eventually([&] { return status_is("running"); }));
}

TEST_F(TelegramWorker, AnUpdateIdWithoutSuccessorStopsTheBatchThere) {
  start();
  approved_chat(42);
  fake.push_text(42, "private", "before");
  fake.push_raw(std::numeric_limits<std::int64_t>::max(),
                R"({"update_id":9223372036854775807,"message":{"message_id":5,"from":{"id":1001},)"
                R"("chat":{"id":42,"type":"private"},"text":"last"}})");
  ASSERT_TRUE(fake.wait_sent(1, 10s));
  EXPECT_EQ(fake.sent()[0].text, "echo: before");
  ASSERT_TRUE(eventually([&] { return status_is("retrying", tg::texts::kBadUpdateId); }));
  EXPECT_EQ(agent.texts(), std::vector<std::string>{"before"});
}

TEST_F(TelegramWorker, AnAnswerThatWentOutAsTheWorkerStoppedIsNotSentAgain) {
  start();
  approved_chat(42);
  // The worker is told to stop while Telegram takes the answer: the answer is out.
  auto token = worker->cancel;
  fake.override_method("sendMessage", [token](const std::string&) -> std::optional<Reply> {
    token.cancel();
    return std::nullopt;
  });
  fake.push_text(42, "private", "just in time");
  ASSERT_TRUE(fake.wait_sent(1, 10s));
  stop();
  fake.override_method("sendMessage", [](const std::string&) { return std::optional<Reply>(); });
  start();
  ASSERT_TRUE(eventually([&] { return status_is("running"); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.texts(), std::vector<std::string>{"just in time"});
  EXPECT_EQ(fake.sent().size(), 1u);
}

TEST_F(TelegramWorker, AChatRevokedWhileAnAnswerGoesOutGetsNoFurtherPiece) {
  start();
  approved_chat(42);
  agent.set_script([](const std::string&) { return ch::Reply(std::optional<std::string>(std::string(6000, 'y'))); });
  // The user revokes the chat in the page while Telegram takes the first piece.
  Json revoke = {
      {"pluginUuid", plugin_uuid}, {"channelId", "telegram"}, {"connectionId", connection}, {"externalKey", "42"}};
  fake.override_method("sendMessage", [this, revoke](const std::string&) -> std::optional<Reply> {
    auto revoked = ch::bindings::update(store, revoke, false);
    EXPECT_TRUE(revoked);
    return std::nullopt;
  });
  fake.push_text(42, "private", "write a lot");
  ASSERT_TRUE(fake.wait_sent(1, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake.sent().size(), 1u);
  EXPECT_TRUE(status_is("running"));  // a revoked chat is no failure
}
