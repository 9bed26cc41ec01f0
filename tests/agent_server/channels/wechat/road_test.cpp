// A WeChat chat answered end to end: the fake relay delivers the messages, the worker made by
// the WeChat supervisor's factory serves them through the runtime's real channel reply over
// a scripted model, and the answer goes back to the relay.
#include <gtest/gtest.h>

#include "agent_server/channels/wechat/login.hpp"
#include "agent_server/channels/wechat/transport/supervisor.hpp"
#include "platform/http/http.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/fake_wechat_relay.hpp"

namespace channel_test {
namespace {

namespace wx = tovira_app_server::channels::wechat;
using runtime_test::chat_answer;
using tovira::testing::FakeWeChatRelay;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

TEST(WeChatRoad, AnApprovedChatIsAnsweredByTheAgent) {
  Channels d;
  FakeWeChatRelay relay;
  relay.set_bot_token("tok");
  int64_t provider_id = d.provider();
  std::string plugin(bundle("wechat").uuid());
  wx::StatusResponse scanned{"confirmed", "bot@im.bot", "tok", "", "owner@im.wechat"};
  auto connection = wx::save_login(d.store(), plugin, "", scanned, wx::kDefaultRelaySuffix);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(d.store().toggle(plugin, true));

  auto client = std::make_shared<tovira::platform::http::Client>(std::move(*tovira::platform::http::Client::create()));
  auto factory = wx::transport::make_factory_at(ChannelSide::channel_agent(d.runtime(), d.t.sink()), client, d.store(),
                                                {}, relay.base_url());
  wx::transport::Bot bot = [&] {
    auto conn = d.store().open(false);
    return **wx::transport::Bot::load(d.store(), **conn, *connection);
  }();
  auto worker = ch::workers::start(*d.runtime().executor(), d.store().token, bot, factory);

  relay.push_message(FakeWeChatRelay::text_message("alice", "hi", "1"));
  ASSERT_TRUE(eventually([&] { return d.thread_of("alice") != "<none>"; }));
  d.sql("UPDATE channel_bindings SET allowed=1,provider_id=" + std::to_string(provider_id) +
        ",model_name='m' WHERE external_key='alice'");
  d.t.models.push(ScriptedReply::sse(chat_answer("hello from the agent")));
  relay.push_message(FakeWeChatRelay::text_message("alice", "what is up", "2"));
  ASSERT_TRUE(relay.wait_for_sent(1, 10s));
  auto sent = relay.sent();
  EXPECT_EQ(sent[0]["to_user_id"], "alice");
  EXPECT_EQ(sent[0]["item_list"][0]["text_item"]["text"], "hello from the agent");
  EXPECT_EQ(d.t.models.call_count(), 1u);
  // The chat is bound to the session its message was admitted into.
  EXPECT_TRUE(d.thread_of("alice").starts_with("c_")) << d.thread_of("alice");

  worker.cancel.cancel();
  d.t.executor_.block_on(worker.task.wait());
}

}  // namespace
}  // namespace channel_test
