// Chats that write faster than their turns end (anyone in an open group can) must not hold up
// the other chats of the same bot. Each flooding chat's first turn waits on a slow model while
// it sends more messages than the bot's waiting room holds; then Bob writes once. However many
// chats flood (one, two, three), Bob's message is taken in and answered while the floods' first
// turns are still held, so his wait does not grow with their backlogs. A kind whose platform
// hands messages over one at a time (each acknowledged or refused on its own) keeps room for a
// chat that has nothing waiting; a kind that keeps its place in the platform's stream (an
// update offset, a relay cursor) stores every message ahead of Bob's and serves the chats in
// turn. On every kind each message the bot took in is answered once; what it refused was never
// acknowledged, and a platform that delivers again hands it over later.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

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

// How long the model holds each flooding chat's first answer: Bob's wait is measured inside it.
constexpr auto kHeld = 4000ms;
// Each flooding chat's messages: more than the waiting room, with its first one being served.
constexpr std::size_t kFlood = inbox::kQueueRoom + 2;
// The chats that flood, as many as a case asks for.
const std::vector<std::string> kFlooders = {"alice", "carol", "dave"};

struct Flooded : KindChannels {
  using KindChannels::KindChannels;

  void send(const std::string& who, const std::string& id, const std::string& text) {
    kind->send(ChatMessage{id, who, who, text, false});
  }
  std::size_t answers(const std::string& who) {
    std::size_t n = 0;
    for (const auto& [chat, text] : kind->received()) n += chat == kind->chat_key(who, false);
    return n;
  }
  std::size_t answers(const std::vector<std::string>& chats) {
    std::size_t n = 0;
    for (const auto& who : chats) n += answers(who);
    return n;
  }
  // Whether a kind's platform hands each message over on its own (the bot keeps a receipt of
  // each), rather than in the order of a stream the bot keeps its place in.
  bool one_at_a_time() { return kind->receipt_id("x").has_value(); }
  // A flooding chat's messages the bot has taken in so far: all that reached it on a stream
  // kind (it takes nothing out of order), those with a receipt on the others.
  std::size_t taken_in(const std::vector<std::string>& ids) {
    if (!one_at_a_time()) return ids.size();
    std::size_t n = 0;
    for (const auto& id : ids) n += has_receipt(*kind, id);
    return n;
  }
};

std::string two_digits(std::size_t i) { return (i < 10 ? "0" : "") + std::to_string(i); }

using FloodCase = std::tuple<std::string_view, std::size_t>;
class Flood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(Flood, AnotherChatIsNotHeldUpByTheFloodsBacklogs) {
  const auto [kind_name, floods] = GetParam();
  const std::vector<std::string> flooders(kFlooders.begin(), kFlooders.begin() + static_cast<std::ptrdiff_t>(floods));
  Flooded c(tovira::testing::chat_kind(kind_name));
  ASSERT_TRUE(eventually([&] { return c.kind->ready(); }));
  for (const auto& who : flooders) c.approved(who, "hello-" + who);
  c.approved("bob", "hello-bob");

  // Each flooding chat's first turn is held; each later one answers soon, and Bob's at once.
  for (const auto& who : flooders) {
    auto held = ScriptedReply::sse(chat_answer("to " + who + ", at last"));
    held.head_delay = kHeld;
    held.when = "flood " + who + " 00";
    held.unless = "flood " + who + " 01";
    c.t.models.push(std::move(held));
  }
  auto to_bob = ScriptedReply::sse(chat_answer("to bob"));
  to_bob.when = "bob asks";
  c.t.models.push(std::move(to_bob));
  for (std::size_t i = 0; i < (kFlood - 1) * floods; ++i) {
    auto r = ScriptedReply::sse(chat_answer("to a flood"));
    r.head_delay = 100ms;
    r.when = "flood ";
    c.t.models.push(std::move(r));
  }

  std::map<std::string, std::vector<std::string>> ids;
  for (const auto& who : flooders) {
    for (std::size_t i = 0; i < kFlood; ++i) {
      ids[who].push_back(who + "-" + two_digits(i));
      c.send(who, ids[who].back(), "flood " + who + " " + two_digits(i));
    }
  }
  ASSERT_TRUE(c.t.models.wait_for_calls(floods, 20s));
  // The bot has looked at all the floods' messages it will look at while their turns are held.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(c.answers(flooders), 0u) << "a flooding chat's first message waited for another's backlog";

  auto asked = Clock::now();
  c.send("bob", "b1", "bob asks");
  // How many of the floods' answers had been sent when Bob's message was taken in, and when
  // Bob got his answer.
  std::optional<std::size_t> floods_first;
  std::size_t floods_before_answer = 0;
  bool answered = false;
  auto redelivered = asked;
  for (auto until = asked + kHeld + 40s; Clock::now() < until && !answered;) {
    if (Clock::now() - redelivered > 300ms) {
      c.kind->redeliver();  // a platform that delivers again what the bot did not acknowledge
      redelivered = Clock::now();
    }
    std::size_t to_floods = c.answers(flooders);
    answered = c.answers("bob") > 0;
    if (answered) floods_before_answer = to_floods;
    if (!floods_first &&
        (answered || c.sql_text("SELECT COUNT(*) FROM kesh_channel_pending WHERE text='bob asks'") != "0"))
      floods_first = to_floods;
    std::this_thread::sleep_for(10ms);
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  ASSERT_TRUE(answered) << "bob got no answer; " << c.kind->diagnose();
  ASSERT_TRUE(floods_first);
  std::printf("[ flood    ] %s, %zu flooding: bob waited %lld ms; taken in after %zu of their answers\n",
              std::string(kind_name).c_str(), floods, static_cast<long long>(waited.count()), *floods_first);
  EXPECT_EQ(*floods_first, 0u) << "bob waited for the floods' backlogs";
  EXPECT_EQ(floods_before_answer, 0u) << "bob was answered after the floods";
  EXPECT_LT(waited, kHeld);

  // The backlogs drain: every message taken in is answered once, Bob's too, and nothing stays
  // pending.
  auto drained = [&] {
    for (const auto& who : flooders)
      if (c.answers(who) != c.taken_in(ids[who])) return false;
    return c.pending() == "0";
  };
  std::size_t settled = 0;
  for (auto until = Clock::now() + 60s; Clock::now() < until && settled < 3;) {
    c.kind->redeliver();
    std::this_thread::sleep_for(300ms);
    settled = drained() ? settled + 1 : 0;
  }
  std::size_t answered_floods = 0;
  for (const auto& who : flooders) {
    std::printf("[ flood    ] %s: %zu of %s's %zu messages taken in, %zu answers to them\n",
                std::string(kind_name).c_str(), c.taken_in(ids[who]), who.c_str(), kFlood, c.answers(who));
    EXPECT_EQ(c.answers(who), c.taken_in(ids[who])) << who << ": " << c.kind->diagnose();
    if (!c.one_at_a_time()) {
      EXPECT_EQ(c.answers(who), kFlood) << who;
    }
    answered_floods += c.answers(who);
  }
  EXPECT_EQ(c.pending(), "0");
  EXPECT_EQ(c.answers("bob"), 1u);
  EXPECT_EQ(c.t.models.call_count(), answered_floods + 1);
  EXPECT_EQ(c.t.h.sql("SELECT COUNT(*) FROM submissions WHERE state <> 'completed'"), "0\n");
  EXPECT_TRUE(c.t.models.problems().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Flood,
                         ::testing::Combine(::testing::ValuesIn(tovira::testing::chat_kinds()),
                                            ::testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{3})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param)) +
                                  "flooding";
                         });

}  // namespace
}  // namespace channel_test
