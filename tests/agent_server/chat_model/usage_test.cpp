#include "agent_server/chat_model/usage.hpp"

#include <gtest/gtest.h>

#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
using chat_model_test::J;
using cm::Tokens;
using cm::TokenUsage;
using cm::WireProtocol;

struct UsageCase {
  const char* name;
  WireProtocol protocol;
  std::vector<const char*> events;
  std::optional<int64_t> input, output, total;
};

class Observe : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Observe, KeepsTheLatestReportOfEachCount) {
  TokenUsage usage;
  for (const char* e : GetParam().events) usage.observe(GetParam().protocol, J(e));
  EXPECT_EQ(usage.input(), GetParam().input);
  EXPECT_EQ(usage.output(), GetParam().output);
  EXPECT_EQ(usage.total(), GetParam().total);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Observe,
    ::testing::Values(
        UsageCase{"chat_final_usage",
                  WireProtocol::ChatCompletions,
                  {R"({"choices":[]})", R"({"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})"},
                  12,
                  5,
                  17},
        UsageCase{
            "anthropic_cache_and_delta",
            WireProtocol::AnthropicMessages,
            {R"({"type":"message_start","message":{"usage":{"input_tokens":100,"cache_read_input_tokens":900,"output_tokens":1}}})",
             R"({"type":"message_delta","usage":{"output_tokens":250}})"},
            1000,
            250,
            std::nullopt},
        UsageCase{"anthropic_cache_without_input",
                  WireProtocol::AnthropicMessages,
                  {R"({"type":"message_start","message":{"usage":{"cache_read_input_tokens":900}}})"},
                  std::nullopt,
                  std::nullopt,
                  std::nullopt},
        UsageCase{"anthropic_other_events_ignored",
                  WireProtocol::AnthropicMessages,
                  {R"({"type":"content_block_delta","usage":{"output_tokens":3}})"},
                  std::nullopt,
                  std::nullopt,
                  std::nullopt},
        UsageCase{
            "gemini_thoughts_added_then_replaced",
            WireProtocol::Gemini,
            {R"({"usageMetadata":{"promptTokenCount":40,"candidatesTokenCount":10,"thoughtsTokenCount":30,"totalTokenCount":80}})",
             R"({"usageMetadata":{"candidatesTokenCount":12}})"},
            40,
            12,
            80},
        UsageCase{"invalid_counts",
                  WireProtocol::ChatCompletions,
                  {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":-1,"total_tokens":2147483648}})",
                   R"({"usage":{"prompt_tokens":"12"}})"},
                  std::nullopt,
                  std::nullopt,
                  std::nullopt},
        UsageCase{"largest_count",
                  WireProtocol::ChatCompletions,
                  {R"({"usage":{"prompt_tokens":2147483647}})"},
                  2147483647,
                  std::nullopt,
                  std::nullopt},
        UsageCase{
            "responses_only_inside_response",
            WireProtocol::Responses,
            {R"({"usage":{"input_tokens":1}})",
             R"({"type":"response.completed","response":{"usage":{"input_tokens":7,"output_tokens":3,"total_tokens":10}}})"},
            7,
            3,
            10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenUsageSettle, FillsWhatWasNotReported) {
  TokenUsage none;
  EXPECT_FALSE(none.settle());
  EXPECT_FALSE(none.complete());

  TokenUsage anthropic;
  anthropic.observe(WireProtocol::AnthropicMessages,
                    J(R"({"type":"message_start","message":{"usage":{"input_tokens":1000}}})"));
  anthropic.observe(WireProtocol::AnthropicMessages, J(R"({"type":"message_delta","usage":{"output_tokens":250}})"));
  EXPECT_EQ(anthropic.settle(), (Tokens{1000, 250, 1250}));
  EXPECT_EQ(anthropic.complete(), 1250);
  EXPECT_EQ(chat_model_test::D(anthropic.settle()->to_json()),
            R"({"inputTokens":1000,"outputTokens":250,"totalTokens":1250})");

  TokenUsage small_total;
  small_total.observe(WireProtocol::ChatCompletions,
                      J(R"({"usage":{"prompt_tokens":10,"completion_tokens":10,"total_tokens":5}})"));
  EXPECT_EQ(small_total.settle(), (Tokens{10, 10, 5}));
  EXPECT_EQ(small_total.complete(), 20);

  TokenUsage input_only;
  input_only.observe(WireProtocol::ChatCompletions, J(R"({"usage":{"prompt_tokens":10}})"));
  EXPECT_EQ(input_only.settle(), (Tokens{10, 0, 10}));
  EXPECT_FALSE(input_only.complete());
}

}  // namespace
