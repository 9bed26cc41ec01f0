// Copilot inference against the fake Copilot command-line agent
// (tests/support/fake_copilot_cli.py), started as a real child process for every request:
// the conversion of a body, the session's requests in order, the answer read from its
// events, and every way an answer fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "agent_server/chat_model/copilot.hpp"
#include "agent_server/chat_model/copilot_convert.hpp"
#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "platform/async/runtime.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"
#include "tests/support/fake_copilot.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace copilot = cm::copilot;
namespace texts = cm::texts;
namespace async = tovira::platform::async;
using chat_model_test::Collected;
using chat_model_test::D;
using chat_model_test::J;
using chat_model_test::Json;
using tovira::testing::FakeCopilot;
using namespace std::chrono_literals;

// ---- conversions ----

TEST(CopilotHistory, RefusesWhatASessionCannotTake) {
  struct Case {
    const char* messages;
    const char* error;
  };
  // The rows go from a wrong list to wrong roles, content parts, images and tool arguments. An
  // image is accepted only in a user message, and only as a base64 data URL whose type is spelled
  // in lower case: "data:IMAGE/PNG" fails although the format itself is supported. Arguments given
  // as an empty string are refused, while a call with no arguments field at all is converted to an
  // empty object in the next test.
  const Case cases[] = {
      {R"(null)", texts::kCopilotHistory},
      {R"({"role":"user"})", texts::kCopilotHistory},
      {R"([{"role":"robot","content":"x"}])", texts::kCopilotRole},
      {R"([{"content":"x"}])", texts::kCopilotRole},
      {R"([{"role":"user","content":[{"text":"x"}]}])", texts::kCopilotContent},
      {R"([{"role":"user","content":[{"type":"audio"}]}])", texts::kCopilotContent},
      {R"([{"role":"assistant","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}])",
       texts::kCopilotContent},
      {R"([{"role":"tool","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}])",
       texts::kCopilotContent},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:IMAGE/PNG;base64,AA"}}]}])",
       texts::kCopilotImage},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/svg+xml;base64,AA"}}]}])",
       texts::kCopilotImage},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x.test/a.png"}}]}])",
       texts::kCopilotImage},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png,AA"}}]}])",
       texts::kCopilotImage},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{}}]}])", texts::kCopilotImage},
      {R"([{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":""}}]}])",
       texts::kCopilotArguments},
      {R"([{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{nope"}}]}])",
       texts::kCopilotArguments},
  };
  for (const auto& c : cases) {
    // A refusal covers the whole conversation; no partly converted history comes back.
    auto converted = copilot::history(J(c.messages));
    ASSERT_FALSE(converted) << c.messages;
    EXPECT_EQ(converted.error().message(), c.error) << c.messages;
  }
}

TEST(CopilotHistory, TurnsAConversationIntoSystemTextAndEvents) {
  auto converted = copilot::history(J(R"([
    {"role":"system","content":"one"},
    {"role":"user","content":[{"type":"text","text":"look "},{"type":"text","text":"here"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR=="}}]},
    {"role":"developer","content":"two"},
    {"role":"assistant","content":"calling","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"list","arguments":"{\"dir\": \"/\"}"}},
      {"id":"c2","function":{"name":"read"}}]},
    {"role":"tool","tool_call_id":"c1","content":"a b"},
    {"role":"tool","content":"orphan"}])"));
  ASSERT_TRUE(converted) << converted.error().message();
  // System and developer texts are taken out of the event list and joined with a blank line, in
  // their order, even when other messages stand between them.
  EXPECT_EQ(converted->system, "one\n\ntwo");
  const auto& e = converted->events;
  // One user event, one assistant event, one start event for each of its two calls, and two tool
  // results: 1 + 1 + 2 + 2 = 6.
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(D(e[0]), R"({"type":"user.message","data":{"content":"look here","attachments":[)"
                     R"({"type":"blob","mimeType":"image/png","data":"iVBOR==","displayName":"image"}]}})");
  EXPECT_EQ(e[1]["type"], "assistant.message");
  // The id is generated, so only its length can be checked, and the event is compared field by
  // field instead of as a whole.
  EXPECT_EQ(e[1]["data"]["messageId"].get<std::string>().size(), 36u);
  EXPECT_EQ(e[1]["data"]["content"], "calling");
  // The arguments arrive as a JSON string and leave as an object; the call without arguments gets
  // {}.
  EXPECT_EQ(D(e[1]["data"]["toolRequests"]), R"([{"toolCallId":"c1","name":"list","arguments":{"dir":"/"}},)"
                                             R"({"toolCallId":"c2","name":"read","arguments":{}}])");
  EXPECT_EQ(D(e[2]), R"({"type":"tool.execution_start","data":{"toolCallId":"c1","toolName":"list",)"
                     R"("arguments":{"dir":"/"}}})");
  EXPECT_EQ(e[3]["data"]["toolCallId"], "c2");
  EXPECT_EQ(D(e[4]), R"({"type":"tool.execution_complete","data":{"toolCallId":"c1","success":true,)"
                     R"("result":{"content":"a b"}}})");
  // A result that names no call is still imported, with a null id, and does not make the
  // conversion fail.
  EXPECT_TRUE(e[5]["data"]["toolCallId"].is_null());

  // A failed tool's result is imported as failed.
  auto failed = copilot::history(J(R"([{"role":"tool","tool_call_id":"c1","content":"boom"},
    {"role":"tool","tool_call_id":"c2","content":"fine"}])"),
                                 {"c1"});
  ASSERT_TRUE(failed);
  // The second parameter lists the ids of failed calls; c2 is not in it and so counts as a
  // success. The result text plays no part in this.
  EXPECT_EQ(failed->events[0]["data"]["success"], false);
  EXPECT_EQ(failed->events[1]["data"]["success"], true);

  auto again = copilot::history(J(R"([{"role":"assistant","content":"x"}])"));
  auto other = copilot::history(J(R"([{"role":"assistant","content":"x"}])"));
  // Identical input gives a new id on each conversion, so ids cannot be used to compare two
  // histories.
  EXPECT_NE(again->events[0]["data"]["messageId"], other->events[0]["data"]["messageId"]);
  // An empty list is a valid history, unlike the null refused above.
  auto empty = copilot::history(J("[]"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->system, "");
  EXPECT_TRUE(empty->events.empty());
}

TEST(CopilotTools, RecordsFromDefinitions) {
  auto records = copilot::copilot_tools(
      J(R"([{"type":"function","function":{"name":"list","description":"d","parameters":{"type":"object"}}}])"));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  // The description and parameters pass through unchanged, while the outer "function" wrapper is
  // dropped and two settings of the session's own are added.
  EXPECT_EQ(D((*records)[0]), R"({"name":"list","description":"d","parameters":{"type":"object"},)"
                              R"("defer":"never","overridesBuiltInTool":true})");
  // Something other than a list means no tools and is not an error; a malformed entry inside a
  // list is one.
  EXPECT_TRUE(copilot::copilot_tools(J(R"({"not":"a list"})"))->empty());
  // In turn: no description, no parameters, parameters that are not an object, and no function at
  // all.
  for (const char* bad :
       {R"([{"function":{"name":"a","parameters":{}}}])", R"([{"function":{"name":"a","description":"d"}}])",
        R"([{"function":{"name":"a","description":"d","parameters":[]}}])", R"([{}])"}) {
    auto refused = copilot::copilot_tools(J(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), texts::kCopilotTool) << bad;
  }
}

TEST(CopilotPolicy, OnlyAnUnmanagedSessionPasses) {
  struct Case {
    const char* managed;
    bool passes;
  };
  // Passing needs failClosed to be the boolean false and managedKeys to be present and empty. A
  // missing field or the string "false" is refused like a managed session, so an unclear reply
  // never passes. Extra fields are harmless while null or false, but a true flag or a reported
  // helper failure is enough to refuse.
  const Case cases[] = {
      {R"({"failClosed":false,"managedKeys":[]})", true},
      {R"({"failClosed":false,"managedKeys":[],"policyHelperFailure":null,"bypassPermissionsDisabled":false})", true},
      {R"({"failClosed":false,"managedKeys":[],"sandboxEnabledByUndeterminedPolicy":true})", false},
      {R"({"failClosed":false,"managedKeys":["x"]})", false},
      {R"({"managedKeys":[]})", false},
      {R"({"failClosed":true,"managedKeys":[]})", false},
      {R"({"failClosed":"false","managedKeys":[]})", false},
      {R"({"failClosed":false})", false},
      {R"({"failClosed":false,"managedKeys":[],"policyHelperFailure":"x"})", false},
  };
  for (const auto& c : cases) {
    auto checked = copilot::verify_policy(J(c.managed));
    EXPECT_EQ(checked.has_value(), c.passes) << c.managed;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), texts::kCopilotPolicy);
    }
  }
}

// ---- inference ----

// The fake agent as the process's Copilot program for the test's lifetime.
struct Agent : FakeCopilot {
  // Copied by the member initializer, before the constructor body changes the process-wide
  // settings, so the destructor can put them back. Because those settings are shared, the tests
  // keep only one Agent alive at a time.
  copilot::Settings before = copilot::settings();
  explicit Agent(std::chrono::milliseconds exchange = 180s) {
    auto s = before;
    s.program = program.string();
    s.exchange = exchange;
    copilot::configure(s);
  }
  // Runs before the base class is destroyed, so the settings no longer name the fake program by
  // the time it is torn down.
  ~Agent() { copilot::configure(before); }
  // The extra fields sit beside "rounds" at the top of the scenario and describe the agent itself,
  // such as its login or protocol version.
  void answer(Json rounds, Json extra = Json::object()) const {
    Json s = std::move(extra);
    s["rounds"] = std::move(rounds);
    scenario(s);
  }
};

// The data goes in a nested object. An event that needs a field at its outer level, such as
// agentId, has to be written out by hand.
Json event(const char* type, Json data = Json::object()) { return Json{{"type", type}, {"data", std::move(data)}}; }

const Json kBody = J(R"({"model":"gpt-4.1","messages":[{"role":"system","content":"be brief"},
  {"role":"user","content":"hello"}],"tools":[{"type":"function","function":{"name":"list",
  "description":"lists","parameters":{"type":"object"}}}]})");

struct Answer {
  // Starts as an error because a default Round would look like a successful answer if the request
  // never delivered its result.
  std::expected<cm::Round, cm::ModelError> round = std::unexpected(cm::ModelError::from("not run"));
  Collected seen;
  cm::TokenUsage usage;
};

// A null account stands for a conversation with no stored login, which matches an agent that is
// signed out. The task may capture locals by reference because block_on does not return before it
// has finished.
Answer infer(const Json& account = Json(nullptr), const Json& body = kBody) {
  async::Runtime rt;
  Answer a;
  a.round = rt.block_on([&]() -> async::Task<std::expected<cm::Round, cm::ModelError>> {
    co_return co_await copilot::infer(account, body, a.usage, a.seen);
  });
  return a;
}

// The expected order for a signed-out account. START is the log entry of the process launch, not a
// request. The managed settings are read twice: before any of the conversation is imported, and
// again after the send. Abort and delete follow even a successful answer, so no session is left
// behind.
const std::vector<std::string> kWholeRequest = {"START",
                                                "ping",
                                                "auth.getStatus",
                                                "session.create",
                                                "session.model.switchTo",
                                                "session.managedSettings.get",
                                                "session.history.importConversation",
                                                "session.sendMessages",
                                                "session.managedSettings.get",
                                                "session.abort",
                                                "session.delete"};

TEST(CopilotInfer, StreamsTheAnswerOfOneSessionAndEndsIt) {
  Agent agent;
  // Text before the turn starts is dropped, as is text marked with an agentId, whether the mark is
  // in the data or on the event itself. The full message "Hello" repeats what was already streamed
  // and is not delivered again. The usage event closes the answer, so the delta behind it never
  // reaches the callback.
  agent.answer(
      Json::array({{{"events",
                     {event("assistant.message_delta", {{"deltaContent", "early"}}), event("assistant.turn_start"),
                      event("assistant.reasoning_delta", {{"deltaContent", ""}}),
                      event("assistant.message_delta", {{"deltaContent", "Hel"}}),
                      event("assistant.message_delta", {{"deltaContent", ""}}),
                      event("assistant.message_delta", {{"deltaContent", "lo"}, {"agentId", "sub"}}),
                      Json{{"type", "assistant.message_delta"}, {"agentId", "sub"}, {"data", {{"deltaContent", "x"}}}},
                      event("assistant.message_delta", {{"deltaContent", "lo"}}),
                      event("assistant.message", {{"content", "Hello"}}),
                      event("assistant.usage", {{"inputTokens", 11}, {"outputTokens", 3}}),
                      event("assistant.message_delta", {{"deltaContent", "after the end"}})}}}}));
  ::setenv("GH_TOKEN", "gho_secret", 1);
  ::setenv("COPILOT_AGENT_TEST_OTHER", "x", 1);
  ::setenv("LC_TEST_PASSED", "yes", 1);
  // The child takes its environment when it is launched, so the variables only need to be set
  // around this call.
  auto a = infer();
  ::unsetenv("GH_TOKEN");
  ::unsetenv("COPILOT_AGENT_TEST_OTHER");
  ::unsetenv("LC_TEST_PASSED");
  ASSERT_TRUE(a.round) << a.round.error().message();
  EXPECT_TRUE(a.round->tool_calls.empty());
  EXPECT_TRUE(a.round->ended_normally);
  // An empty reasoning delta is passed on as a piece, while an empty text delta is swallowed.
  EXPECT_EQ(a.seen.pieces, (std::vector<std::string>{"R:", "T:Hel", "T:lo"}));
  // The agent reports no total; it is the sum 11 + 3 = 14.
  EXPECT_EQ(a.usage.settle(), (cm::Tokens{11, 3, 14}));
  EXPECT_EQ(agent.methods(), kWholeRequest);

  auto start = agent.log()[0];
  EXPECT_EQ(start["argv"], J(R"(["--server","--stdio","--no-auto-update"])"));
  // The agent is started in an empty directory made for the request, which is gone once the
  // request has returned.
  EXPECT_TRUE(start["cwdEntries"].empty());
  EXPECT_FALSE(std::filesystem::exists(start["cwd"].get<std::string>()));
  // Variables are filtered on the way to the child: the token and the COPILOT_ variable are held
  // back, while the locale-style one and PATH go through.
  EXPECT_FALSE(start["env"].contains("GH_TOKEN"));
  EXPECT_FALSE(start["env"].contains("COPILOT_AGENT_TEST_OTHER"));
  EXPECT_EQ(start["env"].value("LC_TEST_PASSED", ""), "yes");
  EXPECT_TRUE(start["env"].contains("PATH"));

  Json create = agent.params("session.create");
  EXPECT_EQ(create["clientName"], "Tovira");
  EXPECT_EQ(create["workingDirectory"], start["cwd"]);
  EXPECT_EQ(create["systemMessage"], J(R"({"mode":"replace","content":"be brief"})"));
  EXPECT_EQ(create["tools"][0]["name"], "list");
  // A tool is made available under a "custom:" prefix, yet the agent must ask for it by its plain
  // name; a prefixed name in an answer is refused further down.
  EXPECT_EQ(create["availableTools"], J(R"(["custom:list"])"));
  EXPECT_EQ(create["model"], "gpt-4.1");
  // The model is named at creation and then switched to explicitly, which lets the reply be
  // checked against the requested name.
  EXPECT_EQ(D(agent.params("session.model.switchTo")),
            R"({"sessionId":"session-1","modelId":"gpt-4.1","requireAvailable":true,"compactionDecision":"cancel"})");
  // The system text went into the session's systemMessage, so the imported events begin with the
  // user's message.
  EXPECT_EQ(agent.params("session.history.importConversation")["events"][0]["type"], "user.message");
  // The message list is empty because the import already holds the user's question. One tool turn
  // is the maximum, since tool calls are to come back to the caller.
  EXPECT_EQ(D(agent.params("session.sendMessages")), R"({"sessionId":"session-1","messages":[],"maxToolTurns":1})");
}

TEST(CopilotInfer, ToolRequestsComeBackAsTheRoundsCalls) {
  Agent agent;
  Json request = {{"toolCallId", "c1"}, {"name", "list"}, {"arguments", {{"dir", "/"}, {"deep", true}}}};
  Json bare = {{"toolCallId", "c2"}, {"name", "list"}};
  // The call c1 is announced in two messages but must come back once. The error that ends the turn
  // is the expected stop at the tool-turn limit, and after a call it counts as the end of the
  // round, not as a failure.
  agent.answer(Json::array(
      {{{"events",
         {event("assistant.turn_start"), event("assistant.message", {{"content", ""}, {"toolRequests", {request}}}),
          event("assistant.message", {{"toolRequests", {request, bare}}}),
          event("session.error", {{"errorType", "max_tool_turns"}})}}}}));
  auto a = infer();
  ASSERT_TRUE(a.round) << a.round.error().message();
  ASSERT_EQ(a.round->tool_calls.size(), 2u);
  EXPECT_EQ(a.round->tool_calls[0].id, "c1");
  EXPECT_EQ(a.round->tool_calls[0].name, "list");
  // Arguments come as an object and are returned as compact JSON text with their keys in the order
  // received.
  EXPECT_EQ(a.round->tool_calls[0].arguments, R"({"dir":"/","deep":true})");
  // A request without arguments becomes the text "null", not an empty object or an empty string.
  EXPECT_EQ(a.round->tool_calls[1].arguments, "null");
  EXPECT_FALSE(a.round->ended_normally);
  // Neither message carries text, so the callback must not be invoked, not even with an empty
  // piece.
  EXPECT_TRUE(a.seen.pieces.empty());
}

TEST(CopilotInfer, AnAnswerWithoutDeltasReachesTheCallbackOnce) {
  Agent agent;
  // With no deltas, the text has to come from the full messages. Chunk 0 of 2 is held until chunk
  // 1 arrives, and the joined text is then delivered as one piece.
  agent.answer(
      Json::array({{{"events",
                     {event("assistant.turn_start"),
                      event("assistant.message", {{"content", "part one, "}, {"chunkIndex", 0}, {"chunkCount", 2}}),
                      event("assistant.message", {{"content", "part two"}, {"chunkIndex", 1}, {"chunkCount", 2}}),
                      event("session.idle")}}}}));
  auto a = infer();
  ASSERT_TRUE(a.round) << a.round.error().message();
  EXPECT_EQ(a.seen.pieces, (std::vector<std::string>{"T:part one, part two"}));
  // No usage event was sent, and that stays distinguishable from a usage of zero tokens.
  EXPECT_FALSE(a.usage.reported());
}

TEST(CopilotInfer, FailedAnswersEndWithTheirMessage) {
  Json start = event("assistant.turn_start");
  Json done = event("assistant.message", {{"content", "ok"}});
  struct Case {
    const char* name;
    // One scripted round. Besides events, it can make the agent refuse a method ("fail"), exit at
    // one ("die"), confirm a different model or report a managed policy.
    Json round;
    const char* error;
  };
  // Text that was already streamed does not rescue an answer: reaching the output limit or losing
  // the agent afterwards still fails the round. The tool-turn stop is a failure here because only
  // plain text came before it, whereas after a call it ends a round successfully. Model names are
  // compared exactly, so a confirmed "GPT-4.1" does not match the requested "gpt-4.1". A policy is
  // enforced whether it appears in the settings reply or in a later event.
  const Case cases[] = {
      {"idle before the turn started", {{"events", {event("session.idle")}}}, texts::kCopilotIncomplete},
      {"idle before the last chunk",
       {{"events",
         {start, event("assistant.message", {{"content", "a"}, {"chunkIndex", 0}, {"chunkCount", 2}}),
          event("session.idle")}}},
       texts::kCopilotIncomplete},
      {"output limit after text",
       {{"events",
         {start, event("assistant.message_delta", {{"deltaContent", "t"}}),
          event("assistant.usage", {{"finishReason", "length"}})}}},
       texts::kCopilotOutputLimit},
      {"content filter",
       {{"events", {start, event("assistant.usage", {{"contentFilterTriggered", true}, {"finishReason", "stop"}})}}},
       texts::kCopilotFiltered},
      {"filtered finish",
       {{"events", {start, event("assistant.usage", {{"finishReason", "content_filter"}})}}},
       texts::kCopilotFiltered},
      {"prefixed tool name",
       {{"events",
         {start, event("assistant.message", {{"toolRequests", {{{"toolCallId", "c"}, {"name", "custom:list"}}}}})}}},
       texts::kCopilotUnauthorizedTool},
      {"tool request without id",
       {{"events", {start, event("assistant.message", {{"toolRequests", {{{"name", "list"}}}}})}}},
       texts::kCopilotCallId},
      {"tool-turn stop before any call",
       {{"events", {start, done, event("session.error", {{"errorType", "max_tool_turns"}})}}},
       texts::kSdkFailed},
      {"session error",
       {{"events", {start, event("session.error", {{"errorType", "rate_limited"}})}}},
       texts::kSdkFailed},
      {"another model confirmed", {{"switchedModel", "GPT-4.1"}}, texts::kCopilotModelRefused},
      {"managed policy", {{"policy", {{"failClosed", false}, {"managedKeys", {"x"}}}}}, texts::kCopilotPolicy},
      {"policy announced later",
       {{"events",
         {start, event("session.managed_settings_resolved", {{"failClosed", true}, {"managedKeys", Json::array()}})}}},
       texts::kCopilotPolicy},
      {"policy request refused", {{"fail", "session.managedSettings.get"}}, texts::kCopilotPolicy},
      {"import refused", {{"fail", "session.history.importConversation"}}, texts::kSdkFailed},
      {"session creation refused", {{"fail", "session.create"}}, texts::kSdkFailed},
      {"agent gone at the send", {{"die", "session.sendMessages"}}, texts::kSdkFailed},
      {"agent dies mid-answer",
       Json{{"events",
             Json::array({start, event("assistant.message_delta", {{"deltaContent", "par"}}), Json{{"die", true}}})}},
       texts::kSdkFailed},
  };
  for (const auto& c : cases) {
    Agent agent;
    agent.answer(Json::array({c.round}));
    auto started = std::chrono::steady_clock::now();
    auto a = infer();
    ASSERT_FALSE(a.round) << c.name;
    EXPECT_EQ(a.round.error().message(), c.error) << c.name;
    // Far below the 180 s allowed for an exchange, so the failure must come from the event itself
    // and not from a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;
  }
}

TEST(CopilotInfer, AgentsThatCannotServeFailBeforeASession) {
  {
    Agent agent;
    // This version is refused, while an agent that reports a null version is accepted in the next
    // block.
    agent.scenario({{"protocolVersion", 3}});
    auto a = infer();
    ASSERT_FALSE(a.round);
    EXPECT_EQ(a.round.error().message(), texts::kSdkFailed);
  }
  {
    Agent agent;
    agent.answer(Json::array({{{"events",
                                {event("assistant.turn_start"), event("assistant.message", {{"content", "a"}}),
                                 event("session.idle")}}}}),
                 {{"protocolVersion", nullptr}});
    auto a = infer();
    EXPECT_TRUE(a.round) << a.round.error().message();
  }
  {
    Agent agent;
    Json body = kBody;
    // The model is checked before anything is launched, which the empty log below confirms.
    body.erase("model");
    auto a = infer(Json(nullptr), body);
    ASSERT_FALSE(a.round);
    EXPECT_EQ(a.round.error().message(), texts::kCopilotNoModel);
    EXPECT_TRUE(agent.methods().empty());  // no process was started
  }
}

TEST(CopilotInfer, AnAgentThatNeverAnswersTheHandshakeIsEnded) {
  Agent agent;
  // Starts from the settings that Agent has just installed, so the fake program stays in place.
  // Its destructor restores the earlier values, including this handshake limit.
  auto s = copilot::settings();
  // Long enough for the stand-in's interpreter to start and log itself on a loaded machine.
  s.handshake = 3s;
  copilot::configure(s);
  agent.scenario({{"silent", true}});
  auto started = std::chrono::steady_clock::now();
  auto a = infer();
  ASSERT_FALSE(a.round);
  EXPECT_EQ(a.round.error().message(), texts::kSdkFailed);
  // The bound sits well above the 3 s handshake and well below the 180 s exchange, so only the
  // handshake limit can have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  auto log = agent.log();
  // The agent has to have started and logged itself, or there would be no pid to check.
  ASSERT_FALSE(log.empty());
  auto first = log.at(0);
  pid_t pid = first["pid"].get<pid_t>();
  // Signal 0 only asks whether the process exists. It would still succeed for a killed child that
  // nobody had waited for, so an error here shows both.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  EXPECT_FALSE(std::filesystem::exists(first["cwd"].get<std::string>()));
}

TEST(CopilotInfer, TheSessionRunsForTheStoredAccount) {
  struct Case {
    const char* name;
    Json scenario;
    Json account;
    const char* error;  // nullptr: answered
  };
  // The agent's login must agree with the stored account in both directions: a stored login needs
  // the same one signed in, and no stored account needs an agent that is signed out. A login named
  // in a signed-out status does not count, so the last row is answered.
  const Case cases[] = {
      {"signed in as the stored login", {{"signedIn", true}, {"login", "octocat"}}, {{"login", "octocat"}}, nullptr},
      {"signed in as another login",
       {{"signedIn", true}, {"login", "hubot"}},
       {{"login", "octocat"}},
       texts::kCopilotAccountChanged},
      {"signed out while a login is stored", Json::object(), {{"login", "octocat"}}, texts::kCopilotAccountChanged},
      {"signed in without a stored account", {{"signedIn", true}}, Json(nullptr), texts::kCopilotAccountChanged},
      {"a signed-out status naming a login", {{"statusLogin", "octocat"}}, Json(nullptr), nullptr},
  };
  for (const auto& c : cases) {
    Agent agent;
    Json s = c.scenario;
    s["rounds"] = Json::array(
        {{{"events",
           {event("assistant.turn_start"), event("assistant.message", {{"content", "a"}}), event("session.idle")}}}});
    agent.scenario(s);
    auto a = infer(c.account);
    if (!c.error) {
      EXPECT_TRUE(a.round) << c.name << ": " << a.round.error().message();
      continue;
    }
    ASSERT_FALSE(a.round) << c.name;
    EXPECT_EQ(a.round.error().message(), c.error) << c.name;
    auto m = agent.methods();
    // The mismatch is found before a session exists, so nothing of the conversation reaches the
    // wrong account.
    EXPECT_EQ(std::find(m.begin(), m.end(), "session.create"), m.end()) << c.name;
  }
}

TEST(CopilotInfer, AnAccountWithAnIdIsSelectedInTheSession) {
  Agent agent;
  agent.answer(Json::array({{{"events",
                              {event("assistant.turn_start"), event("assistant.message", {{"content", "a"}}),
                               event("assistant.usage", {{"inputTokens", 1}, {"outputTokens", 1}})}}}}));
  // The login differs from anything the agent reports, yet the request succeeds: with an id the
  // account is chosen inside the session and the login status is not asked for.
  auto a = infer(J(R"({"id":"acct-1","login":"someone-else","host":"https://github.com"})"));
  ASSERT_TRUE(a.round) << a.round.error().message();
  auto m = agent.methods();
  EXPECT_EQ(std::find(m.begin(), m.end(), "auth.getStatus"), m.end());
  // Follows START, ping and session.create, since selecting an account needs the session's id.
  EXPECT_EQ(m[3], "session.account.setActive");
  EXPECT_EQ(D(agent.params("session.account.setActive")), R"({"sessionId":"session-1","accountId":"acct-1"})");
  // The session is created before its account is active, so the model is not named yet; without an
  // account id, creation does name it.
  EXPECT_FALSE(agent.params("session.create").contains("model"));
}

TEST(CopilotInfer, PermissionRequestsAreDeniedInBothProtocolForms) {
  // The older agents ask with a request of their own; newer ones announce the request as an
  // event and wait for a decision sent back to them.
  {
    Agent agent;
    // The short sleep gives the denial time to arrive and be logged before the answer ends the
    // session.
    agent.answer(Json::array({{{"events",
                                {event("assistant.turn_start"), Json{{"ask", true}}, Json{{"sleep", 0.2}},
                                 event("assistant.message", {{"content", "a"}}), event("session.idle")}}}}));
    ASSERT_TRUE(infer().round);
    // The denial is a reply, not a request, so it has no method name to look up and the whole log
    // is searched for its shape.
    bool denied = false;
    for (const auto& m : agent.log())
      if (m.contains("result") && m["result"].is_object() && m["result"].contains("result") &&
          m["result"]["result"].is_object() && m["result"]["result"].value("kind", "").starts_with("denied"))
        denied = true;
    EXPECT_TRUE(denied);
  }
  {
    Agent agent;
    agent.answer(Json::array({{{"events",
                                {event("assistant.turn_start"), Json{{"askEvent", true}},
                                 event("assistant.message", {{"content", "a"}}), event("session.idle")}}}}));
    auto a = infer();
    ASSERT_TRUE(a.round) << a.round.error().message();
    EXPECT_EQ(a.seen.text, "a");
    // Here the decision travels as a request of its own and must repeat the id of the announced
    // permission. The answer still completes after the denial.
    auto decision = agent.params("session.permissions.handlePendingPermissionRequest");
    EXPECT_EQ(decision.value("sessionId", ""), "session-1");
    EXPECT_EQ(decision.value("requestId", ""), "perm-1");
    EXPECT_TRUE(decision["result"].value("kind", "").starts_with("denied"));
  }
}

TEST(CopilotInfer, TheAnswerIsCappedAtEightMebibytes) {
  // Two halves make exactly the limit, which is accepted; one extra byte in the second half tips
  // the answer over.
  std::string half(copilot::kAnswerLimit / 2, 'a');
  for (std::size_t extra : {0u, 1u}) {
    Agent agent;
    agent.answer(
        Json::array({{{"events",
                       {event("assistant.turn_start"), event("assistant.message_delta", {{"deltaContent", half}}),
                        event("assistant.message_delta", {{"deltaContent", half + std::string(extra, 'b')}}),
                        event("assistant.message", {{"content", "short"}}), event("session.idle")}}}}));
    auto a = infer();
    if (extra == 0) {
      ASSERT_TRUE(a.round) << a.round.error().message();
      // The final message says only "short", but text that was streamed is neither replaced nor
      // extended by it.
      EXPECT_EQ(a.seen.text.size(), copilot::kAnswerLimit);
    } else {
      ASSERT_FALSE(a.round);
      EXPECT_EQ(a.round.error().message(), texts::kCopilotTooLarge);
    }
  }
}

// Looks at the last two requests only, so it works for a session interrupted at any stage. The
// size check matters because callers poll while the log may still be nearly empty.
bool ended_with_session_closed(const FakeCopilot& agent) {
  auto m = agent.methods();
  return m.size() >= 2 && m[m.size() - 2] == "session.abort" && m.back() == "session.delete";
}

TEST(CopilotInfer, ATimedOutAnswerStillEndsItsSession) {
  Agent agent(600ms);
  // The agent stays quiet for 5 s against a limit of 600 ms. Returning within 4 s therefore proves
  // that the timeout ended the wait, with the abort and delete already included in that time.
  agent.answer(Json::array({{{"events", {event("assistant.turn_start"), Json{{"sleep", 5}}}}}}));
  auto started = std::chrono::steady_clock::now();
  auto a = infer();
  ASSERT_FALSE(a.round);
  EXPECT_EQ(a.round.error().message(), texts::kCopilotTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(ended_with_session_closed(agent));
}

TEST(CopilotInfer, ADroppedRequestEndsItsSessionAndItsAgent) {
  Agent agent;
  agent.answer(
      Json::array({{{"events",
                     {event("assistant.turn_start"), event("assistant.message_delta", {{"deltaContent", "partial"}}),
                      Json{{"sleep", 30}}}}}}));
  async::Runtime rt;
  Collected seen;
  cm::TokenUsage usage;
  // Atomic because the callback runs in the runtime's task while the test thread polls. It is set
  // after the delta has been stored, so the text is there once the flag is seen.
  std::atomic<bool> text_seen{false};
  auto callback = [&](const cm::StreamDelta& d) {
    seen(d);
    text_seen = true;
  };
  auto handle =
      rt.spawn([&]() -> async::Task<void> { (void)co_await copilot::infer(Json(nullptr), kBody, usage, callback); });
  // Waits up to 1000 × 5 ms for the first text, so that the request is dropped in the middle of an
  // answer.
  for (int i = 0; i < 1000 && !text_seen; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(text_seen);
  // Cancels the task while it waits for the next event. The closing requests and the removal of
  // the directory happen after this returns, which is why both are polled for below.
  handle.abort();
  for (int i = 0; i < 1000 && !ended_with_session_closed(agent); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended_with_session_closed(agent));
  auto cwd = agent.log()[0]["cwd"].get<std::string>();
  for (int i = 0; i < 1000 && std::filesystem::exists(cwd); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(std::filesystem::exists(cwd));
  EXPECT_EQ(seen.text, "partial");
}

TEST(CopilotInfer, AModelOfTheProviderAnswersThroughTheAgent) {
  Agent agent;
  // This one scripted round answers all three requests of the test: the first answer, the
  // follow-up and the review. The signed-in login has to equal the spec's copilotAccount, or each
  // of them would be refused.
  agent.answer(Json::array({{{"events",
                              {event("assistant.turn_start"),
                               event("assistant.message_delta", {{"deltaContent", "from copilot"}}),
                               event("assistant.message", {{"content", "from copilot"}}),
                               event("assistant.usage", {{"inputTokens", 5}, {"outputTokens", 2}})}}}}),
               {{"signedIn", true}, {"login", "octocat"}});
  Json spec = J(R"({"serviceProfile":"github-copilot","baseUrl":"https://api.githubcopilot.com","model":"gpt-4.1",
                    "copilotAccount":{"login":"octocat"}})");
  std::vector<cm::Message> messages;
  messages.push_back(cm::Message::text("user", "hello"));
  messages.push_back(cm::Message::calls("", {cm::ToolCall{"c1", "list", "{}"}, cm::ToolCall{"c2", "list", "{}"}}));
  messages.push_back(cm::Message::tool_output("c1", "no such directory", true));
  messages.push_back(cm::Message::tool_output("c2", "a b", false));
  // No key is passed: the account signed in at the agent takes its place.
  auto model = cm::ChatModel::prepare(spec, std::move(messages), std::nullopt, false,
                                      {J(R"({"name":"list","description":"d","parameters":{"type":"object"}})")});
  ASSERT_TRUE(model) << model.error();
  async::Runtime rt;
  Collected seen;
  cm::TokenUsage usage;
  auto round = rt.block_on([&]() -> async::Task<std::expected<cm::Round, cm::ModelError>> {
    co_return co_await model->stream(usage, seen);
  });
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_EQ(seen.text, "from copilot");
  EXPECT_EQ(usage.settle(), (cm::Tokens{5, 2, 7}));
  EXPECT_EQ(agent.params("session.create")["availableTools"], J(R"(["custom:list"])"));
  // The stored results keep whether their tool failed.
  Json imported = agent.params("session.history.importConversation")["events"];
  // One user event, one assistant event, two call starts and two results, so the results are at
  // indexes 4 and 5.
  ASSERT_EQ(imported.size(), 6u) << imported.dump();
  EXPECT_EQ(imported[4]["type"], "tool.execution_complete");
  EXPECT_EQ(imported[4]["data"]["success"], false);
  EXPECT_EQ(imported[5]["data"]["success"], true);
  // A failed call of a round reaches the next request as failed too.
  model->edits().follow_tools("", cm::Round{{cm::ToolCall{"c3", "list", "{}"}}, {}, false},
                              std::vector<std::string>{"boom"});
  // The output "boom" is plain text and does not say that the tool failed, so the failure is
  // recorded separately under the call's id.
  model->edits().note_failed_call("c3");
  round = rt.block_on([&]() -> async::Task<std::expected<cm::Round, cm::ModelError>> {
    co_return co_await model->stream(usage, seen);
  });
  ASSERT_TRUE(round) << round.error().message();
  // Index 1 picks the import of the second request. The new call's result was added last, so it is
  // the final event.
  imported = agent.params("session.history.importConversation", 1)["events"];
  EXPECT_EQ(imported.back()["data"]["success"], false) << imported.dump();
  auto review_client = model->command_review_client();
  auto review = rt.block_on([&]() -> async::Task<std::expected<std::string, cm::ModelError>> {
    co_return co_await review_client.review_completion("rules", "ls", usage);
  });
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_EQ(*review, "from copilot");
  // The review is the third session, hence index 2. Its rules become that session's system
  // message.
  EXPECT_EQ(agent.params("session.create", 2)["systemMessage"]["content"], "rules");
}

}  // namespace
