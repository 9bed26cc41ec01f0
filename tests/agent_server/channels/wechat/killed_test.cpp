// A WeChat worker in a process killed outright while the agent answers a message, or after
// its turn completed and before the answer reached the chat: the next start answers that
// message once, without running a completed turn again, and repeats no answered one. The killed worker is this
// test program run again as a child over the same home, serving the chat through the
// runtime's real channel reply; the relay and the model stand-ins stay in the parent.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent_server/channels/wechat/login.hpp"
#include "agent_server/channels/wechat/transport/supervisor.hpp"
#include "platform/http/http.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/agent_server/channels/killed_child.hpp"
#include "tests/support/fake_wechat_relay.hpp"

namespace channel_test {
namespace {

namespace wx = tovira_app_server::channels::wechat;
using runtime_test::chat_answer;
using tovira::testing::FakeWeChatRelay;
using tovira::testing::Reply;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;

constexpr const char* kChildHome = "TOVIRA_TEST_WECHAT_HOME";
constexpr const char* kChildRelay = "TOVIRA_TEST_WECHAT_RELAY";
constexpr const char* kChildConnection = "TOVIRA_TEST_WECHAT_CONNECTION";

wx::transport::Bot load_bot(const ch::Store& store, const std::string& connection) {
  auto conn = store.open(false);
  return **wx::transport::Bot::load(store, **conn, connection);
}

// The worker the application runs for the connection, answering through `rt`.
ch::workers::Worker<wx::transport::Bot> start_worker(Runtime& rt, const ch::Store& store, const std::string& relay,
                                                     const std::string& connection,
                                                     tovira_app_server::runtime::EventSink events) {
  auto client = std::make_shared<tovira::platform::http::Client>(std::move(*tovira::platform::http::Client::create()));
  auto factory =
      wx::transport::make_factory_at(ChannelSide::channel_agent(rt, std::move(events)), client, store, {}, relay);
  return ch::workers::start(*rt.executor(), store.token, load_bot(store, connection), factory);
}

// Only as the child of the test below: the application's runtime over the parent's home,
// with the connection's worker, until it is killed.
TEST(WeChatKilledChild, ServesUntilKilled) {
  const char* home = std::getenv(kChildHome);
  if (!home) GTEST_SKIP() << "runs only as the child of WeChatKilled";
  die_with_parent();
  std::filesystem::path root(home);
  tovira::platform::async::Runtime executor(2, 4);
  auto made = Runtime::create(root / ".config" / "tovira" / "agent-home", root / "tovira.db")
                  .builder()
                  .with_executor(executor)
                  .with_attachment_root(root / "attachments")
                  .with_desktop_channels();
  ASSERT_FALSE(made.failure) << *made.failure;
  Runtime rt = std::move(made.runtime);
  auto worker = start_worker(rt, *rt.stores().channels(), std::getenv(kChildRelay), std::getenv(kChildConnection), {});
  for (;;) std::this_thread::sleep_for(1s);
}

pid_t spawn_child(const std::string& home, const std::string& relay, const std::string& connection) {
  return channel_test::spawn_child("WeChatKilledChild.ServesUntilKilled",
                                   {{kChildHome, home}, {kChildRelay, relay}, {kChildConnection, connection}});
}

TEST(WeChatKilled, AMessageInHandWhenTheProcessIsKilledIsAnsweredOnceAfterTheRestart) {
  Channels d;
  FakeWeChatRelay relay;
  relay.set_bot_token("tok");
  int64_t provider_id = d.provider();
  std::string plugin(bundle("wechat").uuid());
  wx::StatusResponse scanned{"confirmed", "bot@im.bot", "tok", "", "owner@im.wechat"};
  auto connection = wx::save_login(d.store(), plugin, "", scanned, wx::kDefaultRelaySuffix);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(d.store().toggle(plugin, true));
  d.approve(ch::Account{*connection, "WeChat", plugin}, "alice", provider_id, "never", "wechat");

  // The first message is answered before the kill; the second is in the agent's hands.
  d.t.models.push(ScriptedReply::sse(chat_answer("first answer")));
  ScriptedReply held = ScriptedReply::sse(chat_answer("never sent"));
  held.head_delay = 60s;
  d.t.models.push(held);
  relay.push_message(FakeWeChatRelay::text_message("alice", "answered before", "1"));
  pid_t child = spawn_child(d.t.h.temp().path().string(), relay.base_url(), *connection);
  ASSERT_GT(child, 0);
  bool first = relay.wait_for_sent(1, 20s);
  if (first) relay.push_message(FakeWeChatRelay::text_message("alice", "in flight", "2"));
  bool asked = first && d.t.models.wait_for_calls(2, 20s);
  // The model's request leaves before the admission commits: the kill waits for the row.
  bool running =
      asked && eventually([&] { return d.t.h.sql("SELECT COUNT(*) FROM submissions WHERE state='running'") == "1\n"; });
  int status = end_child(child, SIGKILL).value_or(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(running);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(relay.sent().size(), 1u);

  // The next start of the application.
  d.t.models.push(ScriptedReply::sse(chat_answer("late answer")));
  auto worker = start_worker(d.runtime(), d.store(), relay.base_url(), *connection, d.t.sink());
  ASSERT_TRUE(relay.wait_for_sent(2, 20s));
  std::this_thread::sleep_for(300ms);
  auto sent = relay.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["to_user_id"], "alice");
  EXPECT_EQ(sent[1]["item_list"][0]["text_item"]["text"], "late answer");
  ASSERT_EQ(d.t.models.call_count(), 3u);
  EXPECT_NE(Json(d.t.models.calls()[2].json()).dump().find("in flight"), std::string::npos);
  // Nothing is kept for another start, and the cut-off turn stays listed as interrupted.
  auto db = sqlite::Connection::open(d.database(), sqlite::Open::ReadOnly);
  auto left = db->prepare("SELECT COUNT(*) FROM kesh_channel_pending");
  ASSERT_TRUE(left && *left->step());
  EXPECT_EQ(left->i64(0), 0);
  std::string states = d.t.h.sql("SELECT state FROM submissions ORDER BY created_at, rowid");
  EXPECT_EQ(states, "completed\nuncertain\ncompleted\n");

  worker.cancel.cancel();
  d.t.executor_.block_on(worker.task.wait());
}

std::int64_t pending_rows(Channels& d) {
  auto db = sqlite::Connection::open(d.database(), sqlite::Open::ReadOnly);
  auto left = db->prepare("SELECT COUNT(*) FROM kesh_channel_pending");
  if (!left || !*left->step()) return -1;
  return left->i64(0);
}

bool sends_asked(FakeWeChatRelay& relay, std::size_t count) {
  return eventually([&] {
    std::size_t asked = 0;
    for (const auto& r : relay.server().requests()) asked += r.path.ends_with("/sendmessage") ? 1 : 0;
    return asked >= count;
  });
}

TEST(WeChatKilled, AnAnswerNotYetSentWhenTheProcessIsKilledIsSentOnceAfterTheRestartWithoutRunningAgain) {
  Channels d;
  FakeWeChatRelay relay;
  relay.set_bot_token("tok");
  int64_t provider_id = d.provider();
  std::string plugin(bundle("wechat").uuid());
  wx::StatusResponse scanned{"confirmed", "bot@im.bot", "tok", "", "owner@im.wechat"};
  auto connection = wx::save_login(d.store(), plugin, "", scanned, wx::kDefaultRelaySuffix);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(d.store().toggle(plugin, true));
  d.approve(ch::Account{*connection, "WeChat", plugin}, "alice", provider_id, "never", "wechat");

  // The first answer reaches the chat. The second message's turn completes, and the relay
  // never takes its answer: the process is killed while that send hangs.
  d.t.models.push(ScriptedReply::sse(chat_answer("first answer")));
  d.t.models.push(ScriptedReply::sse(chat_answer("stored answer")));
  relay.push_message(FakeWeChatRelay::text_message("alice", "answered before", "1"));
  pid_t child = spawn_child(d.t.h.temp().path().string(), relay.base_url(), *connection);
  ASSERT_GT(child, 0);
  bool first = relay.wait_for_sent(1, 20s);
  if (first) {
    Reply hung = Reply::json(200, R"({"ret":0})");
    hung.head_delay = 60s;
    relay.script("sendmessage", hung);
    relay.push_message(FakeWeChatRelay::text_message("alice", "answer me", "2"));
  }
  bool sending = first && sends_asked(relay, 2);
  bool completed = sending && eventually([&] {
                     return d.t.h.sql("SELECT COUNT(*) FROM submissions WHERE state='completed'") == "2\n";
                   });
  int status = end_child(child, SIGKILL).value_or(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(sending);
  ASSERT_TRUE(completed);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(relay.sent().size(), 1u);
  ASSERT_EQ(pending_rows(d), 1);

  // The next start sends the stored answer once, asks the model nothing, and repeats no
  // answer the chat had.
  auto worker = start_worker(d.runtime(), d.store(), relay.base_url(), *connection, d.t.sink());
  ASSERT_TRUE(eventually([&] { return pending_rows(d) == 0; }));
  auto sent = relay.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["item_list"][0]["text_item"]["text"], "first answer");
  EXPECT_EQ(sent[1]["to_user_id"], "alice");
  EXPECT_EQ(sent[1]["item_list"][0]["text_item"]["text"], "stored answer");
  EXPECT_EQ(d.t.models.call_count(), 2u);
  EXPECT_EQ(d.t.h.sql("SELECT state FROM submissions ORDER BY created_at, rowid"), "completed\ncompleted\n");

  worker.cancel.cancel();
  d.t.executor_.block_on(worker.task.wait());
  EXPECT_EQ(relay.sent().size(), 2u);
}

}  // namespace
}  // namespace channel_test
