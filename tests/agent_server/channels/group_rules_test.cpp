// The group rules, the same on every kind: alice and mallory write in a group; the group is
// listed as a group, its approval with the "bypass" policy is refused, and once approved for
// alice alone only alice's message is answered. Every kind runs the same cases against its
// platform's stand-in, through the supervisor the application runs. A WeChat account's chats
// are one person's each: there mallory writes a chat of her own, which nobody approved.
#include <gtest/gtest.h>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/texts.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/channel_kinds.hpp"

namespace channel_test {
namespace {

using runtime_test::chat_answer;
using tovira::testing::ChatKind;
using tovira::testing::ChatMessage;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;

struct Group : KindChannels {
  explicit Group(std::unique_ptr<ChatKind> k) : KindChannels(std::move(k)) {}

  tovira::platform::Result<Json> approve(const std::string& key, const std::string& policy, const std::string& sender) {
    return approve_chat(key, policy, {sender});
  }
  void send(const std::string& id, const std::string& sender, const std::string& text) {
    bool group = kind->groups();
    kind->send(ChatMessage{id, group ? "team" : sender, sender, text, group});
  }
};

class GroupRules : public ::testing::TestWithParam<std::string_view> {};

TEST_P(GroupRules, AGroupIsAnsweredOnlyForItsApprovedSendersAndNeverWithoutApprovals) {
  {
    Group g(tovira::testing::chat_kind(GetParam()));
    ASSERT_TRUE(eventually([&] { return g.kind->ready(); }));
    bool groups = g.kind->groups();
    std::string chat = g.kind->chat_key(groups ? "team" : "alice", groups);

    // Alice's first message records the chat, as a group where the platform has groups.
    g.send("1", "alice", "hello everyone");
    ASSERT_TRUE(eventually([&] { return g.listed(chat).has_value(); }));
    EXPECT_EQ((*g.listed(chat))["group"], groups);

    // A group never runs without approvals: the "bypass" approval is refused.
    auto bypass = g.approve(chat, "bypass", "alice");
    if (groups) {
      ASSERT_FALSE(bypass);
      EXPECT_EQ(bypass.error(), ch::texts::kGroupNoBypass);
      EXPECT_EQ((*g.listed(chat))["allowed"], false);
      ASSERT_TRUE(g.approve(chat, "never", "alice"));
      EXPECT_EQ((*g.listed(chat))["allowedSenders"], Json::array({g.kind->sender_id("alice")}));
    } else {
      ASSERT_TRUE(bypass) << bypass.error();
    }
    EXPECT_EQ((*g.listed(chat))["approvalPolicy"], groups ? "never" : "bypass");

    // Mallory writes first, then alice: only alice is answered.
    g.t.models.push(ScriptedReply::sse(chat_answer("for alice")));
    g.send("2", "mallory", "from mallory");
    g.send("3", "alice", "from alice");
    ASSERT_TRUE(eventually([&] { return !g.kind->received().empty(); }));
    std::this_thread::sleep_for(400ms);
    auto received = g.kind->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], std::make_pair(chat, std::string("for alice")));
    ASSERT_EQ(g.t.models.call_count(), 1u);
    std::string asked = Json(g.t.models.calls()[0].json()).dump();
    EXPECT_NE(asked.find("from alice"), std::string::npos);
    EXPECT_EQ(asked.find("from mallory"), std::string::npos);
    // Mallory's turn never ran: one turn, alice's, in the chat's session.
    EXPECT_EQ(g.t.h.sql("SELECT COUNT(*) FROM submissions"), "1\n");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, GroupRules, ::testing::ValuesIn(tovira::testing::chat_kinds()),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace channel_test
