#include "agent_server/chat_model/tool_calls.hpp"

#include <gtest/gtest.h>

#include "agent_server/chat_model/texts.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace tc = cm::tool_calls;
namespace texts = cm::texts;
using chat_model_test::Collected;
using chat_model_test::D;
using chat_model_test::J;
using chat_model_test::Json;
using cm::ToolCall;
using cm::WireProtocol;

ToolCall call(std::string id, std::string name = "read", std::string args = "{}") {
  return ToolCall{std::move(id), std::move(name), std::move(args)};
}

TEST(Validate, Limits) {
  std::vector<ToolCall> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(call("c" + std::to_string(i)));
  EXPECT_TRUE(tc::validate(sixteen));
  sixteen.push_back(call("c16"));
  EXPECT_EQ(tc::validate(sixteen).error(), texts::kBadToolCalls);

  struct Case {
    ToolCall call;
    bool ok;
  };
  std::vector<Case> cases = {
      {call(std::string(256, 'i')), true},
      {call(std::string(257, 'i')), false},
      {call(""), false},
      {call("a", std::string(128, 'n')), true},
      {call("a", std::string(129, 'n')), false},
      {call("a", ""), false},
      {call("a", "n", std::string(65536, 'x')), true},
      {call("a", "n", std::string(65537, 'x')), false},
      {call("a", "n", ""), true},
  };
  for (const auto& c : cases) EXPECT_EQ(tc::validate(std::vector<ToolCall>{c.call}).has_value(), c.ok);
  EXPECT_FALSE(tc::validate(std::vector<ToolCall>{call("same", "a"), call("same", "b")}));
  EXPECT_TRUE(tc::validate(std::vector<ToolCall>{call("a", "same"), call("b", "same")}));
}

TEST(ToolCallResponse, NeedsThreeStrings) {
  auto ok = ToolCall::response(J(R"({"type":"function_call","call_id":"c","name":"n","arguments":"{\"a\":1}"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, call("c", "n", R"({"a":1})"));
  EXPECT_EQ(ToolCall::response(J(R"({"call_id":"c","name":"n","arguments":{"a":1}})")).error(), texts::kBadToolCalls);
  EXPECT_FALSE(ToolCall::response(J(R"({"call_id":"c","name":"n"})")));
}

TEST(ToolCallList, WritesAndReadsBack) {
  std::vector<ToolCall> calls = {call("a", "x", "{\"k\": [1, 2]}"), call("b", "y", "")};
  Json list = tc::to_json(calls);
  EXPECT_EQ(D(list), R"([{"id":"a","name":"x","arguments":"{\"k\": [1, 2]}"},{"id":"b","name":"y","arguments":""}])");
  EXPECT_EQ(tc::read_list(list).value(), calls);
  EXPECT_EQ(tc::read_list(J(R"([["a","x","{}"]])")).value(), std::vector<ToolCall>{call("a", "x", "{}")});
  EXPECT_EQ(tc::read_list(J(R"([{"id":"a","name":"x","arguments":"{}","extra":1}])")).value().size(), 1u);
  EXPECT_FALSE(tc::read_list(J(R"([{"id":"a","name":"x"}])")));
  EXPECT_FALSE(tc::read_list(J(R"([{"id":"a","name":"x","arguments":{}}])")));
}

TEST(Definition, OpenAiForms) {
  Json d = J(R"({"name":"read","description":"Read","parameters":{"type":"object"}})");
  EXPECT_EQ(D(tc::definition(WireProtocol::ChatCompletions, d)),
            R"({"type":"function","function":{"name":"read","description":"Read","parameters":{"type":"object"}}})");
  EXPECT_EQ(D(tc::definition(WireProtocol::Responses, d)),
            R"({"name":"read","description":"Read","parameters":{"type":"object"},"type":"function","strict":false})");
  EXPECT_EQ(D(tc::definition(WireProtocol::Responses, J(R"({"type":"x","name":"n"})"))),
            R"({"type":"function","name":"n","strict":false})");
}

TEST(AppendCalls, ChatCompletionsAndResponses) {
  std::vector<ToolCall> calls = {call("c1", "read", R"({"p":1})")};
  Json items = Json::array();
  tc::append_calls(items, WireProtocol::ChatCompletions, "", calls, {});
  tc::append_calls(items, WireProtocol::ChatCompletions, "", {}, {});
  EXPECT_EQ(
      D(items),
      R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}}]},)"
      R"({"role":"assistant","content":""}])");

  Json responses = Json::array();
  tc::append_calls(responses, WireProtocol::Responses, "hi", calls, {});
  EXPECT_EQ(
      D(responses),
      R"([{"role":"assistant","content":"hi"},{"type":"function_call","call_id":"c1","name":"read","arguments":"{\"p\":1}"}])");
  std::vector<Json> replay = {J(R"({"type":"reasoning","encrypted_content":"E"})")};
  Json replayed = Json::array();
  tc::append_calls(replayed, WireProtocol::Responses, "hi", calls, replay);
  EXPECT_EQ(D(replayed), R"([{"type":"reasoning","encrypted_content":"E"}])");

  EXPECT_EQ(D(tc::output(WireProtocol::Responses, "c1", "done")),
            R"({"type":"function_call_output","call_id":"c1","output":"done"})");
  EXPECT_EQ(D(tc::output(WireProtocol::ChatCompletions, "c1", "done")),
            R"({"role":"tool","tool_call_id":"c1","content":"done"})");
}

TEST(Replayable, SameRouteOnly) {
  Json route = J(R"({"providerId":3,"protocol":"responses","baseUrl":"https://h/v1","model":"m"})");
  Json state = J(R"({"providerId":3,"protocol":"responses","baseUrl":"https://h/v1","model":"m","output":[{"a":1}]})");
  ASSERT_NE(tc::replayable(&state, route), nullptr);
  EXPECT_EQ(D(*tc::replayable(&state, route)), R"([{"a":1}])");
  EXPECT_EQ(tc::replayable(nullptr, route), nullptr);
  Json other_base = state;
  other_base["baseUrl"] = "https://other/v1";
  EXPECT_EQ(tc::replayable(&other_base, route), nullptr);
  Json not_array = state;
  not_array["output"] = "x";
  EXPECT_EQ(tc::replayable(&not_array, route), nullptr);
  Json float_id = state;
  float_id["providerId"] = 3.0;
  EXPECT_EQ(tc::replayable(&float_id, route), nullptr);
  Json no_ids = J(R"({"protocol":"p","output":[1]})");
  EXPECT_NE(tc::replayable(&no_ids, J(R"({"protocol":"p","providerId":3.0})")), nullptr);
}

// Applies chunks in order; the first failure's text, or "done:N" with the finish count.
std::string apply_all(tc::ChatCalls& calls, const std::vector<const char*>& events, Collected& seen) {
  cm::DeltaSink sink(seen);
  int finishes = 0;
  for (const char* e : events) {
    auto r = calls.apply(J(e), sink);
    if (!r) return r.error().message;
    finishes += *r;
  }
  return "done:" + std::to_string(finishes);
}

TEST(ChatCalls, AssemblesFragmentsByIndex) {
  tc::ChatCalls calls;
  Collected seen;
  EXPECT_EQ(
      apply_all(
          calls,
          {R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"b","type":"function","function":{"name":"wr","arguments":"{\"x\""}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"b","function":{"name":"ite","arguments":":1}"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"read"}}],"content":"hi"}}]})",
           R"({"choices":[{"delta":{"content":""},"finish_reason":null}],"usage":null})",
           R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"},
          seen),
      "done:1");
  EXPECT_EQ(seen.text, "hi");
  auto round = std::move(calls).finish({}, J(R"({"tools":[]})"));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->tool_calls, (std::vector<ToolCall>{call("a", "read", ""), call("b", "write", R"({"x":1})")}));
  EXPECT_FALSE(round->ended_normally);
  EXPECT_TRUE(round->output.empty());
}

struct ChunkCase {
  const char* name;
  std::vector<const char*> events;
  std::string expected;
};
class ChatCallsRefuse : public ::testing::TestWithParam<ChunkCase> {};
TEST_P(ChatCallsRefuse, Chunks) {
  tc::ChatCalls calls;
  Collected seen;
  EXPECT_EQ(apply_all(calls, GetParam().events, seen), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ChatCallsRefuse,
    ::testing::Values(
        ChunkCase{"index_16", {R"({"choices":[{"delta":{"tool_calls":[{"index":16}]}}]})"}, texts::kBadToolCalls},
        ChunkCase{"index_negative", {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})"}, texts::kBadToolCalls},
        ChunkCase{
            "index_fraction", {R"({"choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})"}, texts::kBadToolCalls},
        ChunkCase{
            "index_exponent", {R"({"choices":[{"delta":{"tool_calls":[{"index":1e0}]}}]})"}, texts::kBadToolCalls},
        ChunkCase{"index_text", {R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})"}, texts::kBadToolCalls},
        ChunkCase{"type_other",
                  {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"type":"code"}]}}]})"},
                  texts::kBadToolCalls},
        ChunkCase{"type_missing", {R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})"}, "done:0"},
        ChunkCase{"id_changes",
                  {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a"}]}}]})",
                   R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"b"}]}}]})"},
                  texts::kBadToolCalls},
        ChunkCase{"id_repeated",
                  {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a"}]}}]})",
                   R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a"}]}}]})"},
                  "done:0"},
        ChunkCase{"second_choice_ignored",
                  {R"({"choices":[{"delta":{}},{"delta":{"tool_calls":[{"index":99}]}}]})"},
                  "done:0"},
        ChunkCase{
            "name_repeated_past_limit",
            {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"0123456789012345678901234567890123456789012345678901234567890123"}}]}}]})",
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"0123456789012345678901234567890123456789012345678901234567890123"}}]}}]})",
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"x"}}]}}]})"},
            texts::kBadToolCalls}),
    [](const auto& info) { return std::string(info.param.name); });

struct FinishCase {
  const char* name;
  std::vector<const char*> events;
  const char* body;
  std::string expected;  // "calls:N normal:B" or the failure text
};
class ChatFinish : public ::testing::TestWithParam<FinishCase> {};
TEST_P(ChatFinish, Ends) {
  tc::ChatCalls calls;
  Collected seen;
  ASSERT_EQ(apply_all(calls, GetParam().events, seen).substr(0, 5), "done:");
  auto r = std::move(calls).finish({}, J(GetParam().body));
  std::string got = r ? "calls:" + std::to_string(r->tool_calls.size()) + " normal:" + (r->ended_normally ? "1" : "0")
                      : r.error().message;
  EXPECT_EQ(got, GetParam().expected);
}
constexpr const char* kCall =
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"n","arguments":"{}"}}]}}]})";
INSTANTIATE_TEST_SUITE_P(
    Table, ChatFinish,
    ::testing::Values(FinishCase{"stop", {R"({"choices":[{"finish_reason":"stop"}]})"}, "{}", "calls:0 normal:1"},
                      FinishCase{"length", {R"({"choices":[{"finish_reason":"length"}]})"}, "{}", "calls:0 normal:0"},
                      FinishCase{"announced_without_calls",
                                 {R"({"choices":[{"finish_reason":"tool_calls"}]})"},
                                 R"({"tools":[]})",
                                 texts::kBadToolCalls},
                      FinishCase{"calls_then_tool_calls",
                                 {kCall, R"({"choices":[{"finish_reason":"tool_calls"}]})"},
                                 R"({"tools":[]})",
                                 "calls:1 normal:0"},
                      FinishCase{"calls_then_stop_with_tools",
                                 {kCall, R"({"choices":[{"finish_reason":"stop"}]})"},
                                 R"({"tools":[]})",
                                 "calls:1 normal:1"},
                      FinishCase{"calls_then_stop_without_tools",
                                 {kCall, R"({"choices":[{"finish_reason":"stop"}]})"},
                                 "{}",
                                 texts::kBadToolCalls},
                      FinishCase{"calls_then_length",
                                 {kCall, R"({"choices":[{"finish_reason":"length"}]})"},
                                 R"({"tools":[]})",
                                 texts::kBadToolCalls},
                      FinishCase{"calls_but_no_tools",
                                 {kCall, R"({"choices":[{"finish_reason":"tool_calls"}]})"},
                                 R"({"tools":null})",
                                 texts::kToolsNotOffered},
                      FinishCase{"empty_call_fails_validation",
                                 {R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})",
                                  R"({"choices":[{"finish_reason":"tool_calls"}]})"},
                                 R"({"tools":[]})",
                                 texts::kBadToolCalls}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
