// The kinds that poll (Telegram's getUpdates, the WeChat relay's getupdates) read every answer
// through one bounded reader, so neither a backlog too large for one answer nor one message
// too large to hold stops the bot: one table over both. While the application is closed, a
// crowd of chats the bot does not serve writes long messages, more than one answer of 1 MiB
// holds; then Bob sends a message over 1 MiB and one more. Once the application runs again
// every message is taken in, the one too large is stepped past with a note on the worker's
// status, and Bob's next message is answered.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/channels/telegram/texts.hpp"
#include "agent_server/channels/wechat/texts.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/channel_kinds.hpp"

namespace channel_test {
namespace {

using runtime_test::chat_answer;
using tovira::testing::ChatMessage;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;

// The note each kind's worker shows on a message it stepped past too large to read.
const KindNote kNotes[] = {
    {"telegram", tovira_app_server::channels::telegram::texts::kSkippedTooLarge, ""},
    {"wechat", tovira_app_server::channels::wechat::texts::kSkippedTooLarge, "bob"},
};

class BoundedPoll : public ::testing::TestWithParam<KindNote> {};

TEST_P(BoundedPoll, ABacklogOverTheCapAndAMessageTooLargeNeverStopTheBot) {
  const KindNote& n = GetParam();
  KindChannels c(tovira::testing::chat_kind(n.kind));
  c.approved("bob", "hello-bob");
  // The application closes.
  c.runtime().turns().interrupt_all();
  ASSERT_TRUE(eventually([&] { return c.runner.finished(); }));

  constexpr std::size_t kCrowd = 200;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    std::string id = "crowd-" + std::to_string(i);
    c.kind->send(ChatMessage{id, "crowd", "crowd", std::string(12'000, 'c') + id, false});
  }
  c.kind->send(ChatMessage{"huge", "bob", "bob", std::string(1'200'000, 'h'), false});
  c.kind->send(ChatMessage{"after", "bob", "bob", "bob asks after the crowd", false});
  // The note stays on the status until a poll finds nothing more.
  c.kind->hold_empty_polls(3s);
  auto to_bob = ScriptedReply::sse(chat_answer("to bob"));
  to_bob.when = "bob asks after the crowd";
  c.t.models.push(std::move(to_bob));

  NextRun next(c, c.kind->supervisor());
  const std::string bob = c.kind->chat_key("bob", false);
  bool noted = false;
  std::string last_error;
  auto answered = [&] {
    for (const auto& s : next.rt.stores().channels()->statuses()) {
      last_error = s.value("lastError", "");
      noted = noted || fills(n.note, last_error, n.filled);
    }
    for (const auto& [chat, text] : c.kind->received())
      if (chat == bob) return true;
    return false;
  };
  ASSERT_TRUE(eventually(answered, 60s)) << "last error: " << last_error << "; " << c.kind->diagnose();
  EXPECT_TRUE(eventually([&] { return (answered(), noted); }, 3s)) << last_error;
  std::vector<std::string> to_bob_texts;
  for (const auto& [chat, text] : c.kind->received())
    if (chat == bob) to_bob_texts.push_back(text);
  EXPECT_EQ(to_bob_texts, std::vector<std::string>{"to bob"});
  EXPECT_EQ(c.t.models.call_count(), 1u);
  // The crowd's chat was read too (its binding recorded), and nothing waits.
  EXPECT_TRUE(c.listed(c.kind->chat_key("crowd", false)).has_value());
  EXPECT_TRUE(eventually([&] { return c.pending() == "0"; }));
}

INSTANTIATE_TEST_SUITE_P(EveryPollingKind, BoundedPoll, ::testing::ValuesIn(kNotes),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace channel_test
