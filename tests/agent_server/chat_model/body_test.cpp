#include <gtest/gtest.h>

#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/reasoning.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace texts = cm::texts;
using chat_model_test::b64;
using chat_model_test::D;
using chat_model_test::J;
using chat_model_test::Json;
using chat_model_test::png_bytes;
using cm::ChatModel;
using cm::Message;
using cm::ToolCall;
using cm::WireProtocol;

ChatModel model(const std::string& spec, std::vector<Message> messages = {}, std::vector<Json> tools = {}) {
  Json s = J(spec);
  if (!s.contains("baseUrl")) s["baseUrl"] = "https://h.example/v1";
  auto m = ChatModel::prepare(s, std::move(messages), std::string("key"), false, std::move(tools));
  if (!m) ADD_FAILURE() << m.error();
  return std::move(*m);
}

std::vector<Message> one(Message m) {
  std::vector<Message> v;
  v.push_back(std::move(m));
  return v;
}

TEST(Encode, ChatCompletionsMembersInOrder) {
  auto m = model(R"({"model":"gpt","maxTokens":4096})");
  EXPECT_EQ(D(m.body()),
            R"({"model":"gpt","messages":[],"stream":true,"stream_options":{"include_usage":true},"max_tokens":4096})");
  auto t = model(R"({"model":"gpt","temperature":1,"maxTokens":-5})");
  EXPECT_EQ(D(t.body()),
            R"({"model":"gpt","messages":[],"stream":true,"stream_options":{"include_usage":true},"temperature":1.0})");
  auto z = model(R"({"temperature":0,"maxTokens":2.5})");
  EXPECT_EQ(D(z.body()), R"({"model":null,"messages":[],"stream":true,"stream_options":{"include_usage":true}})");
  auto r = model(
      R"({"apiProtocol":"responses","model":"o","maxTokens":9,"reasoningEffort":"high","reasoningExplicit":true})");
  EXPECT_EQ(
      D(r.body()),
      R"({"model":"o","input":[],"stream":true,"store":false,"max_output_tokens":9,"reasoning":{"effort":"high"}})");
  auto c = model(R"({"model":"gpt","reasoningEffort":"low","reasoningExplicit":true})");
  EXPECT_EQ(c.body()["reasoning_effort"], "low");
}

TEST(Encode, MessagesForOpenAiProtocols) {
  cm::image::Image img{b64(png_bytes()), "image/png"};
  auto r = model(R"({"apiProtocol":"responses"})", one(Message::text("user", "", {img})));
  EXPECT_EQ(D(r.body()["input"][0]["content"]),
            R"([{"type":"input_text","text":""},{"type":"input_image","image_url":"data:image/png;base64,)" + img.data +
                "\"}]");
  auto c = model("{}", one(Message::text("user", "hi")));
  EXPECT_EQ(D(c.body()["messages"]), R"([{"role":"user","content":"hi"}])");

  std::vector<Message> history;
  history.push_back(Message::calls("t", {ToolCall{"c1", "read", "{}"}}));
  history.push_back(Message::tool_output("c1", "done"));
  auto chat = model("{}", std::move(history));
  EXPECT_EQ(
      D(chat.body()["messages"]),
      R"([{"role":"assistant","content":"t","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":"done"}])");

  // Stored provider output replays only for the same route.
  Json state = J(
      R"({"providerId":0,"protocol":"responses","baseUrl":"https://h.example/v1","model":null,"output":[{"type":"reasoning","encrypted_content":"E"}]})");
  auto same = model(R"({"apiProtocol":"responses"})", one(Message::calls("t", {ToolCall{"c1", "read", "{}"}}, state)));
  EXPECT_EQ(D(same.body()["input"]), R"([{"type":"reasoning","encrypted_content":"E"}])");
  state["baseUrl"] = "https://other/v1";
  auto other = model(R"({"apiProtocol":"responses"})", one(Message::calls("t", {ToolCall{"c1", "read", "{}"}}, state)));
  EXPECT_EQ(other.body()["input"].size(), 2u);
}

struct EffortCase {
  const char* name;
  const char* spec;
  const char* effort;
  bool explicit_choice;
  std::string expected;  // "send:x", "none" or the refusal
};
class WireEffort : public ::testing::TestWithParam<EffortCase> {};
TEST_P(WireEffort, Decides) {
  auto r = cm::reasoning::wire_effort(J(GetParam().spec), GetParam().effort, GetParam().explicit_choice);
  std::string got = !r ? r.error().message : *r ? "send:" + **r : "none";
  EXPECT_EQ(got, GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, WireEffort,
    ::testing::Values(
        EffortCase{"empty", "{}", "", true, "none"},
        EffortCase{"unknown", "{}", "turbo", false, texts::fill(texts::kUnknownEffort, "turbo")},
        EffortCase{"default_without_capability", "{}", "high", false, "none"},
        EffortCase{"explicit_without_capability", "{}", "high", true, "send:high"},
        EffortCase{"explicit_unsupported", R"({"capabilities":{"reasoning":"unsupported"}})", "high", true,
                   texts::fill(texts::kEffortRefused, "high")},
        EffortCase{"default_supported", R"({"capabilities":{"reasoning":"supported"}})", "medium", false,
                   "send:medium"},
        EffortCase{"explicit_xhigh_listed", R"({"capabilities":{"reasoningEfforts":"low,high,xhigh"}})", "xhigh", true,
                   "send:xhigh"},
        EffortCase{"explicit_xhigh_spaces", R"({"capabilities":{"reasoningEfforts":"low, high, xhigh"}})", "xhigh",
                   true, texts::fill(texts::kEffortRefused, "xhigh")},
        EffortCase{"explicit_xhigh_no_list", R"({"capabilities":{}})", "xhigh", true, texts::kEffortUndeclared},
        EffortCase{"default_xhigh_no_list", R"({"capabilities":{"reasoning":"supported"}})", "xhigh", false, "none"},
        EffortCase{
            "gemini_minimal_listed",
            R"({"apiProtocol":"gemini","capabilities":{"reasoning":"supported","reasoningEfforts":"minimal,low"}})",
            "minimal", false, "send:minimal"},
        EffortCase{"gemini_minimal_no_list", R"({"apiProtocol":"gemini","capabilities":{"reasoning":"supported"}})",
                   "minimal", false, "none"},
        EffortCase{"gemini_plain_no_list", R"({"apiProtocol":"gemini","capabilities":{"reasoning":"supported"}})",
                   "high", false, "none"},
        EffortCase{"anthropic_ultra_explicit",
                   R"({"apiProtocol":"anthropic-messages","capabilities":{"reasoningEfforts":"ultra,max"}})", "ultra",
                   true, texts::kEffortUndeclared},
        EffortCase{"anthropic_max_listed",
                   R"({"apiProtocol":"anthropic-messages","capabilities":{"reasoningEfforts":"ultra,max"}})", "max",
                   true, "send:max"},
        EffortCase{"review_none_default", R"({"capabilities":{"reasoning":"supported","reasoningEfforts":"low"}})",
                   "none", false, "none"}),
    [](const auto& info) { return std::string(info.param.name); });

cm::Round round_with(std::vector<ToolCall> calls, std::vector<Json> output = {}) {
  cm::Round r;
  r.tool_calls = std::move(calls);
  r.output = std::move(output);
  return r;
}

TEST(Edits, FollowToolsGivesEveryCallAnOutput) {
  auto m = model("{}", {}, {J(R"({"name":"read"})")});
  auto round = round_with({ToolCall{"a", "read", "{}"}, ToolCall{"b", "read", "{}"}, ToolCall{"c", "read", "{}"}});
  std::vector<std::string> outputs = {"one", "two"};
  m.edits().follow_tools("", round, outputs);
  const Json& list = m.body()["messages"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["tool_calls"].size(), 3u);
  EXPECT_EQ(D(list[2]), R"({"role":"tool","tool_call_id":"b","content":"two"})");
  EXPECT_EQ(list[3]["content"], texts::kMissingToolOutput);

  auto native = model(R"({"apiProtocol":"anthropic-messages"})", one(Message::text("user", "q")));
  auto native_round =
      round_with({ToolCall{"a", "read", "{}"}}, {J(R"({"type":"tool_use","id":"a","name":"read","input":{}})")});
  native.edits().follow_tools("", native_round, {});
  EXPECT_EQ(D(native.body()["messages"][2]["content"][0]),
            std::string(R"({"type":"tool_result","tool_use_id":"a","content":")") + texts::kMissingToolOutput +
                R"(","is_error":true})");
}

TEST(Edits, ResponsesFollowUpCarriesTheRoundsOutput) {
  auto m = model(R"({"apiProtocol":"responses"})", {}, {J(R"({"name":"read"})")});
  auto round = round_with({ToolCall{"c", "read", "{}"}},
                          {J(R"({"type":"reasoning","encrypted_content":"E"})"),
                           J(R"({"type":"function_call","call_id":"c","name":"read","arguments":"{}"})")});
  m.edits().follow_tools("ignored text", round, std::vector<std::string>{"out"});
  EXPECT_EQ(
      D(m.body()["input"]),
      R"([{"type":"reasoning","encrypted_content":"E"},{"type":"function_call","call_id":"c","name":"read","arguments":"{}"},)"
      R"({"type":"function_call_output","call_id":"c","output":"out"}])");
  auto state = m.request().state(round);
  ASSERT_TRUE(state);
  EXPECT_EQ(
      D(*state),
      R"({"providerId":0,"protocol":"responses","baseUrl":"https://h.example/v1","model":null,"output":[)"
      R"({"type":"reasoning","encrypted_content":"E"},{"type":"function_call","call_id":"c","name":"read","arguments":"{}"}]})");
  EXPECT_FALSE(m.request().state(round_with({ToolCall{"c", "read", "{}"}})));
  EXPECT_FALSE(m.request().state(round_with({}, {J("{}")})));
}

TEST(Edits, FollowGoal) {
  auto chat = model("{}");
  chat.edits().follow_goal("", {}, "keep going");
  chat.edits().follow_goal("partial", {}, "more");
  EXPECT_EQ(
      D(chat.body()["messages"]),
      R"([{"role":"user","content":"keep going"},{"role":"assistant","content":"partial"},{"role":"user","content":"more"}])");
  auto gemini = model(R"({"apiProtocol":"gemini","model":"g"})", one(Message::text("user", "q")));
  gemini.edits().follow_goal("a", round_with({}, {J(R"({"text":"a"})")}), "goal");
  EXPECT_EQ(
      D(gemini.body()["contents"]),
      R"([{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"text":"a"}]},{"role":"user","parts":[{"text":"goal"}]}])");
}

TEST(Edits, CurrentContextJoinsOrStartsAUserMessage) {
  auto chat = model("{}", one(Message::text("user", "question")));
  chat.edits().append_current_context("note");
  EXPECT_EQ(D(chat.body()["messages"]), R"([{"role":"user","content":"question\n\nnote"}])");

  cm::image::Image img{b64(png_bytes()), "image/png"};
  auto parts = model(R"({"apiProtocol":"responses"})", one(Message::text("user", "q", {img})));
  parts.edits().append_current_context("note");
  EXPECT_EQ(D(parts.body()["input"][0]["content"][2]), R"({"type":"input_text","text":"note"})");

  // After a tool result (or with no conversation at all) the note is its own user message.
  std::vector<Message> history;
  history.push_back(Message::calls("", {ToolCall{"a", "read", "{}"}}));
  history.push_back(Message::tool_output("a", "x"));
  auto after_tool = model("{}", std::move(history));
  after_tool.edits().append_current_context("transcript");
  EXPECT_EQ(D(after_tool.body()["messages"].back()), R"({"role":"user","content":"transcript"})");
  auto empty = model("{}");
  empty.edits().append_current_context("goal");
  EXPECT_EQ(D(empty.body()["messages"]), R"([{"role":"user","content":"goal"}])");

  auto anthropic = model(R"({"apiProtocol":"anthropic-messages"})", one(Message::text("user", "q")));
  anthropic.edits().append_current_context("note");
  anthropic.edits().append_agent_mail("mail");
  EXPECT_EQ(
      D(anthropic.body()["messages"]),
      R"([{"role":"user","content":[{"type":"text","text":"q"},{"type":"text","text":"note"},{"type":"text","text":"mail"}]}])");
  chat.edits().append_agent_mail("from agent");
  EXPECT_EQ(D(chat.body()["messages"].back()), R"({"role":"user","content":"from agent"})");
}

TEST(Edits, GeneratedPreviewsWithinTheirBudget) {
  std::string big = b64(png_bytes(3750000));
  ASSERT_EQ(big.size(), 5000000u);
  auto m = model(R"({"capabilities":{"vision":"supported"}})");
  m.edits().attach_generated_preview(big);
  EXPECT_EQ(m.record().preview_chars(), 5000000u);
  m.edits().attach_generated_preview(big);
  EXPECT_EQ(m.record().preview_chars(), 5000000u);
  EXPECT_EQ(m.body()["messages"].size(), 1u);
  EXPECT_EQ(m.body()["messages"][0]["content"][0]["text"], texts::kPreviewNote);
  Json body = m.body();
  m.edits().install_checkpoint(body);
  EXPECT_EQ(m.record().preview_chars(), 0u);
  m.edits().attach_generated_preview(big);
  EXPECT_EQ(m.body()["messages"].size(), 2u);

  auto blind = model("{}");
  blind.edits().attach_generated_preview(b64(png_bytes()));
  EXPECT_TRUE(blind.body()["messages"].empty());
  auto gemini = model(R"({"apiProtocol":"gemini","model":"g","capabilities":{"vision":"supported"}})");
  gemini.edits().attach_generated_preview(b64(chat_model_test::gif_bytes()));
  gemini.edits().attach_generated_preview("not base64");
  EXPECT_TRUE(gemini.body()["contents"].empty());
  gemini.edits().attach_generated_preview(b64(png_bytes()));
  EXPECT_EQ(gemini.body()["contents"][0]["parts"][0]["text"], texts::kPreviewNote);
  EXPECT_TRUE(gemini.body()["contents"][0]["parts"][1].contains("inlineData"));
}

TEST(Edits, Tools) {
  Json def = J(R"({"name":"read","description":"d","parameters":{"type":"object"}})");
  auto responses = model(R"({"apiProtocol":"responses"})", {}, {def});
  EXPECT_EQ(D(responses.body()["include"]), R"(["reasoning.encrypted_content"])");
  EXPECT_EQ(responses.body()["tools"][0]["strict"], false);
  responses.edits().replace_tools({});
  EXPECT_FALSE(responses.body().contains("tools"));
  EXPECT_TRUE(responses.body().contains("include"));

  auto gemini = model(R"({"apiProtocol":"gemini","model":"g"})", {}, {def});
  gemini.edits().extend_tools({J(R"({"name":"write"})")});
  EXPECT_EQ(D(gemini.body()["tools"]),
            R"([{"functionDeclarations":[{"name":"read","description":"d","parametersJsonSchema":{"type":"object"}},)"
            R"({"name":"write","description":null,"parametersJsonSchema":null}]}])");
  auto anthropic = model(R"({"apiProtocol":"anthropic-messages"})", {}, {def});
  EXPECT_EQ(D(anthropic.body()["tools"]), R"([{"name":"read","description":"d","input_schema":{"type":"object"}}])");
  auto chat = model("{}", {}, {def});
  chat.edits().replace_tools({J(R"({"name":"x"})")});
  EXPECT_EQ(D(chat.body()["tools"]), R"([{"type":"function","function":{"name":"x"}}])");
  auto disabled = model(R"({"capabilities":{"tools":"unsupported"}})", {}, {def});
  EXPECT_FALSE(disabled.body().contains("tools"));
  disabled.edits().replace_tools({def});
  EXPECT_FALSE(disabled.body().contains("tools"));
}

TEST(Edits, ReasoningSummaryAndCompaction) {
  auto r = model(R"({"apiProtocol":"responses"})");
  r.edits().request_reasoning_summary(Json("loud"));
  EXPECT_FALSE(r.body().contains("reasoning"));
  r.edits().request_reasoning_summary(Json("auto"));
  EXPECT_EQ(D(r.body()["reasoning"]), R"({"summary":"auto"})");
  auto off = model(R"({"apiProtocol":"responses","reasoningEffort":"none","reasoningExplicit":true})");
  off.edits().request_reasoning_summary(Json("auto"));
  EXPECT_EQ(D(off.body()["reasoning"]), R"({"effort":"none"})");
  auto unsupported = model(R"({"apiProtocol":"responses","capabilities":{"reasoning":"unsupported"}})");
  unsupported.edits().request_reasoning_summary(Json("detailed"));
  EXPECT_FALSE(unsupported.body().contains("reasoning"));
  auto chat = model("{}");
  chat.edits().request_reasoning_summary(Json("auto"));
  EXPECT_FALSE(chat.body().contains("reasoning"));

  auto m = model(R"({"model":"x"})", one(Message::text("user", "long history")), {J(R"({"name":"t"})")});
  auto compacted = m.request().compacted_body(one(Message::text("user", "summary")));
  ASSERT_TRUE(compacted);
  EXPECT_EQ(D((*compacted)["messages"]), R"([{"role":"user","content":"summary"}])");
  EXPECT_TRUE(compacted->contains("tools"));
  EXPECT_EQ(D(m.body()["messages"]), R"([{"role":"user","content":"long history"}])");
  auto native = model(R"({"apiProtocol":"anthropic-messages"})");
  EXPECT_EQ(native.request().compacted_body(one(Message::tool_output("x", "y"))).error(), texts::kOrphanToolResult);
}

TEST(ReviewClient, CopiesTheRouteWithoutBody) {
  auto m = model(R"({"model":"gpt","capabilities":{"vision":"supported"}})", {}, {J(R"({"name":"t"})")});
  m.edits().stop_stream_options();
  auto review = m.command_review_client();
  EXPECT_TRUE(review.body().is_null());
  EXPECT_FALSE(review.record().tools_enabled());
  EXPECT_FALSE(review.record().vision_supported());
  EXPECT_FALSE(review.record().send_stream_options());
  EXPECT_EQ(review.record().endpoint(), m.record().endpoint());
  EXPECT_EQ(review.record().key(), m.record().key());
  EXPECT_EQ(review.record().transport(), m.record().transport());
  EXPECT_EQ(review.record().model_name(), "gpt");
}

TEST(EstimateValue, CountsLikeTheContextRule) {
  struct Case {
    const char* json;
    uint64_t count;
  };
  for (const auto& c : std::vector<Case>{{R"("")", 0},
                                         {R"("abcd")", 1},
                                         {R"("abcde")", 2},
                                         {R"("中文")", 2},
                                         {R"("a中")", 2},
                                         {"null", 1},
                                         {"true", 1},
                                         {"3.5", 1},
                                         {"[]", 0},
                                         {"{}", 0},
                                         {"[1,2]", 10},
                                         {R"({"a":1})", 2},
                                         {R"({"ab":"abcd"})", 2},
                                         {R"({"source":"anything at all"})", 0},
                                         {R"({"inlineData":{"data":"x"}})", 0},
                                         {R"({"Source":"x"})", 3},
                                         {R"({"url":"data:image/png;base64,AAAA"})", 0},
                                         {R"({"abc":"data:image"})", 4},
                                         {R"(["data:image/png;base64,AAAA"])", 11}})
    EXPECT_EQ(cm::estimate_value(J(c.json)), c.count) << c.json;
}

}  // namespace
