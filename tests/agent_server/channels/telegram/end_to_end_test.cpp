// A Telegram message answered end to end in the running application's shape: the channel
// runner starts the Telegram supervisor, its worker polls the fake Bot API, the runtime runs
// the approved chat's turn against the scripted model, and the answer goes back through
// sendMessage. Stopping the runner (the store's token) ends the worker.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/telegram/supervisor.hpp"
#include "agent_server/channels/workers/supervisor.hpp"
#include "platform/json/json.hpp"
#include "tests/support/fake_telegram.hpp"
#include "tests/support/runtime_harness.hpp"

namespace ch = tovira_app_server::channels;
namespace tg = tovira_app_server::channels::telegram;
using tovira::testing::FakeTelegram;
using tovira::testing::ScriptedReply;
using tovira_app_server::runtime::ChannelSide;
using tovira_app_server::runtime::Runtime;
using Json = tovira::platform::json::Json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "515151:AAend_to_end";

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace

TEST(TelegramEndToEnd, TheRunnersWorkerAnswersAnApprovedChatWithTheModelsText) {
  runtime_test::Harness t;
  FakeTelegram fake(kToken);
  auto& rt = t.runtime();
  auto attached = Runtime(rt)
                      .builder()
                      .with_channel_supervisors({tg::supervisor(fake.base_url(), tg::Timing{50ms, 10ms})})
                      .with_desktop_channels();
  ASSERT_FALSE(attached.failure) << *attached.failure;
  rt = std::move(attached.runtime);
  ASSERT_TRUE(rt.stores().channels());
  const ch::Store& store = *rt.stores().channels();

  Json created = Json::parse(t.h.send(Json({{"jsonrpc", "2.0"},
                                            {"id", 1},
                                            {"method", "provider/create"},
                                            {"params",
                                             {{"name", "scripted"},
                                              {"type", "openai-compatible"},
                                              {"baseUrl", t.models.base_url() + "/v1"},
                                              {"apiProtocol", "chat-completions"},
                                              {"apiKey", "sk-scripted"}}}})
                                          .dump()));
  ASSERT_TRUE(created.contains("result")) << created.dump();
  std::int64_t provider = created["result"].value("id", std::int64_t{0});

  // The page's steps: a connection with its token, the plugin switched on.
  std::string plugin;
  for (const ch::Bundle* b : ch::BUNDLES())
    if (b->channel() == "telegram") plugin = b->uuid();
  Json made = store.create_connection(Json{{"pluginUuid", plugin}, {"name", "Bot"}}).value();
  std::string connection = made.value("uuid", made.value("id", ""));
  ASSERT_FALSE(connection.empty()) << made.dump();
  ASSERT_TRUE(store.set_many(plugin, connection, {{"bot_token", kToken}}));
  ASSERT_TRUE(store.toggle(plugin, true));

  auto runner = t.executor_.spawn(ChannelSide::run_desktop_channels(rt, t.sink()));
  fake.push_text(42, "private", "hello");
  ASSERT_TRUE(eventually([&] {
    auto view = ch::bindings::view(store);
    return view && (*view)["bindings"].size() == 1;
  }));
  EXPECT_TRUE(fake.sent().empty());  // not approved yet: nothing answered
  Json approve = {{"pluginUuid", plugin}, {"channelId", "telegram"}, {"connectionId", connection},
                  {"externalKey", "42"},  {"providerId", provider},  {"model", "m"}};
  auto approved = ch::bindings::update(store, approve, true);
  ASSERT_TRUE(approved) << approved.error();

  t.models.push(ScriptedReply::sse(runtime_test::chat_answer("Hi from the agent")));
  fake.push_text(42, "private", "what can you do?");
  ASSERT_TRUE(fake.wait_sent(1, 20s));
  EXPECT_EQ(fake.sent()[0].text, "Hi from the agent");
  EXPECT_EQ(fake.sent()[0].chat_id, 42);
  ASSERT_EQ(t.models.calls().size(), 1u);
  EXPECT_NE(t.models.calls()[0].request.body.find("what can you do?"), std::string::npos);
  // The chat is bound to the session its turn ran in, and the worker shows as running.
  auto view = ch::bindings::view(store);
  ASSERT_TRUE(view);
  EXPECT_NE((*view)["bindings"][0].value("sessionId", ""), "");
  bool running = false;
  for (auto& doc : store.statuses()) running |= doc["channelId"] == "telegram" && doc["state"] == "running";
  EXPECT_TRUE(running);

  store.token.cancel();
  ASSERT_TRUE(eventually([&] { return runner.finished(); }));
  EXPECT_TRUE(store.statuses().empty());
}
