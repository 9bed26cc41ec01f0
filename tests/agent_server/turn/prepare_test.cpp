/*
 * Checks how a session's stored config and the turn services together shape a prepared turn, and
 * which combinations are refused. Most tests start a session, change its config or messages with
 * SQL, and then admit a message, since admission reads the row afresh. A refusal is judged by its
 * text and by what it leaves in the database, a success by the fields of the Prepared turn.
 */
#include <gtest/gtest.h>

#include "tests/agent_server/turn/fixture.hpp"

namespace {

using namespace turn_test;
namespace turn = tovira_app_server::turn;

class Prepare : public ::testing::Test, protected TurnFixture {
 protected:
  // Returns an empty string when the message is admitted. The request id is the same on each call,
  // so a refusal that stored its submission would make the next call fail with the text for a
  // reused id.
  std::string admit_error(const std::string& sid, const std::string& extra) {
    auto r = admit(R"({"sessionId":")" + sid + R"(","requestId":"r","text":"hi")" + extra + "}", false);
    return r ? std::string() : r.error().message();
  }
};

const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

TEST_F(Prepare, RefusalsLeaveNothingStored) {
  std::string sid = start(R"(,"approvalPolicy":"never")");
  // Policy names are case-sensitive, so "Never" is refused where "never" is valid. It is put in
  // with SQL to test the check made at admission, not one at session start.
  h.sql("UPDATE sessions SET config=json_set(config,'$.approvalPolicy','Never')");
  EXPECT_EQ(admit_error(sid, ""), "无效的审批策略");
  // A valid policy is restored first, so the refusals that follow come from the models and
  // attachments.
  h.sql(
      "UPDATE sessions SET config=json_set(config,'$.approvalPolicy','on-write',"
      "'$.model.capabilities',json('{\"vision\":\"unsupported\"}'))");
  EXPECT_EQ(admit_error(sid, R"(,"images":[")" + kPng + R"("])"), "当前对话模型不能接收图片，请配置独立看图模型");
  // Only the presence of an error is checked, because the model still can't take images and either
  // cause may be reported.
  EXPECT_EQ(admit_error(sid, R"(,"images":["not base64!"])").empty(), false);
  EXPECT_EQ(admit_error(sid, R"(,"audioPaths":["0123456789abcdef0123456789abcdef.wav"])"), "未配置听写模型");
  h.sql("UPDATE sessions SET config=json_set(config,'$.model',json('{\"model\":\"m\",\"providerId\":5}'))");
  // A provider reference without a providers store is refused with the resolver's text.
  EXPECT_FALSE(admit_error(sid, "").empty());
  // After all the refusals there is no submission, no counted turn and no stored message.
  EXPECT_EQ(h.sql("SELECT count(*) FROM submissions; SELECT turn_count, messages FROM sessions"), "0\n0|[]\n");
}

TEST_F(Prepare, SwitchesFollowPolicyAndServices) {
  std::string never = start(R"(,"approvalPolicy":"never")");
  auto services = this->services();
  services.user_input = true;
  // The lambda holds services by reference, so changes made between calls are seen. It sends no
  // request id, and each call gets a generated one.
  auto conn_admit = [&](const std::string& sid) {
    return tovira_app_server::turn::admit_input(h.agent_home(), h.runtime().database(), services,
                                                J(R"({"sessionId":")" + sid + R"(","text":"hi"})"), false);
  };
  auto r = conn_admit(never);
  ASSERT_TRUE(r) << r.error().message();
  auto& t = std::get<turn::Prepared>(*r).turn;
  // A policy of never turns ask_user off although the services offer user input. The second
  // session has the same services without that policy, and there it is on.
  EXPECT_FALSE(t.ask_user);
  EXPECT_EQ(t.policy, tovira_app_server::approval::Policy::Never);
  // This is a separate session, so the turn still marked running in the first one doesn't block
  // it.
  std::string normal = start(R"(,"codeMode":true,"disableSandbox":true)");
  auto r2 = conn_admit(normal);
  ASSERT_TRUE(r2);
  auto& t2 = std::get<turn::Prepared>(*r2).turn;
  EXPECT_TRUE(t2.ask_user);
  EXPECT_TRUE(t2.code_mode);
  EXPECT_FALSE(t2.sandbox);
  EXPECT_FALSE(t2.configuration_cards);  // no schedule store
  // With these preferences set, code_mode comes out false although the session was started with
  // codeMode true, so the preferences win over the session's config.
  services.chat_preferences = tovira_app_server::runtime::DesktopChatPreferences{false, true};
  h.sql("UPDATE submissions SET state='completed'");
  auto r3 = tovira_app_server::turn::admit_input(
      h.agent_home(), h.runtime().database(), services,
      J(R"({"sessionId":")" + normal + R"(","requestId":"x","text":"again"})"), false);
  ASSERT_TRUE(r3);
  EXPECT_FALSE(std::get<turn::Prepared>(*r3).turn.code_mode);
}

TEST_F(Prepare, ContextWindowFromProfileThenCapabilities) {
  std::string sid = start();
  // A contextWindow of 0 counts as not set, so the value is taken from the model's capabilities:
  // 128000.
  h.sql(
      "UPDATE sessions SET config=json_set(config,'$.model.contextWindow',0,"
      "'$.model.capabilities',json('{\"contextWindow\":128000}'))");
  auto r = admit(R"({"sessionId":")" + sid + R"(","text":"hi"})", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<turn::Prepared>(*r).turn.checkpoint.context_window, 128000);
}

TEST_F(Prepare, ReviewRequestsAreTheLastThreeVisibleOnes) {
  std::string sid = start();
  // The message without an id, the hidden one and the one marked AgentAssigned are skipped, which
  // leaves one, two, four and five. The fifth entry contributes its Shown text "four" and not its
  // content "c". The last three of these are kept and the new message is added after them, giving
  // two, four, five, now.
  h.sql(
      "UPDATE sessions SET messages='["
      "{\"ID\":\"1\",\"Role\":\"user\",\"Content\":\"one\"},"
      "{\"ID\":\"2\",\"Role\":\"user\",\"Content\":\"two\"},"
      "{\"ID\":\"\",\"Role\":\"user\",\"Content\":\"no id\"},"
      "{\"ID\":\"3\",\"Role\":\"user\",\"Content\":\"hidden\",\"Shown\":{\"Hidden\":true}},"
      "{\"ID\":\"4\",\"Role\":\"user\",\"Content\":\"three\",\"AgentAssigned\":true},"
      "{\"ID\":\"5\",\"Role\":\"user\",\"Content\":\"c\",\"Shown\":{\"Text\":\"four\"}},"
      "{\"ID\":\"6\",\"Role\":\"user\",\"Content\":\"five\"}]'");
  auto services = this->services();
  services.desktop = true;
  auto r = tovira_app_server::turn::admit_input(h.agent_home(), h.runtime().database(), services,
                                                J(R"({"sessionId":")" + sid + R"(","text":"now"})"), false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<turn::Prepared>(*r).turn.review_requests,
            (std::vector<std::string>{"two", "four", "five", "now"}));
}

}  // namespace
