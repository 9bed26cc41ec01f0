// Child sessions of sub-agents and follow-up tasks, run as turns through the runtime.
#include <gtest/gtest.h>

#include <thread>

#include "agent_server/turn/child.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

namespace turn = tovira_app_server::turn;
using runtime_test::chat_answer;
using runtime_test::Harness;
using runtime_test::Json;
namespace json = tovira::platform::json;

// Dereferences the parse result unchecked, so the text must be valid JSON.
Json J(const std::string& s) { return *json::parse(s); }

// Each test starts from a parent session that has already completed three turns, the history a
// child can inherit from.
class ChildTest : public ::testing::Test {
 protected:
  Harness t;
  std::string parent;
  void SetUp() override {
    parent = t.start_session();
    // The update has no WHERE because the parent is the only session so far. The fork keys are
    // planted so that a test can show a child's config does not carry them over.
    t.h.sql("UPDATE sessions SET workdir='/tmp/p', config=json_set(config,'$.forkSourceId','s_x','$.forkItemId','i')");
    for (const char* text : {"one", "two", "three"}) run(parent, text);
  }
  // Runs one whole turn against a scripted reply. The reply is queued before the turn starts, so
  // the model call finds it waiting.
  void run(const std::string& sid, const std::string& text) {
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("answer " + text)));
    // Counted before the start, so a completion that arrives quickly is still seen as the next
    // one.
    std::size_t done = t.count("turn/completed");
    ASSERT_TRUE(t.turn_start(sid, "r_" + text, text).contains("result"));
    ASSERT_TRUE(t.wait_for("turn/completed", done + 1));
    // Polls for about three seconds (300 times 10 ms) until the session is idle, and goes on
    // without failing if it is still busy.
    for (int i = 0; i < 300 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only prepares the child; the caller must launch the returned turn if it is to run. The effort
  // "high" is fixed here and shows up in the child's stored model config.
  std::expected<turn::Turn, turn::TurnError> spawn(const std::string& id, turn::HistoryChoice history,
                                                   std::optional<turn::SpawnModel> model = std::nullopt) {
    turn::SpawnRequest request{"review", "check the plan", model, std::string("high")};
    return turn::prepare_child(t.h.agent_home(), t.h.temp().path() / "tovira.db", t.runtime().turn_services(),
                               {id, parent, "/root/review"}, "/root", request, history);
  }
};

TEST_F(ChildTest, ChildSessionInheritsTheLastTurnsAndRuns) {
  auto child = spawn("s_child1", {turn::HistoryChoice::Kind::Last, 1});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->session_id, "s_child1");
  // The empty column between the agent path and "high" is the NULL type of the absent
  // forkSourceId.
  EXPECT_EQ(t.h.sql("SELECT title,workdir,json_extract(config,'$.parentId'),json_extract(config,'$.agentPath'),"
                    "json_type(config,'$.forkSourceId'),json_extract(config,'$.model.reasoningEffort') "
                    "FROM sessions WHERE id='s_child1'"),
            "↳ review|/tmp/p|" + parent + "|/root/review||high\n");
  // The submission is already stored as running here, before anything has been launched.
  EXPECT_EQ(t.h.sql("SELECT fingerprint,state,length(request_id) FROM submissions WHERE session_id='s_child1'"),
            "kesh-collaboration|running|32\n");
  // The inherited part starts at the parent's last visible user message; the first task follows.
  Json messages = J(t.h.sql("SELECT messages FROM sessions WHERE id='s_child1'"));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["Content"], "three");
  EXPECT_EQ(messages[1]["Content"], "answer three");
  EXPECT_TRUE(
      messages[2]["Content"].get<std::string>().starts_with("You are sub-agent /root/review. Your parent /root"));

  // Launched, the child's turn ends; a follow-up then runs in the same session.
  t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("child done")));
  std::size_t done = t.count("turn/completed");
  // The prepared turn is moved into the launch, so the child must not be read after this line.
  auto d = t.runtime().turns().launch(Json(1), std::move(*child), false, {});
  t.executor_.spawn(tovira_app_server::runtime::run_pending_turn(std::move(*d.pending), t.sink()));
  ASSERT_TRUE(t.wait_for("turn/completed", done + 1));
  for (int i = 0; i < 300 && !t.idle("s_child1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto followup = turn::prepare_agent_followup(t.h.agent_home(), std::nullopt, t.runtime().turn_services(), "s_child1",
                                               "one more thing");
  ASSERT_TRUE(followup) << followup.error().message();
  // The follow-up is stored as assigned by the agent; a second one is refused while it runs.
  EXPECT_EQ(t.h.sql("SELECT json_extract(body,'$.AgentAssigned') FROM transcript WHERE session_id='s_child1' "
                    "ORDER BY sequence DESC LIMIT 1"),
            "1\n");
  // The first follow-up was prepared but never launched, so preparing one is enough to occupy the
  // session.
  auto second = turn::prepare_agent_followup(t.h.agent_home(), std::nullopt, t.runtime().turn_services(), "s_child1",
                                             "and another");
  EXPECT_FALSE(second);
}

TEST_F(ChildTest, HistoryChoicesAndRefusals) {
  ASSERT_TRUE(spawn("s_none", {turn::HistoryChoice::Kind::None, 0}));
  EXPECT_EQ(J(t.h.sql("SELECT messages FROM sessions WHERE id='s_none'")).size(), 1u);  // the first task only
  // Asking for more turns than exist takes them all: three turns of two messages each, plus the
  // first task, make 7.
  ASSERT_TRUE(spawn("s_many", {turn::HistoryChoice::Kind::Last, 5}));
  EXPECT_EQ(J(t.h.sql("SELECT messages FROM sessions WHERE id='s_many'")).size(), 7u);
  auto refused = spawn("s_bad", {turn::HistoryChoice::Kind::All, 0}, turn::SpawnModel{99, "nope"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "子 Agent 必须使用已启用且支持工具的已配置模型");
  // A refused spawn must leave no session row behind.
  EXPECT_EQ(t.h.sql("SELECT count(*) FROM sessions WHERE id='s_bad'"), "0\n");
}

}  // namespace
