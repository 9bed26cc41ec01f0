#include <gtest/gtest.h>

#include "agent_server/chat_model/wire/native.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace native = cm::native;
namespace texts = cm::texts;
using chat_model_test::Collected;
using chat_model_test::D;
using chat_model_test::J;
using chat_model_test::Json;

struct Outcome {
  std::string result;  // "done", "open" or the failure text
  cm::Round round;
  Collected seen;
};

template <typename Decoder>
Outcome run(const std::vector<std::string>& events) {
  Outcome out;
  Decoder decoder;
  cm::DeltaSink sink(out.seen);
  out.result = "open";
  for (const auto& e : events) {
    auto r = decoder.apply(J(e), sink, out.round);
    if (!r) {
      out.result = r.error().message;
      return out;
    }
    if (*r) {
      out.result = "done";
      return out;
    }
  }
  return out;
}

const std::string kStart = R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})";
std::string block_start(int i, const std::string& block) {
  return R"({"type":"content_block_start","index":)" + std::to_string(i) + R"(,"content_block":)" + block + "}";
}
std::string delta(int i, const std::string& d) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(i) + R"(,"delta":)" + d + "}";
}
std::string stop(int i) { return R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}"; }
std::string message_delta(const std::string& reason) {
  return R"({"type":"message_delta","delta":{"stop_reason":")" + reason + R"("},"usage":{"output_tokens":9}})";
}
const std::string kStop = R"({"type":"message_stop"})";

TEST(AnthropicStream, ThinkingTextAndToolUse) {
  auto out = run<native::AnthropicStream>({
      kStart,
      block_start(0, R"({"type":"thinking","thinking":""})"),
      delta(0, R"({"type":"thinking_delta","thinking":"let me "})"),
      delta(0, R"({"type":"thinking_delta","thinking":"see"})"),
      delta(0, R"({"type":"signature_delta","signature":"SIG"})"),
      stop(0),
      block_start(1, R"({"type":"text","text":"He"})"),
      R"({"type":"ping"})",
      delta(1, R"({"type":"text_delta","text":"llo"})"),
      stop(1),
      block_start(2, R"({"type":"tool_use","id":"tu1","name":"read","input":{}})"),
      delta(2, R"({"type":"input_json_delta","partial_json":"{\"path\": "})"),
      delta(2, R"({"type":"input_json_delta","partial_json":"\"a.txt\"}"})"),
      stop(2),
      message_delta("tool_use"),
      kStop,
  });
  ASSERT_EQ(out.result, "done");
  EXPECT_EQ(out.seen.pieces, (std::vector<std::string>{"T:He", "T:llo"}));
  ASSERT_EQ(out.round.output.size(), 3u);
  EXPECT_EQ(D(out.round.output[0]), R"({"type":"thinking","thinking":"let me see","signature":"SIG"})");
  EXPECT_EQ(D(out.round.output[1]), R"({"type":"text","text":"Hello"})");
  EXPECT_EQ(D(out.round.output[2]), R"({"type":"tool_use","id":"tu1","name":"read","input":{"path":"a.txt"}})");
  ASSERT_EQ(out.round.tool_calls.size(), 1u);
  EXPECT_EQ(out.round.tool_calls[0], (cm::ToolCall{"tu1", "read", R"({"path":"a.txt"})"}));
  EXPECT_FALSE(out.round.ended_normally);
}

TEST(AnthropicStream, EndTurnAndSparseIndexes) {
  auto out = run<native::AnthropicStream>({kStart, block_start(2, R"({"type":"text","text":""})"),
                                           block_start(0, R"({"type":"redacted_thinking","data":"x"})"), stop(0),
                                           stop(2), block_start(5, R"({"type":"thinking"})"),
                                           delta(5, R"({"type":"signature_delta","signature":"s"})"), stop(5),
                                           message_delta("end_turn"), kStop});
  ASSERT_EQ(out.result, "done");
  EXPECT_TRUE(out.seen.pieces.empty());
  ASSERT_EQ(out.round.output.size(), 3u);
  EXPECT_EQ(D(out.round.output[0]), R"({"type":"redacted_thinking","data":"x"})");
  EXPECT_EQ(D(out.round.output[2]), R"({"type":"thinking","signature":"s"})");
  EXPECT_TRUE(out.round.ended_normally);
}

struct RefuseCase {
  const char* name;
  std::vector<std::string> events;
  std::string expected;
};
class AnthropicRefuse : public ::testing::TestWithParam<RefuseCase> {};
TEST_P(AnthropicRefuse, Stream) {
  EXPECT_EQ(run<native::AnthropicStream>(GetParam().events).result, GetParam().expected);
}

const std::string kText0 = block_start(0, R"({"type":"text","text":""})");
const std::string kTool0 = block_start(0, R"({"type":"tool_use","id":"a","name":"n","input":{}})");
const std::string I = texts::kAnthropicIncomplete;

INSTANTIATE_TEST_SUITE_P(
    Table, AnthropicRefuse,
    ::testing::Values(
        RefuseCase{"second_start", {kStart, kStart}, I}, RefuseCase{"block_before_start", {kText0}, I},
        RefuseCase{"block_after_stop_reason", {kStart, message_delta("end_turn"), kText0}, I},
        RefuseCase{"same_index_twice", {kStart, kText0, kText0}, I},
        RefuseCase{"unknown_block", {kStart, block_start(0, R"({"type":"server_tool_use"})")}, texts::kAnthropicBlock},
        RefuseCase{"text_block_without_text", {kStart, block_start(0, R"({"type":"text"})")}, I},
        RefuseCase{"delta_for_unknown_index", {kStart, delta(3, R"({"type":"text_delta","text":"x"})")}, I},
        RefuseCase{"delta_after_stop", {kStart, kText0, stop(0), delta(0, R"({"type":"text_delta","text":"x"})")}, I},
        RefuseCase{"text_delta_on_thinking",
                   {kStart, block_start(0, R"({"type":"thinking"})"), delta(0, R"({"type":"text_delta","text":"x"})")},
                   I},
        RefuseCase{
            "thinking_delta_on_text", {kStart, kText0, delta(0, R"({"type":"thinking_delta","thinking":"x"})")}, I},
        RefuseCase{"delta_on_redacted",
                   {kStart, block_start(0, R"({"type":"redacted_thinking"})"),
                    delta(0, R"({"type":"signature_delta","signature":"x"})")},
                   I},
        RefuseCase{"fragment_not_text", {kStart, kText0, delta(0, R"({"type":"text_delta","text":1})")}, I},
        RefuseCase{"input_too_large",
                   {kStart, kTool0,
                    delta(0, R"({"type":"input_json_delta","partial_json":")" + std::string(65537, ' ') + "\"}")},
                   texts::kToolInputTooLarge},
        RefuseCase{"partial_json_broken",
                   {kStart, kTool0, delta(0, R"({"type":"input_json_delta","partial_json":"{"})"), stop(0)},
                   I},
        RefuseCase{"input_not_object_at_stop",
                   {kStart, kTool0, delta(0, R"({"type":"input_json_delta","partial_json":"[1]"})"), stop(0),
                    message_delta("tool_use"), kStop},
                   I},
        RefuseCase{"stop_without_reason", {kStart, kText0, stop(0), kStop}, I},
        RefuseCase{"stop_with_open_block", {kStart, kText0, message_delta("end_turn")}, I},
        RefuseCase{"max_tokens", {kStart, kText0, stop(0), message_delta("max_tokens"), kStop}, I},
        RefuseCase{"tool_use_without_block", {kStart, kText0, stop(0), message_delta("tool_use"), kStop}, I},
        RefuseCase{"end_turn_with_tool", {kStart, kTool0, stop(0), message_delta("end_turn"), kStop}, I},
        RefuseCase{"empty_tool_name",
                   {kStart, block_start(0, R"({"type":"tool_use","id":"a","name":"","input":{}})"), stop(0),
                    message_delta("tool_use"), kStop},
                   texts::kBadToolCalls},
        RefuseCase{"refusal_is_a_round", {kStart, kText0, stop(0), message_delta("refusal"), kStop}, "done"},
        RefuseCase{"no_type_ignored", {R"({"x":1})", R"({"type":5})"}, "open"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnthropicStream, BlockCountLimit) {
  std::vector<std::string> events = {kStart};
  for (int i = 0; i < 2048; ++i) events.push_back(block_start(i, R"({"type":"thinking"})"));
  EXPECT_EQ(run<native::AnthropicStream>(events).result, "open");
  events.push_back(block_start(2048, R"({"type":"thinking"})"));
  EXPECT_EQ(run<native::AnthropicStream>(events).result, I);
}

std::string gemini(const std::string& parts, const std::string& extra = "") {
  return R"({"candidates":[{"content":{"role":"model","parts":)" + parts + "}" + extra + "}]}";
}

TEST(GeminiStream, TextThoughtsAndCalls) {
  auto out = run<native::GeminiStream>({
      gemini(R"([{"text":"plan","thought":true,"thoughtSignature":"TS"}])"),
      gemini(R"([{"text":"Hel"}])"),
      R"({"candidates":[{"index":1,"content":{"parts":[{"text":"other"}]}}]})",
      gemini(
          R"([{"text":"lo","functionCall":{"name":"read","args":{"p":1}}},{"functionCall":{"name":"list","id":"given"}}])",
          R"(,"finishReason":"STOP")"),
  });
  ASSERT_EQ(out.result, "done");
  EXPECT_EQ(out.seen.pieces, (std::vector<std::string>{"T:Hel", "T:lo"}));
  ASSERT_EQ(out.round.tool_calls.size(), 2u);
  const auto& made = out.round.tool_calls[0].id;
  EXPECT_EQ(made.size(), 12u + 32u);
  EXPECT_TRUE(made.starts_with("gemini_call_"));
  EXPECT_EQ(out.round.tool_calls[0].arguments, R"({"p":1})");
  EXPECT_EQ(out.round.tool_calls[1], (cm::ToolCall{"given", "list", "{}"}));
  ASSERT_EQ(out.round.output.size(), 4u);
  EXPECT_EQ(D(out.round.output[0]), R"({"text":"plan","thought":true,"thoughtSignature":"TS"})");
  EXPECT_TRUE(out.round.ended_normally);

  auto two = run<native::GeminiStream>(
      {gemini(R"([{"functionCall":{"name":"a"}},{"functionCall":{"name":"b"}}])", R"(,"finishReason":"STOP")")});
  ASSERT_EQ(two.round.tool_calls.size(), 2u);
  EXPECT_NE(two.round.tool_calls[0].id, two.round.tool_calls[1].id);
}

class GeminiRefuse : public ::testing::TestWithParam<RefuseCase> {};
TEST_P(GeminiRefuse, Stream) { EXPECT_EQ(run<native::GeminiStream>(GetParam().events).result, GetParam().expected); }

const std::string G = texts::kGeminiIncomplete;
std::string seventeen_calls() {
  std::string parts = "[";
  for (int i = 0; i < 17; ++i)
    parts += std::string(i ? "," : "") + R"({"functionCall":{"name":"f","id":"c)" + std::to_string(i) + R"("}})";
  return gemini(parts + "]");
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeminiRefuse,
    ::testing::Values(
        RefuseCase{
            "blocked", {R"({"promptFeedback":{"blockReason":"SAFETY"},"candidates":[]})"}, texts::kGeminiBlocked},
        RefuseCase{"unspecified_block_reason",
                   {R"({"promptFeedback":{"blockReason":"BLOCK_REASON_UNSPECIFIED"}})",
                    R"({"promptFeedback":{"blockReason":""}})"},
                   "open"},
        RefuseCase{"part_not_object", {gemini(R"(["x"])")}, G},
        RefuseCase{"continues", {gemini(R"([{"functionCall":{"name":"f","willContinue":true}}])")}, G},
        RefuseCase{"continue_false_and_empty_partial",
                   {gemini(R"([{"functionCall":{"name":"f","willContinue":false,"partialArgs":[]}}])",
                           R"(,"finishReason":"STOP")")},
                   "done"},
        RefuseCase{"partial_args", {gemini(R"([{"functionCall":{"name":"f","partialArgs":[{"a":1}]}}])")}, G},
        RefuseCase{"args_null", {gemini(R"([{"functionCall":{"name":"f","args":null}}])")}, G},
        RefuseCase{"name_missing", {gemini(R"([{"functionCall":{"args":{}}}])")}, G},
        RefuseCase{"seventeen_calls", {seventeen_calls()}, G},
        RefuseCase{
            "max_tokens", {gemini(R"([{"text":"x"}])", R"(,"finishReason":"MAX_TOKENS")")}, texts::kGeminiUnfinished},
        RefuseCase{"unspecified_finish", {gemini(R"([])", R"(,"finishReason":"FINISH_REASON_UNSPECIFIED")")}, "open"},
        RefuseCase{"duplicate_ids_at_stop",
                   {gemini(R"([{"functionCall":{"name":"a","id":"x"}},{"functionCall":{"name":"b","id":"x"}}])",
                           R"(,"finishReason":"STOP")")},
                   texts::kBadToolCalls}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
