// A push platform that delivers an event again until the bot acknowledges it (Feishu,
// DingTalk) and one event over the 4 MiB the bot holds of a WebSocket message: the event is
// read through and stepped past with a note, acknowledged so that it does not come again,
// and the connection stays, so the chat's later messages are read and answered.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/channels/dingtalk/texts.hpp"
#include "agent_server/channels/feishu/texts.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/channel_kinds.hpp"

namespace channel_test {
namespace {

using runtime_test::chat_answer;
using tovira::testing::ChatMessage;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;

// The note each kind's worker shows on an event it stepped past, "{}" its id.
const KindNote kNotes[] = {
    {"feishu", tovira_app_server::channels::feishu::texts::kSkippedTooLarge, ""},
    {"dingtalk", tovira_app_server::channels::dingtalk::texts::kSkippedTooLarge, ""},
};

class OversizedEvent : public ::testing::TestWithParam<KindNote> {};

TEST_P(OversizedEvent, IsSteppedPastWithANoteWhileTheConnectionStays) {
  const KindNote& n = GetParam();
  KindChannels c(tovira::testing::chat_kind(n.kind));
  c.approved("bob", "hello-bob");
  const std::size_t connections = c.kind->connections();
  ASSERT_GT(connections, 0u);
  auto to_bob = ScriptedReply::sse(chat_answer("to bob"));
  to_bob.when = "bob asks after the huge one";
  c.t.models.push(std::move(to_bob));

  c.kind->send(ChatMessage{"huge", "bob", "bob", std::string(5 * 1024 * 1024, 'h'), false});
  bool noted = false;
  auto watch = [&] {
    for (const auto& s : c.store().statuses()) noted = noted || fills(n.note, s.value("lastError", ""));
  };
  // The platform delivers again what was not acknowledged, as it does for a while.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(300ms);
    watch();
    c.kind->redeliver();
  }
  c.kind->send(ChatMessage{"after", "bob", "bob", "bob asks after the huge one", false});
  const std::string bob = c.kind->chat_key("bob", false);
  auto answered = [&] {
    watch();
    c.kind->redeliver();
    for (const auto& [chat, text] : c.kind->received())
      if (chat == bob) return true;
    return false;
  };
  ASSERT_TRUE(eventually(answered, 30s)) << c.kind->diagnose();
  EXPECT_TRUE(noted);
  EXPECT_EQ(c.kind->connections(), connections);
  std::vector<std::string> to_bob_texts;
  for (const auto& [chat, text] : c.kind->received())
    if (chat == bob) to_bob_texts.push_back(text);
  EXPECT_EQ(to_bob_texts, std::vector<std::string>{"to bob"});
  EXPECT_EQ(c.t.models.call_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryKindThatDeliversAgain, OversizedEvent, ::testing::ValuesIn(kNotes),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace channel_test
