// A turn of a session whose model is a GitHub Copilot provider, answered by the fake Copilot
// command-line agent (tests/support/fake_copilot_cli.py): the provider is connected through
// the page's request, the turn's first round asks for a tool in one agent session, the turn
// loop runs them, and the second round imports the results (a failed one as failed) into a
// new session and answers.
#include <gtest/gtest.h>

#include <thread>

#include "agent_server/chat_model/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "tests/support/fake_copilot.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;

Json event(const char* type, Json data = Json::object()) { return Json{{"type", type}, {"data", std::move(data)}}; }

// The agent signed in already: connecting saves the provider at once. A session on it.
std::string copilot_session(Harness& t, const tovira::testing::FakeCopilot& agent) {
  auto runtime = t.runtime();
  (void)std::move(runtime).builder().with_copilot_cli(agent.program.string());
  Json begin = {{"phase", "begin"}, {"attempt", tovira::platform::crypto::uuid_v4_hyphenated()}};
  auto connected = t.runtime().sign_in().connect_copilot_provider(begin);
  if (!connected) {
    ADD_FAILURE() << connected.error();
    return "";
  }
  std::int64_t provider = (*connected)["provider"]["id"].get<std::int64_t>();
  std::string params = R"({"model":{"providerId":)" + std::to_string(provider) + R"(,"model":"gpt-4.1"}})";
  Json started = t.send(R"({"id":1,"method":"session/start","params":)" + params + "}");
  if (!started.contains("result")) {
    ADD_FAILURE() << started.dump();
    return "";
  }
  return started["result"]["sessionId"];
}

TEST(CopilotTurn, AProviderOfTheAgentAnswersATurnWithToolCalls) {
  Harness t;
  tovira::testing::FakeCopilot agent;
  Json tool_request = {{"toolCallId", "call_1"}, {"name", "get_goal"}, {"arguments", Json::object()}};
  // There is no such output to read: that tool fails.
  Json failing = {{"toolCallId", "call_2"}, {"name", "read_tool_output"}, {"arguments", {{"id", "out_missing"}}}};
  Json rounds =
      Json::array({{{"events",
                     {event("assistant.turn_start"),
                      event("assistant.message", {{"content", ""}, {"toolRequests", {tool_request, failing}}}),
                      event("assistant.usage", {{"inputTokens", 30}, {"outputTokens", 4}}),
                      event("session.error", {{"errorType", "max_tool_turns"}})}}},
                   {{"events",
                     {event("assistant.turn_start"), event("assistant.message_delta", {{"deltaContent", "No goal "}}),
                      event("assistant.message_delta", {{"deltaContent", "is set."}}),
                      event("assistant.message", {{"content", "No goal is set."}}),
                      event("assistant.usage", {{"inputTokens", 40}, {"outputTokens", 5}})}}}});
  agent.scenario({{"signedIn", true}, {"login", "octocat"}, {"models", {"gpt-4.1"}}, {"rounds", rounds}});

  std::string sid = copilot_session(t, agent);
  ASSERT_FALSE(sid.empty());
  Json reply = t.turn_start(sid, "r1", "is there a goal?");
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  ASSERT_TRUE(t.wait_for("turn/completed", 1)) << t.events().back().dump();

  Json completed = t.last("turn/completed");
  EXPECT_FALSE(completed["params"].contains("error")) << completed.dump();
  std::string text;
  for (const auto& e : t.events())
    if (e["method"] == "item/delta") text += e["params"].value("delta", e["params"].value("text", ""));
  EXPECT_EQ(text, "No goal is set.");
  EXPECT_EQ(t.h.sql("SELECT kind, input, output FROM usage_events WHERE kind='model' ORDER BY rowid"),
            "model|30|4\nmodel|40|5\n");

  // Two rounds, two agent processes, two sessions; the second imports the tool's result.
  auto methods = agent.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session.create"), 2);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session.delete"), 2);
  Json create = agent.params("session.create");
  bool offered = false;
  for (const auto& name : create["availableTools"]) offered = offered || name == "custom:get_goal";
  EXPECT_TRUE(offered) << create["availableTools"].dump();
  Json imported = agent.params("session.history.importConversation", 1)["events"];
  std::string results;
  for (const auto& e : imported)
    if (e["type"] == "tool.execution_complete")
      results += e["data"]["toolCallId"].get<std::string>() + (e["data"]["success"] == true ? ":ok " : ":failed ");
  EXPECT_EQ(results, "call_1:ok call_2:failed ") << imported.dump();
}

// Interrupting the turn while the agent answers ends the agent's session and process.
TEST(CopilotTurn, AnInterruptedTurnEndsTheAgentsSession) {
  Harness t;
  tovira::testing::FakeCopilot agent;
  Json rounds = Json::array({{{"events",
                               {event("assistant.turn_start"),
                                event("assistant.message_delta", {{"deltaContent", "Let"}}), Json{{"sleep", 30}}}}}});
  agent.scenario({{"signedIn", true}, {"login", "octocat"}, {"models", {"gpt-4.1"}}, {"rounds", rounds}});
  std::string sid = copilot_session(t, agent);
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(t.turn_start(sid, "r1", "go").contains("result"));
  ASSERT_TRUE(t.wait_for("item/delta", 1));
  t.send(R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 10));
  auto closed = [&] {
    auto m = agent.methods();
    return m.size() >= 2 && m[m.size() - 2] == "session.abort" && m.back() == "session.delete";
  };
  for (int i = 0; i < 500 && !closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(closed());
  std::string cwd;
  for (const auto& line : agent.log())
    if (line.contains("cwd")) cwd = line["cwd"];  // the turn's agent, the last one started
  for (int i = 0; i < 500 && std::filesystem::exists(cwd); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(cwd));
}

// An agent that dies mid-answer ends the turn with the connection-failure message, once:
// the failure is not retried.
TEST(CopilotTurn, AnAgentThatDiesEndsTheTurnWithItsMessage) {
  Harness t;
  tovira::testing::FakeCopilot agent;
  Json rounds = Json::array({{{"events",
                               {event("assistant.turn_start"),
                                event("assistant.message_delta", {{"deltaContent", "Par"}}), Json{{"die", true}}}}}});
  agent.scenario({{"signedIn", true}, {"login", "octocat"}, {"models", {"gpt-4.1"}}, {"rounds", rounds}});
  std::string sid = copilot_session(t, agent);
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(t.turn_start(sid, "r1", "go").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  Json completed = t.last("turn/completed");
  EXPECT_NE(completed.dump().find(tovira_app_server::chat_model::texts::kSdkFailed), std::string::npos)
      << completed.dump();
  auto methods = agent.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session.create"), 1);
}

}  // namespace
