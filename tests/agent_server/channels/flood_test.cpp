// One chat that writes faster than its turns end (anyone in an open group can) must not hold up
// the other chats of the same bot. Alice's first turn waits on a slow model while she sends
// more messages than the bot's waiting room holds; then Bob writes once. A kind whose platform
// hands messages over one at a time (each acknowledged or refused on its own) answers Bob while
// Alice's backlog still waits. A kind that keeps its place in the platform's stream (an update
// offset, a relay cursor) can reach Bob's message only by taking in every message ahead of it,
// so Bob waits for the part of Alice's backlog that did not fit in the room, and no more. On
// every kind each message the bot took in is answered once; what it refused was never
// acknowledged, and a platform that delivers again hands it over later.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/channel_kinds.hpp"

namespace channel_test {
namespace {

using runtime_test::chat_answer;
using tovira::testing::ChatKind;
using tovira::testing::ChatMessage;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the model holds Alice's first answer: Bob's wait is measured inside it.
constexpr auto kHeld = 4000ms;
// Alice's messages: more than the waiting room, with her first one being served.
constexpr std::size_t kFlood = inbox::kQueueRoom + 2;

struct Flooded : KindChannels {
  explicit Flooded(std::unique_ptr<ChatKind> k) : KindChannels(std::move(k)) {}

  void send(const std::string& who, const std::string& id, const std::string& text) {
    kind->send(ChatMessage{id, who, who, text, false});
  }
  std::size_t answers(const std::string& who) {
    std::size_t n = 0;
    for (const auto& [chat, text] : kind->received()) n += chat == kind->chat_key(who, false);
    return n;
  }
  // Whether a kind's platform hands each message over on its own (the bot keeps a receipt of
  // each), rather than in the order of a stream the bot keeps its place in.
  bool one_at_a_time() { return kind->receipt_id("x").has_value(); }
  // Alice's messages the bot has taken in so far: all that reached it on a stream kind (it
  // takes nothing out of order), those with a receipt on the others.
  std::size_t taken_in(const std::vector<std::string>& ids) {
    if (!one_at_a_time()) return ids.size();
    std::size_t n = 0;
    for (const auto& id : ids) n += has_receipt(*kind, id);
    return n;
  }
};

std::string two_digits(std::size_t i) { return (i < 10 ? "0" : "") + std::to_string(i); }

class Flood : public ::testing::TestWithParam<std::string_view> {};

TEST_P(Flood, AnotherChatIsNotHeldUpByOneChatsBacklog) {
  Flooded c(tovira::testing::chat_kind(GetParam()));
  c.approved("alice", "1");
  c.approved("bob", "2");

  // Alice's first turn is held, each later one takes a quarter of a second, Bob's none.
  auto held = ScriptedReply::sse(chat_answer("to alice, at last"));
  held.head_delay = kHeld;
  held.when = "flood 00";
  held.unless = "flood 01";
  c.t.models.push(std::move(held));
  auto to_bob = ScriptedReply::sse(chat_answer("to bob"));
  to_bob.when = "bob asks";
  c.t.models.push(std::move(to_bob));
  for (std::size_t i = 1; i < kFlood; ++i) {
    auto r = ScriptedReply::sse(chat_answer("to alice"));
    // Longer than a poll's pause, so the answers sent before Bob's intake are counted exactly.
    r.head_delay = 250ms;
    r.when = "flood ";
    c.t.models.push(std::move(r));
  }

  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kFlood; ++i) {
    ids.push_back("a" + two_digits(i));
    c.send("alice", ids.back(), "flood " + two_digits(i));
  }
  ASSERT_TRUE(c.t.models.wait_for_calls(1, 20s));
  // The bot has looked at all of Alice's messages it will look at while her turn is held.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(c.answers("alice"), 0u);

  auto asked = Clock::now();
  c.send("bob", "b1", "bob asks");
  // How many of Alice's answers had been sent when Bob's message was taken in, and when Bob
  // got his answer.
  std::optional<std::size_t> alice_first;
  bool answered = false;
  auto redelivered = asked;
  for (auto until = asked + kHeld + 40s; Clock::now() < until && !answered;) {
    if (Clock::now() - redelivered > 300ms) {
      c.kind->redeliver();  // a platform that delivers again what the bot did not acknowledge
      redelivered = Clock::now();
    }
    std::size_t to_alice = c.answers("alice");
    answered = c.answers("bob") > 0;
    if (!alice_first &&
        (answered || c.sql_text("SELECT COUNT(*) FROM kesh_channel_pending WHERE text='bob asks'") != "0"))
      alice_first = to_alice;
    std::this_thread::sleep_for(10ms);
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  ASSERT_TRUE(answered) << "bob got no answer; " << c.kind->diagnose();
  ASSERT_TRUE(alice_first);
  std::printf("[ flood    ] %s: bob waited %lld ms; taken in after %zu of alice's answers\n",
              std::string(GetParam()).c_str(), static_cast<long long>(waited.count()), *alice_first);
  if (c.one_at_a_time()) {
    EXPECT_EQ(*alice_first, 0u) << "bob waited for alice's backlog";
    EXPECT_LT(waited, kHeld);
    EXPECT_EQ(c.answers("alice"), 0u);
  } else {
    // Only the messages ahead of Bob's that did not fit in the room are served first (and one
    // more may end while the poll that resumes is on its way), never her whole backlog.
    EXPECT_LE(*alice_first, kFlood - inbox::kQueueRoom + 1);
  }

  // Alice's backlog drains: every message taken in is answered once, Bob's too, and nothing
  // stays pending.
  std::size_t settled = 0;
  for (auto until = Clock::now() + 60s; Clock::now() < until && settled < 3;) {
    c.kind->redeliver();
    std::this_thread::sleep_for(300ms);
    bool done = c.pending() == "0" && c.answers("alice") == c.taken_in(ids);
    settled = done ? settled + 1 : 0;
  }
  std::printf("[ flood    ] %s: %zu of alice's %zu messages taken in, %zu answers to her\n",
              std::string(GetParam()).c_str(), c.taken_in(ids), kFlood, c.answers("alice"));
  EXPECT_EQ(c.pending(), "0");
  EXPECT_EQ(c.answers("alice"), c.taken_in(ids)) << c.kind->diagnose();
  EXPECT_EQ(c.answers("bob"), 1u);
  if (!c.one_at_a_time()) {
    EXPECT_EQ(c.answers("alice"), kFlood);
  }
  EXPECT_EQ(c.t.models.call_count(), c.answers("alice") + 1);
  EXPECT_EQ(c.t.h.sql("SELECT COUNT(*) FROM submissions WHERE state <> 'completed'"), "0\n");
  EXPECT_TRUE(c.t.models.problems().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Flood, ::testing::ValuesIn(tovira::testing::chat_kinds()),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace channel_test
