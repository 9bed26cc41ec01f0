#include <gtest/gtest.h>

#include "agent_server/chat_model/wire/native.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace native = cm::native;
namespace texts = cm::texts;
using chat_model_test::D;
using chat_model_test::J;
using chat_model_test::Json;
using cm::Message;
using cm::ToolCall;
using cm::WireProtocol;

constexpr auto kA = WireProtocol::AnthropicMessages;
constexpr auto kG = WireProtocol::Gemini;

const Json kRoute = J(R"({"providerId":1,"protocol":"anthropic-messages","baseUrl":"https://h/v1","model":"m"})");

std::string encode(WireProtocol p, const char* spec, std::vector<Message> messages,
                   std::optional<std::string_view> effort = std::nullopt) {
  auto r = native::encode(p, J(spec), std::move(messages), effort, kRoute);
  return r ? D(*r) : r.error().message;
}

std::vector<Message> tool_round(std::string id = "t1") {
  std::vector<Message> m;
  m.push_back(Message::text("system", "be brief"));
  m.push_back(Message::text("user", "hi"));
  m.push_back(Message::text("user", ""));
  m.push_back(Message::calls("", {ToolCall{id, "read", R"({"p":"a"})"}}));
  m.push_back(Message::tool_output(id, "content", false));
  m.push_back(Message::text("user", "thanks"));
  return m;
}

TEST(NativeEncode, AnthropicConversation) {
  EXPECT_EQ(
      encode(kA, R"({"model":"claude","maxTokens":1024,"temperature":1})", tool_round()),
      R"({"model":"claude","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{"p":"a"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"content","is_error":false},{"type":"text","text":"thanks"}]}],)"
      R"("stream":true,"max_tokens":1024,"system":[{"type":"text","text":"be brief"}],"temperature":1.0})");
}

TEST(NativeEncode, GeminiConversation) {
  EXPECT_EQ(
      encode(kG, R"({"model":"g","maxTokens":64})", tool_round("gemini_call_1234")),
      R"({"contents":[)"
      R"({"role":"user","parts":[{"text":"hi"}]},)"
      R"({"role":"model","parts":[{"functionCall":{"name":"read","args":{"p":"a"}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"read","response":{"result":"content"}}},{"text":"thanks"}]}],)"
      R"("systemInstruction":{"parts":[{"text":"be brief"}]},"generationConfig":{"maxOutputTokens":64}})");
  // Eleven bytes of the prefix are an ordinary identifier.
  std::vector<Message> m;
  m.push_back(Message::calls("t", {ToolCall{"gemini_call", "read", "{}"}}));
  m.push_back(Message::tool_output("gemini_call", "bad", true));
  EXPECT_EQ(
      encode(kG, "{}", std::move(m)),
      R"({"contents":[{"role":"model","parts":[{"text":"t"},{"functionCall":{"name":"read","args":{},"id":"gemini_call"}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"read","response":{"error":"bad"},"id":"gemini_call"}}]}]})");
}

TEST(NativeEncode, SettingsAndEffort) {
  EXPECT_EQ(encode(kA, R"({"model":"c","maxTokens":0,"temperature":0})", {}),
            R"({"model":"c","messages":[],"stream":true,"max_tokens":8192})");
  EXPECT_EQ(encode(kA, R"({"maxTokens":-5})", {}, "none"),
            R"({"model":null,"messages":[],"stream":true,"max_tokens":8192,"thinking":{"type":"disabled"}})");
  EXPECT_EQ(
      encode(kA, R"({"maxTokens":2.5})", {}, "high"),
      R"({"model":null,"messages":[],"stream":true,"max_tokens":8192,"thinking":{"type":"adaptive"},"output_config":{"effort":"high"}})");
  EXPECT_EQ(encode(kG, R"({"maxTokens":0,"temperature":0})", {}), R"({"contents":[]})");
  EXPECT_EQ(encode(kG, R"({"temperature":0.5})", {}, "none"),
            R"({"contents":[],"generationConfig":{"temperature":0.5,"thinkingConfig":{"thinkingBudget":0}}})");
  EXPECT_EQ(encode(kG, "{}", {}, "high"),
            R"({"contents":[],"generationConfig":{"thinkingConfig":{"thinkingLevel":"HIGH"}}})");
}

TEST(NativeEncode, ImagesFollowTheText) {
  std::vector<Message> m;
  m.push_back(Message::text("user", "", {cm::image::Image{"QUJD", "image/png"}}));
  EXPECT_EQ(
      encode(kA, "{}", std::move(m)),
      R"({"model":null,"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}}]}],"stream":true,"max_tokens":8192})");
}

TEST(NativeEncode, PairingFailures) {
  auto run = [](std::vector<Message> m) { return encode(kA, "{}", std::move(m)); };
  std::vector<Message> text_before_result;
  text_before_result.push_back(Message::calls("", {ToolCall{"a", "n", "{}"}}));
  text_before_result.push_back(Message::text("user", "x"));
  EXPECT_EQ(run(std::move(text_before_result)), texts::kMissingToolResult);

  std::vector<Message> calls_before_result;
  calls_before_result.push_back(Message::calls("", {ToolCall{"a", "n", "{}"}}));
  calls_before_result.push_back(Message::calls("", {ToolCall{"b", "n", "{}"}}));
  EXPECT_EQ(run(std::move(calls_before_result)), texts::kMissingToolResult);

  std::vector<Message> twice;
  twice.push_back(Message::calls("", {ToolCall{"a", "n", "{}"}}));
  twice.push_back(Message::tool_output("a", "1"));
  twice.push_back(Message::tool_output("a", "2"));
  EXPECT_EQ(run(std::move(twice)), texts::kOrphanToolResult);

  std::vector<Message> open_calls;
  open_calls.push_back(Message::calls("", {ToolCall{"a", "n", "{}"}}));
  EXPECT_NE(run(std::move(open_calls)).find("tool_use"), std::string::npos);

  for (const char* args : {"[1]", "", "nope"}) {
    std::vector<Message> m;
    m.push_back(Message::calls("", {ToolCall{"a", "n", args}}));
    EXPECT_EQ(run(std::move(m)), texts::kHistoryArguments) << args;
  }
  std::vector<Message> invalid;
  invalid.push_back(Message::calls("", {ToolCall{"", "n", "{}"}}));
  EXPECT_EQ(run(std::move(invalid)), texts::kBadToolCalls);
}

TEST(NativeEncode, ReplaysStoredOutputOfTheSameRoute) {
  Json state = kRoute;
  state["output"] =
      J(R"([{"type":"thinking","thinking":"hm","signature":"S"},{"type":"tool_use","id":"a","name":"n","input":{}}])");
  std::vector<Message> m;
  m.push_back(Message::calls("ignored", {ToolCall{"a", "n", "not json"}}, state));
  m.push_back(Message::tool_output("a", "ok"));
  EXPECT_EQ(
      encode(kA, "{}", std::move(m)),
      R"({"model":null,"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"S"},{"type":"tool_use","id":"a","name":"n","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"ok","is_error":false}]}],"stream":true,"max_tokens":8192})");
  Json other = state;
  other["model"] = "other";
  std::vector<Message> m2;
  m2.push_back(Message::calls("", {ToolCall{"a", "n", "not json"}}, other));
  EXPECT_EQ(encode(kA, "{}", std::move(m2)), texts::kHistoryArguments);
}

TEST(NativeMerge, JoinsTheSameRole) {
  Json list = Json::array();
  native::merge_parts(kG, list, "assistant", native::text_parts(kG, "a"));
  native::merge_parts(kG, list, "model", native::text_parts(kG, "b"));
  native::merge_parts(kG, list, "user", native::text_parts(kG, ""));
  native::merge_parts(kG, list, "user", native::text_parts(kG, "c"));
  EXPECT_EQ(D(list),
            R"([{"role":"model","parts":[{"text":"a"},{"text":"b"}]},{"role":"user","parts":[{"text":"c"}]}])");
}

TEST(NativeAppendRound, AssistantOutputThenResults) {
  Json body = J(R"({"messages":[{"role":"user","content":[{"type":"text","text":"q"}]}]})");
  cm::Round round;
  round.output = {J(R"({"type":"thinking","thinking":"t","signature":"s"})"),
                  J(R"({"type":"tool_use","id":"a","name":"n","input":{}})"),
                  J(R"({"type":"tool_use","id":"b","name":"m","input":{}})")};
  round.tool_calls = {ToolCall{"a", "n", "{}"}, ToolCall{"b", "m", "{}"}};
  std::vector<std::string> outputs = {"错误：boom"};
  native::append_round(kA, body, round, outputs);
  EXPECT_EQ(D(body["messages"][1]["content"]), D(Json(round.output)));
  EXPECT_EQ(
      D(body["messages"][2]),
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"错误：boom","is_error":true}]})");
  EXPECT_EQ(body["messages"].size(), 3u);
}

TEST(NativeLimits, AddBytesAndOpenBlock) {
  EXPECT_EQ(native::add_bytes(16777215, 1).value(), 16777216u);
  EXPECT_EQ(native::add_bytes(16777216, 1).error(), texts::kNativeTooLarge);
  EXPECT_EQ(native::add_bytes(UINT64_MAX, 5).error(), texts::kNativeTooLarge);
  std::map<uint64_t, native::AnthropicBlock> blocks;
  blocks[0] = native::AnthropicBlock{"", J("{}"), false};
  blocks[1] = native::AnthropicBlock{"", J("{}"), true};
  EXPECT_TRUE(native::open_block(blocks, J(R"({"index":0})")));
  for (const char* e : {R"({"index":1})", R"({"index":2})", R"({"index":-1})", R"({"index":0.5})", R"({})"})
    EXPECT_EQ(native::open_block(blocks, J(e)).error(), texts::kAnthropicIncomplete) << e;
}

}  // namespace
