// A session's goal through real turns: the page sets it, the turn puts its prompt in front
// of the model, every model request is charged, a spent budget stops the turn with the
// goal's own text, and an interrupted turn pauses the goal without touching its evidence.
#include <gtest/gtest.h>

#include <thread>

#include "agent_server/common/texts.hpp"
#include "agent_server/goal/texts.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Harness;
using runtime_test::Json;
using tovira::testing::ScriptedReply;
namespace json = tovira::platform::json;
namespace gtexts = tovira_app_server::goal::texts;

// Builds a streamed chat completion that makes one tool call. The call arrives whole in a single
// delta, then comes a chunk with the finish reason, then one with empty choices and the usage,
// then the end marker. The usage is what the goal gets charged: prompt 1100 and completion 100
// report a total of 1200.
std::string tool_call(const std::string& id, const std::string& name, const Json& arguments, int prompt,
                      int completion) {
  // The arguments are dumped to text first because the chat-completions format carries them as a
  // JSON string, not as a nested object.
  Json call = {{"index", 0},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", json::dump(arguments)}}}};
  Json first = {{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}})}};
  std::string out = "data: " + json::dump(first) + "\n\n";
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\n";
  out += "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) +
         ",\"completion_tokens\":" + std::to_string(completion) +
         ",\"total_tokens\":" + std::to_string(prompt + completion) + "}}\n\n";
  return out + "data: [DONE]\n\n";
}

// Searches the serialized body, so the text has to match its JSON form. A name passed with its
// quotes, such as "\"get_goal\"", matches only a complete string value and not a word inside a
// longer description.
bool mentions(const Json& body, std::string_view text) { return json::dump(body).find(text) != std::string::npos; }

// Returns the whole response frame, so a caller can look at either the result or the error.
Json set_goal(Harness& t, const std::string& sid, Json goal) {
  Json params = {{"sessionId", sid}, {"goal", std::move(goal)}};
  return t.send(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "goal/set"}, {"params", params}}));
}

Json update_goal(Harness& t, const std::string& sid, Json update) {
  Json params = {{"sessionId", sid}, {"update", std::move(update)}};
  return t.send(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "goal/update"}, {"params", params}}));
}

// Reads the goal from the database and not through a request, so the tests check what was really
// persisted. Text that does not parse gives a null value, and the comparisons on its members then
// fail.
Json stored_goal(Harness& t, const std::string& sid) {
  auto text = t.h.sql("SELECT body FROM work_state WHERE kind='goal' AND session_id='" + sid + "'");
  auto parsed = json::parse(text);
  return parsed ? *parsed : Json();
}

// Keeps the last matching event, so after several turns this is the newest one. It stays null when
// no turn has completed.
Json closing(Harness& t) {
  Json out;
  for (const auto& e : t.events())
    if (e["method"] == "turn/completed") out = e;
  return out;
}

// Polls for up to 300 x 10 ms, about 3 seconds. The tests call it after the completion event and
// before reading the stored goal, since a session may still be finishing its work when that event
// arrives. Running out of time is not reported here; the checks that follow show it.
void wait_idle(Harness& t, const std::string& sid) {
  for (int i = 0; i < 300 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(GoalTurns, ATokenBudgetIsChargedAndStopsTheTurnWhenSpent) {
  Harness t;
  std::string sid = t.start_session();
  Json set = set_goal(t, sid,
                      {{"objective", "Write the report"},
                       {"acceptance", "The report exists"},
                       {"steps", Json::array({{{"text", "Draft"}, {"status", "in_progress"}}})},
                       {"tokenBudget", 2000}});
  ASSERT_TRUE(set.contains("result")) << set.dump();
  EXPECT_EQ(set["result"]["status"], "active");
  // A newly set goal starts at revision 1; the later revision checks count from here.
  EXPECT_EQ(set["result"]["revision"], 1);

  // 1,200 tokens, a tool call, then 1,100 more: the second charge spends the budget.
  t.models.push(ScriptedReply::sse(tool_call("call_1", "get_goal", Json::object(), 1100, 100)));
  // After the first reply 1,200 of 2,000 tokens are used, so this second request is still allowed.
  // Its 1,100 take the sum past the budget.
  t.models.push(ScriptedReply::sse(chat_answer("Still drafting", 1000, 100)));
  ASSERT_TRUE(t.turn_start(sid, "r1", "go on").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  wait_idle(t, sid);

  auto calls = t.models.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(mentions(calls[0].json(), gtexts::kPromptHeader)) << calls[0].json().dump();
  EXPECT_TRUE(mentions(calls[0].json(), "Write the report"));
  // The tool definitions offer the goal tools.
  EXPECT_TRUE(mentions(calls[0].json()["tools"], "\"get_goal\""));
  EXPECT_TRUE(mentions(calls[0].json()["tools"], "\"update_goal\""));

  Json goal = stored_goal(t, sid);
  EXPECT_EQ(goal["status"], "budget_exhausted") << goal.dump();
  // 1,200 + 1,100 = 2,300: the charge that crosses the limit is recorded in full and not cut off
  // at 2,000.
  EXPECT_EQ(goal["tokensUsed"], 2300);
  // Neither charging tokens nor exhausting the budget advances the revision, unlike the update and
  // the pause in the next test.
  EXPECT_EQ(goal["revision"], 1);
  // The second reply was a complete answer, yet the turn still closes with the budget text as its
  // error.
  EXPECT_EQ(closing(t)["params"]["error"], tovira_app_server::common::texts::kGoalBudgetSpent) << closing(t).dump();
  bool announced = false;
  for (const auto& e : t.events())
    if (e["method"] == "session/workUpdated" && e["params"]["goal"]["status"] == "budget_exhausted") announced = true;
  EXPECT_TRUE(announced);

  // The page's view of the session carries the goal.
  auto work = t.send(R"({"id":5,"method":"session/work","params":{"sessionId":")" + sid + R"("}})");
  EXPECT_EQ(work["result"]["goal"]["status"], "budget_exhausted") << work.dump();
  // Resuming a spent goal needs a larger budget.
  Json refused = update_goal(t, sid, {{"status", "active"}});
  // The 2,300 tokens already used exceed the old budget of 2,000, so changing the status alone is
  // refused.
  EXPECT_EQ(refused["error"]["message"], gtexts::kBudgetSpent) << refused.dump();
  // Raising the budget in the same update makes it pass: 5,000 is above the 2,300 used.
  Json resumed = update_goal(t, sid, {{"status", "active"}, {"tokenBudget", 5000}});
  EXPECT_EQ(resumed["result"]["status"], "active") << resumed.dump();
  EXPECT_TRUE(t.models.problems().empty());
}

TEST(GoalTurns, AnInterruptedTurnPausesTheGoalAndKeepsItsEvidence) {
  Harness t;
  std::string sid = t.start_session();
  ASSERT_TRUE(set_goal(t, sid, {{"objective", "Fix the build"}, {"acceptance", "It links"}}).contains("result"));
  // The evidence update moves the goal from revision 1 to 2, which the final revision check builds
  // on.
  Json noted = update_goal(t, sid, {{"evidence", "linker error isolated to libfoo"}});
  ASSERT_EQ(noted["result"]["revision"], 2) << noted.dump();

  ScriptedReply stall = ScriptedReply::sse(chat_answer("never finished"));
  // The reply stalls partway, so the turn is still waiting for the model when the interrupt comes.
  stall.stall_after = 20;
  t.models.push(stall);
  ASSERT_TRUE(t.turn_start(sid, "r1", "continue").contains("result"));
  // The interrupt is sent only once the model request has arrived. Sent earlier, it could hit the
  // turn before it had reached the model.
  ASSERT_TRUE(t.models.wait_for_calls(1, std::chrono::seconds(10)));
  t.send(R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  // The turn's usage may announce the goal before the pause does: wait for the paused one.
  bool announced = false;
  // Allows up to 200 x 50 ms, 10 seconds, and scans all events again on each pass because the
  // paused announcement may follow the completion event.
  for (int i = 0; i < 200 && !announced; ++i) {
    for (const auto& e : t.events())
      if (e.value("method", "") == "session/workUpdated" && e["params"]["goal"]["status"] == "paused") announced = true;
    if (!announced) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(announced);
  wait_idle(t, sid);

  Json goal = stored_goal(t, sid);
  EXPECT_EQ(goal["status"], "paused") << goal.dump();
  EXPECT_EQ(goal["evidence"], "linker error isolated to libfoo");
  EXPECT_EQ(goal["pauseReason"], tovira_app_server::common::texts::kInterrupted);
  // Setting the goal gave 1, the evidence 2 and the pause 3, so the interruption wrote the goal
  // exactly once more.
  EXPECT_EQ(goal["revision"], 3);
}

TEST(GoalTurns, ATimeBudgetStopsARunningTurnAtItsDeadline) {
  Harness t;
  std::string sid = t.start_session();
  ASSERT_TRUE(
      set_goal(t, sid, {{"objective", "Wait"}, {"acceptance", "Done"}, {"timeBudgetMs", 300}}).contains("result"));
  ScriptedReply stall = ScriptedReply::sse(chat_answer("never finished"));
  // The model never finishes its answer, so only the goal's 300 ms deadline is left to end the
  // turn.
  stall.stall_after = 20;
  t.models.push(stall);
  // The clock starts before the turn is requested, so the measured time includes starting it.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.turn_start(sid, "r1", "continue").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 10));
  // Five seconds leaves room for a slow machine and still shows that the turn did not sit waiting
  // on the stalled reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  wait_idle(t, sid);
  EXPECT_EQ(closing(t)["params"]["error"], tovira_app_server::common::texts::kGoalBudgetSpent) << closing(t).dump();
  Json goal = stored_goal(t, sid);
  EXPECT_EQ(goal["status"], "budget_exhausted") << goal.dump();
  // The lower bound is the budget itself: the turn is stopped at or after the deadline, so the
  // recorded time may exceed 300 ms.
  EXPECT_GE(goal["elapsedMs"].get<int64_t>(), 300);
}

// Starts a session under a chosen approval policy, with the scripted server as its model. A
// refused start has no session id string to read, so the conversion throws and the test fails at
// once.
std::string start_session(Harness& t, const std::string& policy) {
  Json params = {
      {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
      {"approvalPolicy", policy}};
  auto v = json::parse(t.runtime()
                           .requests()
                           .dispatch(tovira_app_server::rpc::decode(
                               json::dump(Json{{"id", 1}, {"method", "session/start"}, {"params", params}})))
                           .response->dump());
  return (*v)["result"]["sessionId"].get<std::string>();
}

// The model creates the goal itself (no question under "bypass"), then keeps stopping
// without progress: the turn follows up with the goal and blocks it at the third stop.
TEST(GoalTurns, TheModelCreatesAGoalAndATurnWithoutProgressBlocksIt) {
  Harness t;
  std::string sid = start_session(t, "bypass");
  t.models.push(ScriptedReply::sse(
      tool_call("call_1", "create_goal", {{"objective", "Tidy the notes"}, {"acceptance", "One file"}}, 10, 2)));
  // Three plain answers, none of which calls a goal tool: these are the three stops without
  // progress.
  for (int i = 0; i < 3; ++i) t.models.push(ScriptedReply::sse(chat_answer("thinking", 10, 2)));
  ASSERT_TRUE(t.turn_start(sid, "r1", "please set a goal").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  wait_idle(t, sid);
  // One request led to the goal's creation and three to the stops; after the third stop no further
  // request is made.
  EXPECT_EQ(t.models.call_count(), 4u);
  Json goal = stored_goal(t, sid);
  EXPECT_EQ(goal["objective"], "Tidy the notes");
  EXPECT_EQ(goal["status"], "blocked") << goal.dump();
  EXPECT_EQ(goal["evidence"], gtexts::kCheckpoint);
  // Creation gave revision 1 and blocking gave 2; the follow-up rounds in between did not change
  // it.
  EXPECT_EQ(goal["revision"], 2);
  // The follow-up rounds carry the goal again.
  EXPECT_TRUE(mentions(t.models.calls()[2].json(), gtexts::kPromptActive));
  // A blocked goal ends the turn normally, whereas a spent budget closes it with an error.
  EXPECT_FALSE(closing(t)["params"].contains("error")) << closing(t).dump();
  EXPECT_TRUE(t.models.problems().empty());
}

TEST(GoalTurns, AnUnattendedSessionOffersOnlyTheGoalRead) {
  Harness t;
  std::string sid = start_session(t, "never");
  t.models.push(ScriptedReply::sse(chat_answer("ok")));
  ASSERT_TRUE(t.turn_start(sid, "r1", "hi").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  // The names are searched only in the tools of the first request, so goal wording elsewhere in
  // the body cannot affect the result.
  Json tools = t.models.calls().at(0).json()["tools"];
  EXPECT_TRUE(mentions(tools, "\"get_goal\""));
  EXPECT_FALSE(mentions(tools, "\"create_goal\""));
  EXPECT_FALSE(mentions(tools, "\"update_goal\""));
}

}  // namespace
