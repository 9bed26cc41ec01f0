// The application killed outright after a Telegram message's turn completed and before its
// answer reached the chat: the next start sends that stored answer once, without running the
// turn again, and repeats no answer the chat had. The killed application is this test
// program run again as a child over the same home, with the channel runner and the Telegram
// supervisor the application starts; the Bot API and the model stand-ins stay in the parent.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent_server/channels/telegram/supervisor.hpp"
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
  std::filesystem::path root(home);
  tovira::platform::async::Runtime executor(2, 4);
  auto made = Runtime::create(root / ".config" / "tovira" / "agent-home", root / "tovira.db")
                  .with_executor(executor)
                  .with_desktop_channels();
  ASSERT_TRUE(made) << made.error();
  Runtime rt = std::move(*made).with_channel_supervisors({telegram(std::getenv(kChildApi))});
  auto runner = executor.spawn(Runtime::run_desktop_channels(rt, {}));
  for (;;) std::this_thread::sleep_for(1s);
}

std::int64_t pending_rows(Channels& d) {
  auto db = sqlite::Connection::open(d.database(), sqlite::Open::ReadOnly);
  auto left = db->prepare("SELECT COUNT(*) FROM kesh_telegram_pending");
  if (!left || !*left->step()) return -1;
  return left->i64(0);
}

TEST(TelegramKilled, AnAnswerNotYetSentWhenTheApplicationIsKilledIsSentOnceAfterTheRestartWithoutRunningAgain) {
  FakeTelegram fake(kToken);
  Channels d({telegram(fake.base_url())});
  int64_t provider_id = d.provider();
  std::string plugin(bundle("telegram").uuid());
  Json made = d.store().request("channel/connectionCreate", Json{{"pluginUuid", plugin}, {"name", "Bot"}}).value();
  std::string connection = made.value("uuid", made.value("id", ""));
  ASSERT_FALSE(connection.empty()) << made.dump();
  ASSERT_TRUE(d.store().set_many(plugin, connection, {{"bot_token", kToken}}));
  ASSERT_TRUE(d.store().toggle(plugin, true));
  d.approve(ch::Account{connection, "Bot", plugin}, "42", provider_id, "never", "telegram");

  // The first answer reaches the chat. The second message's turn completes, and Telegram
  // never takes its answer: the application is killed while that send hangs.
  d.t.models.push(ScriptedReply::sse(chat_answer("first answer")));
  d.t.models.push(ScriptedReply::sse(chat_answer("stored answer")));
  fake.push_text(42, "private", "answered before");
  pid_t child = spawn_child("TelegramKilledChild.ServesUntilKilled",
                            {{kChildHome, d.t.h.temp().path().string()}, {kChildApi, fake.base_url()}});
  ASSERT_GT(child, 0);
  bool first = fake.wait_sent(1, 20s);
  if (first) {
    fake.override_method("sendMessage", [](const std::string&) {
      Reply hung = Reply::json(200, R"({"ok":true,"result":{"message_id":1}})");
      hung.head_delay = 60s;
      return std::optional<Reply>(hung);
    });
    fake.push_text(42, "private", "answer me");
  }
  bool sending = first && fake.wait_calls("sendMessage", 2, 20s);
  bool completed = sending && eventually([&] {
                     return d.t.h.sql("SELECT COUNT(*) FROM submissions WHERE state='completed'") == "2\n";
                   });
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(sending);
  ASSERT_TRUE(completed);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(fake.sent().size(), 1u);
  ASSERT_EQ(pending_rows(d), 1);

  // The next start of the application.
  fake.override_method("sendMessage", [](const std::string&) { return std::optional<Reply>(); });
  auto runner = d.t.executor_.spawn(Runtime::run_desktop_channels(d.runtime(), d.t.sink()));
  ASSERT_TRUE(eventually([&] { return pending_rows(d) == 0; }));
  auto sent = fake.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, "first answer");
  EXPECT_EQ(sent[1].text, "stored answer");
  EXPECT_EQ(sent[1].chat_id, 42);
  EXPECT_EQ(d.t.models.call_count(), 2u);
  EXPECT_EQ(d.t.h.sql("SELECT state FROM submissions ORDER BY created_at, rowid"), "completed\ncompleted\n");

  d.store().token.cancel();
  ASSERT_TRUE(eventually([&] { return runner.finished(); }));
  EXPECT_EQ(fake.sent().size(), 2u);
}

}  // namespace
}  // namespace channel_test
