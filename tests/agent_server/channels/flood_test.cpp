// Chats that write faster than their turns end (anyone in an open group can) must not hold up
// the other chats of the same bot, however long their floods. Each flooding chat's first turn
// waits on a slow model while the chat sends its flood; then Bob writes once. However many
// chats flood, and however much, Bob's message is taken in and answered while the floods'
// first turns are still held, so his wait does not grow with their backlogs. Every flood
// message is answered exactly once: by its own turn's answer while its chat had room in the
// waiting room, else at once by the busy text; nothing is left pending.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent_server/channels/delivery/texts.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/channel_kinds.hpp"

namespace channel_test {
namespace {

using runtime_test::chat_answer;
using tovira::testing::ChatMessage;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the model holds each flooding chat's first answer: the floods are taken in and
// told, and Bob's wait is measured, inside it.
constexpr auto kHeld = 12000ms;
// The chats that flood, as many as a case asks for.
const std::vector<std::string> kFlooders = {"alice", "carol", "dave"};

std::string three_digits(std::size_t i) {
  std::string n = std::to_string(i);
  return std::string(3 - n.size(), '0') + n;
}
std::string flood_text(const std::string& who, std::size_t i) { return "flood " + who + " " + three_digits(i); }
std::string answer_to(const std::string& text) { return "answer to " + text; }

struct Flooded : KindChannels {
  using KindChannels::KindChannels;

  void send(const std::string& who, const std::string& id, const std::string& text) {
    kind->send(ChatMessage{id, who, who, text, false});
  }
  // What the chat of `who` shows, in the order it arrived.
  std::vector<std::string> shown(const std::string& who) {
    std::vector<std::string> out;
    for (const auto& [chat, text] : kind->received())
      if (chat == kind->chat_key(who, false)) out.push_back(text);
    return out;
  }
  // The answers of turns the floods have had.
  std::size_t turn_answers(const std::vector<std::string>& chats) {
    std::size_t n = 0;
    for (const auto& who : chats)
      for (const auto& text : shown(who)) n += text != busy;
    return n;
  }
  std::size_t answers(const std::vector<std::string>& chats) {
    std::size_t n = 0;
    for (const auto& who : chats) n += shown(who).size();
    return n;
  }

  const std::string busy = tovira_app_server::channels::delivery::texts::kBusy;
};

// (kind, flooding chats, messages each sends)
using FloodCase = std::tuple<std::string_view, std::size_t, std::size_t>;
class Flood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(Flood, AnotherChatIsNotHeldUpAndEachFloodMessageIsAnsweredOnce) {
  const auto [kind_name, floods, size] = GetParam();
  const std::vector<std::string> flooders(kFlooders.begin(), kFlooders.begin() + static_cast<std::ptrdiff_t>(floods));
  Flooded c(tovira::testing::chat_kind(kind_name));
  ASSERT_TRUE(eventually([&] { return c.kind->ready(); }));
  for (const auto& who : flooders) c.approved(who, "hello-" + who);
  c.approved("bob", "hello-bob");

  // Each flood message has its own answer, should it get a turn: the first one's is held, the
  // later ones' come soon; Bob's at once. A turn's request holds the texts of its chat's
  // earlier turns, never those of messages answered busy, so each takes its own reply.
  for (const auto& who : flooders) {
    for (std::size_t i = 0; i < size; ++i) {
      auto r = ScriptedReply::sse(chat_answer(answer_to(flood_text(who, i))));
      r.head_delay = i == 0 ? std::chrono::milliseconds(kHeld) : 50ms;
      r.when = flood_text(who, i);
      c.t.models.push(std::move(r));
    }
  }
  auto to_bob = ScriptedReply::sse(chat_answer("to bob"));
  to_bob.when = "bob asks";
  c.t.models.push(std::move(to_bob));

  for (const auto& who : flooders)
    for (std::size_t i = 0; i < size; ++i) c.send(who, who + "-" + three_digits(i), flood_text(who, i));
  ASSERT_TRUE(c.t.models.wait_for_calls(floods, 20s));
  // The bot has looked at the floods: what got no place in its waiting room is told so.
  const std::size_t room = tovira_app_server::channels::stream_inbox::kQueueRoom;
  auto all_told = [&] { return c.answers(flooders) + floods * (room + 1) >= floods * size; };
  auto flooded = Clock::now();
  ASSERT_TRUE(eventually(all_told, 30s)) << c.answers(flooders) << "; " << c.kind->diagnose();
  std::printf(
      "[ flood    ] %s: the floods' busy answers were out %lld ms after their first turns began\n",
      std::string(kind_name).c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - flooded).count()));
  ASSERT_EQ(c.turn_answers(flooders), 0u) << "a flooding chat's first message waited for another's backlog";

  auto asked = Clock::now();
  c.send("bob", "b1", "bob asks");
  // How many of the floods' turns had been answered when Bob's message was taken in, and
  // when Bob got his answer.
  std::optional<std::size_t> floods_first;
  std::size_t floods_before_answer = 0;
  bool answered = false;
  for (auto until = asked + kHeld + 40s; Clock::now() < until && !answered;) {
    std::size_t to_floods = c.turn_answers(flooders);
    answered = !c.shown("bob").empty();
    if (answered) floods_before_answer = to_floods;
    if (!floods_first &&
        (answered || c.sql_text("SELECT COUNT(*) FROM kesh_channel_pending WHERE text='bob asks'") != "0"))
      floods_first = to_floods;
    std::this_thread::sleep_for(10ms);
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  ASSERT_TRUE(answered) << "bob got no answer; " << c.kind->diagnose();
  ASSERT_TRUE(floods_first);
  std::printf("[ flood    ] %s, %zu flooding with %zu each: bob waited %lld ms; taken in after %zu of their turns\n",
              std::string(kind_name).c_str(), floods, size, static_cast<long long>(waited.count()), *floods_first);
  EXPECT_EQ(*floods_first, 0u) << "bob waited for the floods' backlogs";
  EXPECT_EQ(floods_before_answer, 0u) << "bob was answered after the floods";
  EXPECT_LT(waited, kHeld);

  // The backlogs drain: every flood message is answered once, by its turn or the busy text,
  // Bob's too, and nothing stays pending.
  auto drained = [&] { return c.answers(flooders) == floods * size && c.pending() == "0"; };
  std::size_t settled = 0;
  for (auto until = Clock::now() + 60s; Clock::now() < until && settled < 3;) {
    std::this_thread::sleep_for(300ms);
    settled = drained() ? settled + 1 : 0;
  }
  std::size_t turns = 0;
  for (const auto& who : flooders) {
    auto shown = c.shown(who);
    std::size_t told = 0;
    std::set<std::string> own;
    for (const auto& text : shown) {
      if (text == c.busy) {
        ++told;
      } else {
        EXPECT_TRUE(own.insert(text).second) << who << " answered twice: " << text;
      }
    }
    // Each turn a chat had answered its own message, in the order the chat sent them.
    std::optional<std::size_t> last;
    for (const auto& text : shown) {
      if (text == c.busy) continue;
      const std::string prefix = answer_to(flood_text(who, 0)).substr(0, answer_to(flood_text(who, 0)).size() - 3);
      ASSERT_TRUE(text.starts_with(prefix)) << text;
      std::size_t i = std::stoul(text.substr(prefix.size()));
      EXPECT_TRUE(!last || i > *last) << who << ": " << text << " after " << *last;
      last = i;
    }
    std::printf("[ flood    ] %s: %s's %zu messages: %zu answered by their turns, %zu told busy\n",
                std::string(kind_name).c_str(), who.c_str(), size, own.size(), told);
    EXPECT_EQ(shown.size(), size) << who << ": " << c.kind->diagnose();
    EXPECT_LE(own.size(), room + 1) << who;
    turns += own.size();
  }
  EXPECT_EQ(c.pending(), "0");
  EXPECT_EQ(c.shown("bob"), std::vector<std::string>{"to bob"});
  EXPECT_EQ(c.t.models.call_count(), turns + 1);
  EXPECT_EQ(c.t.h.sql("SELECT COUNT(*) FROM submissions WHERE state <> 'completed'"), "0\n");
  EXPECT_TRUE(c.t.models.problems().empty());
}

std::vector<FloodCase> flood_cases() {
  std::vector<FloodCase> out;
  const std::size_t room = tovira_app_server::channels::stream_inbox::kQueueRoom;
  for (std::string_view kind : tovira::testing::chat_kinds()) {
    for (std::size_t floods : {1, 2, 3}) out.emplace_back(kind, floods, room + 2);
    out.emplace_back(kind, 3, 200);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Flood, ::testing::ValuesIn(flood_cases()), [](const auto& info) {
  return std::string(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param)) + "flooding_" +
         std::to_string(std::get<2>(info.param)) + "each";
});

}  // namespace
}  // namespace channel_test
