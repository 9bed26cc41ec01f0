// The application killed outright while a Telegram answer goes out: the next start sends the
// rest of the answer, each piece once and in order, without running the turn again. A piece
// whose sendMessage was cut off by the kill may have reached the chat, and Telegram would
// show it twice: it is not sent again, and the worker's status and the session say so. The
// killed application is this test program run again as a child over the same home, with the
// channel runner and the Telegram supervisor the application starts; the Bot API and the
// model stand-ins stay in the parent.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <filesystem>

#include "agent_server/channels/delivery/texts.hpp"
#include "agent_server/channels/telegram/supervisor.hpp"
#include "platform/text/text.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/agent_server/channels/killed_child.hpp"
#include "tests/support/fake_telegram.hpp"

namespace channel_test {
namespace {

namespace tg = tovira_app_server::channels::telegram;
using runtime_test::chat_answer;
using tovira::testing::FakeTelegram;
using tovira::testing::Reply;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;

constexpr const char* kToken = "525252:AAkilled_app-x";
constexpr const char* kChildHome = "TOVIRA_TEST_TELEGRAM_HOME";
constexpr const char* kChildApi = "TOVIRA_TEST_TELEGRAM_API";

tovira_app_server::runtime::ChannelSupervisor telegram(const std::string& api) {
  return tg::supervisor(api, tg::Timing{50ms, 10ms});
}

// Only as the child of the test below: the application's runtime over the parent's home,
// running its channels until it is killed.
TEST(TelegramKilledChild, ServesUntilKilled) {
  const char* home = std::getenv(kChildHome);
  if (!home) GTEST_SKIP() << "runs only as the child of TelegramKilled";
  die_with_parent();
  std::filesystem::path root(home);
  tovira::platform::async::Runtime executor(2, 4);
  auto made = Runtime::create(root / ".config" / "tovira" / "agent-home", root / "tovira.db")
                  .builder()
                  .with_executor(executor)
                  .with_desktop_channels();
  ASSERT_FALSE(made.failure) << *made.failure;
  Runtime rt = std::move(made.runtime).builder().with_channel_supervisors({telegram(std::getenv(kChildApi))});
  auto runner = executor.spawn(ChannelSide::run_desktop_channels(rt, {}));
  for (;;) std::this_thread::sleep_for(1s);
}

std::int64_t pending_rows(Channels& d) {
  auto db = sqlite::Connection::open(d.database(), sqlite::Open::ReadOnly);
  auto left = db->prepare("SELECT COUNT(*) FROM kesh_channel_pending");
  if (!left || !*left->step()) return -1;
  return left->i64(0);
}

struct Killed {
  FakeTelegram fake{kToken};
  Channels d{{telegram(fake.base_url())}};
  int64_t provider_id = d.provider();
  std::string plugin{bundle("telegram").uuid()};
  std::string connection;

  Killed() {
    Json made = d.store().create_connection(Json{{"pluginUuid", plugin}, {"name", "Bot"}}).value();
    connection = made.value("uuid", made.value("id", ""));
    EXPECT_FALSE(connection.empty()) << made.dump();
    EXPECT_TRUE(d.store().set_many(plugin, connection, {{"bot_token", kToken}}));
    EXPECT_TRUE(d.store().toggle(plugin, true));
    d.approve(ch::Account{connection, "Bot", plugin}, "42", provider_id, "never", "telegram");
  }
  pid_t start_child() {
    return spawn_child("TelegramKilledChild.ServesUntilKilled",
                       {{kChildHome, d.t.h.temp().path().string()}, {kChildApi, fake.base_url()}});
  }
  static bool end(pid_t child) {
    auto status = end_child(child, SIGKILL);
    return status && WIFSIGNALED(*status);
  }
  std::string session_records() { return d.t.h.sql("SELECT messages FROM sessions WHERE id LIKE 'c_%'"); }
};

// The answer's second piece reached Telegram, which answers it late: the application is
// killed before the answer comes back. After the restart the chat has every piece once.
TEST(TelegramKilled, AMultiPieceAnswerCutOffByTheKillReachesTheChatOncePerPiece) {
  Killed k;
  std::string answer = std::string(2000, 'a') + std::string(2000, 'b') + std::string(500, 'c');
  k.d.t.models.push(ScriptedReply::sse(chat_answer(answer)));
  // What the chat got while the fake answered late: Telegram took the piece.
  auto taken = std::make_shared<std::vector<std::string>>();
  auto taken_mutex = std::make_shared<std::mutex>();
  std::atomic<int> sends{0};
  k.fake.override_method("sendMessage", [&sends, taken, taken_mutex](const std::string& params) {
    if (++sends != 2) return std::optional<Reply>();
    {
      std::lock_guard lock(*taken_mutex);
      taken->push_back(Json::parse(params)["text"]);
    }
    Reply late = Reply::json(200, R"({"ok":true,"result":{"message_id":2}})");
    late.head_delay = 60s;
    return std::optional<Reply>(late);
  });
  k.fake.push_text(42, "private", "write three pieces");
  pid_t child = k.start_child();
  ASSERT_GT(child, 0);
  bool second = k.fake.wait_calls("sendMessage", 2, 20s);
  ASSERT_TRUE(Killed::end(child));
  ASSERT_TRUE(second);
  ASSERT_EQ(k.fake.sent().size(), 1u);
  ASSERT_EQ(pending_rows(k.d), 1);

  // The next start of the application.
  k.fake.override_method("sendMessage", [](const std::string&) { return std::optional<Reply>(); });
  auto runner = k.d.t.executor_.spawn(ChannelSide::run_desktop_channels(k.d.runtime(), k.d.t.sink()));
  ASSERT_TRUE(eventually([&] { return pending_rows(k.d) == 0; }));
  std::vector<std::string> chat;
  for (const auto& s : k.fake.sent()) chat.push_back(s.text);
  chat.insert(chat.begin() + 1, taken->begin(), taken->end());
  EXPECT_EQ(chat, (std::vector<std::string>{std::string(2000, 'a'), std::string(2000, 'b'), std::string(500, 'c')}));
  EXPECT_EQ(k.d.t.models.call_count(), 1u);
  // The user is told that the second piece may not have arrived.
  std::string said = tovira::platform::text::fill(tovira_app_server::channels::delivery::texts::kPieceInDoubt, "2");
  ASSERT_TRUE(eventually([&] { return k.session_records().find(said) != std::string::npos; }));

  k.d.store().token.cancel();
  ASSERT_TRUE(eventually([&] { return runner.finished(); }));
  EXPECT_EQ(k.fake.sent().size(), 2u);
}

// The first answer reached the chat; the second message's turn completed, and the
// application was killed while its only piece was on its way. Telegram cannot tell whether
// it took that piece: it is not sent a second time, and the turn does not run again.
TEST(TelegramKilled, AnAnswerWhoseSendTheKillCutOffIsNotSentTwiceAndTheSessionSaysSo) {
  Killed k;
  k.d.t.models.push(ScriptedReply::sse(chat_answer("first answer")));
  k.d.t.models.push(ScriptedReply::sse(chat_answer("stored answer")));
  k.fake.push_text(42, "private", "answered before");
  pid_t child = k.start_child();
  ASSERT_GT(child, 0);
  bool first = k.fake.wait_sent(1, 20s);
  if (first) {
    k.fake.override_method("sendMessage", [](const std::string&) {
      Reply hung = Reply::json(200, R"({"ok":true,"result":{"message_id":1}})");
      hung.head_delay = 60s;
      return std::optional<Reply>(hung);
    });
    k.fake.push_text(42, "private", "answer me");
  }
  bool sending = first && k.fake.wait_calls("sendMessage", 2, 20s);
  bool completed = sending && eventually([&] {
                     return k.d.t.h.sql("SELECT COUNT(*) FROM submissions WHERE state='completed'") == "2\n";
                   });
  ASSERT_TRUE(Killed::end(child));
  ASSERT_TRUE(first);
  ASSERT_TRUE(sending);
  ASSERT_TRUE(completed);
  ASSERT_EQ(k.fake.sent().size(), 1u);
  ASSERT_EQ(pending_rows(k.d), 1);

  // The next start of the application.
  k.fake.override_method("sendMessage", [](const std::string&) { return std::optional<Reply>(); });
  auto runner = k.d.t.executor_.spawn(ChannelSide::run_desktop_channels(k.d.runtime(), k.d.t.sink()));
  ASSERT_TRUE(eventually([&] { return pending_rows(k.d) == 0; }));
  std::string said = tovira::platform::text::fill(tovira_app_server::channels::delivery::texts::kPieceInDoubt, "1");
  ASSERT_TRUE(eventually([&] { return k.session_records().find(said) != std::string::npos; }));
  EXPECT_EQ(k.fake.sent().size(), 1u);
  EXPECT_EQ(k.d.t.models.call_count(), 2u);
  EXPECT_EQ(k.d.t.h.sql("SELECT state FROM submissions ORDER BY created_at, rowid"), "completed\ncompleted\n");
  // The note is the user's: the model's next request does not carry it.
  k.d.t.models.push(ScriptedReply::sse(chat_answer("third answer")));
  k.fake.push_text(42, "private", "and now?");
  ASSERT_TRUE(k.fake.wait_sent(2, 20s));
  EXPECT_EQ(Json(k.d.t.models.calls()[2].json()).dump().find(said), std::string::npos);

  k.d.store().token.cancel();
  ASSERT_TRUE(eventually([&] { return runner.finished(); }));
}

// The turn completed and its answer was stored in the sessions database, and the process
// died before the channel store (another file) recorded the answer's cut: the row the next
// start finds names the message alone. That start sends the stored answer, each piece once,
// without running the turn again, and has nothing to tell of. The row is the one the kill
// left, taken back to the moment before the mark.
TEST(TelegramKilled, AnAnswerStoredBeforeItsCutWasRecordedIsSentOncePerPieceAfterTheRestart) {
  Killed k;
  std::string answer = std::string(2000, 'a') + std::string(2000, 'b') + std::string(500, 'c');
  k.d.t.models.push(ScriptedReply::sse(chat_answer(answer)));
  k.fake.override_method("sendMessage", [](const std::string&) {
    Reply hung = Reply::json(200, R"({"ok":true,"result":{"message_id":1}})");
    hung.head_delay = 60s;
    return std::optional<Reply>(hung);
  });
  k.fake.push_text(42, "private", "write three pieces");
  pid_t child = k.start_child();
  ASSERT_GT(child, 0);
  bool sending = k.fake.wait_calls("sendMessage", 1, 20s);
  ASSERT_TRUE(Killed::end(child));
  ASSERT_TRUE(sending);
  ASSERT_EQ(k.d.t.h.sql("SELECT state FROM submissions"), "completed\n");
  ASSERT_EQ(pending_rows(k.d), 1);
  {
    auto db = sqlite::Connection::open(k.d.database(), sqlite::Open::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("UPDATE kesh_channel_pending SET pieces=NULL,delivered=0,sending=0"));
  }

  // The next start of the application.
  k.fake.override_method("sendMessage", [](const std::string&) { return std::optional<Reply>(); });
  auto runner = k.d.t.executor_.spawn(ChannelSide::run_desktop_channels(k.d.runtime(), k.d.t.sink()));
  ASSERT_TRUE(eventually([&] { return pending_rows(k.d) == 0; }));
  std::vector<std::string> chat;
  for (const auto& s : k.fake.sent()) chat.push_back(s.text);
  EXPECT_EQ(chat, (std::vector<std::string>{std::string(2000, 'a'), std::string(2000, 'b'), std::string(500, 'c')}));
  EXPECT_EQ(k.d.t.models.call_count(), 1u);
  EXPECT_EQ(k.d.t.h.sql("SELECT state FROM submissions"), "completed\n");
  std::string said = tovira::platform::text::fill(tovira_app_server::channels::delivery::texts::kPieceInDoubt, "1");
  EXPECT_EQ(k.session_records().find(said), std::string::npos);

  k.d.store().token.cancel();
  ASSERT_TRUE(eventually([&] { return runner.finished(); }));
  EXPECT_EQ(k.fake.sent().size(), 3u);
}

// The application quits the orderly way (the desktop's quit: running turns interrupted, then
// a bounded wait) while the answer's second piece is on its way, answered late: the piece is
// let arrive and recorded, so the next start sends the third piece alone and has nothing to
// tell of.
TEST(TelegramQuit, APieceOnItsWayWhenTheApplicationQuitsArrivesAndTheNextStartSendsTheRest) {
  Killed k;
  std::string answer = std::string(2000, 'a') + std::string(2000, 'b') + std::string(500, 'c');
  k.d.t.models.push(ScriptedReply::sse(chat_answer(answer)));
  auto taken = std::make_shared<std::vector<std::string>>();
  auto taken_mutex = std::make_shared<std::mutex>();
  std::atomic<int> sends{0};
  k.fake.override_method("sendMessage", [&sends, taken, taken_mutex](const std::string& params) {
    if (++sends != 2) return std::optional<Reply>();
    {
      std::lock_guard lock(*taken_mutex);
      taken->push_back(Json::parse(params)["text"]);
    }
    Reply late = Reply::json(200, R"({"ok":true,"result":{"message_id":2}})");
    late.head_delay = 500ms;
    return std::optional<Reply>(late);
  });
  k.fake.push_text(42, "private", "write three pieces");
  auto runner = k.d.t.executor_.spawn(ChannelSide::run_desktop_channels(k.d.runtime(), k.d.t.sink()));
  ASSERT_TRUE(k.fake.wait_calls("sendMessage", 2, 20s));
  k.d.runtime().turns().interrupt_all();
  EXPECT_TRUE(k.d.runtime().turns().wait_idle(10s));
  ASSERT_TRUE(eventually([&] { return runner.finished(); }));
  EXPECT_EQ(k.fake.calls("sendMessage").size(), 2u);
  ASSERT_EQ(pending_rows(k.d), 1);
  EXPECT_EQ(k.d.sql_text("SELECT delivered || ',' || sending FROM kesh_channel_pending"), "2,0");

  // The next start of the application.
  auto again = Runtime(k.d.runtime()).builder().with_desktop_channels();
  ASSERT_FALSE(again.failure) << *again.failure;
  Runtime next = std::move(again.runtime).builder().with_channel_supervisors({telegram(k.fake.base_url())});
  auto second = k.d.t.executor_.spawn(ChannelSide::run_desktop_channels(next, k.d.t.sink()));
  ASSERT_TRUE(eventually([&] { return pending_rows(k.d) == 0; }));
  std::vector<std::string> chat;
  for (const auto& s : k.fake.sent()) chat.push_back(s.text);
  chat.insert(chat.begin() + 1, taken->begin(), taken->end());
  EXPECT_EQ(chat, (std::vector<std::string>{std::string(2000, 'a'), std::string(2000, 'b'), std::string(500, 'c')}));
  EXPECT_EQ(k.d.t.models.call_count(), 1u);
  EXPECT_EQ(k.session_records().find("为免重复未再发送"), std::string::npos);
  next.stores().channels()->token.cancel();
  ASSERT_TRUE(eventually([&] { return second.finished(); }));
}

}  // namespace
}  // namespace channel_test
