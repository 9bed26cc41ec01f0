#include "agent_server/chat_model/wire/responses.hpp"

#include <gtest/gtest.h>

#include "agent_server/chat_model/texts.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace texts = cm::texts;
using chat_model_test::Collected;
using chat_model_test::J;

std::string summary_delta(const char* text, const char* output_index, const char* summary_index) {
  std::string e = R"({"type":"response.reasoning_summary_text.delta","delta":")" + std::string(text) + "\"";
  if (output_index) e += std::string(R"(,"output_index":)") + output_index;
  if (summary_index) e += std::string(R"(,"summary_index":)") + summary_index;
  return e + "}";
}

std::vector<std::string> observe(const std::vector<std::string>& events) {
  Collected seen;
  cm::DeltaSink sink(seen);
  cm::ResponseSummary summary;
  for (const auto& e : events) summary.observe(J(e), sink);
  return seen.pieces;
}

TEST(ResponseSummary, BlankLineBetweenParts) {
  EXPECT_EQ(observe({summary_delta("a", "0", "0"), summary_delta("b", "0", "0"), summary_delta("c", "0", "1"),
                     summary_delta("d", "1", "0")}),
            (std::vector<std::string>{"R:a", "R:b", "R:\n\n", "R:c", "R:\n\n", "R:d"}));
  EXPECT_EQ(observe({summary_delta("a", "0", "0"), summary_delta("b", "0", nullptr)}),
            (std::vector<std::string>{"R:a", "R:\n\n", "R:b"}));
  // A non-integer index counts as absent on both sides.
  EXPECT_EQ(observe({summary_delta("a", "\"0\"", nullptr), summary_delta("b", "-1", nullptr)}),
            (std::vector<std::string>{"R:a", "R:b"}));
  EXPECT_EQ(observe({summary_delta("", "0", "0"), summary_delta("a", "0", "1")}), (std::vector<std::string>{"R:a"}));
}

TEST(ResponseSummary, ReplayedOnlyWhenNothingStreamed) {
  std::string completed =
      R"({"type":"response.completed","response":{"status":"completed","output":[)"
      R"({"type":"reasoning","summary":[{"type":"summary_text","text":"one"},{"type":"other","text":"x"},{"type":"summary_text","text":""}]},)"
      R"({"type":"reasoning","summary":[{"type":"summary_text","text":"two"}]}]}})";
  EXPECT_EQ(observe({completed}), (std::vector<std::string>{"R:one", "R:\n\n", "R:two"}));
  EXPECT_EQ(observe({summary_delta("s", "0", "0"), completed}), (std::vector<std::string>{"R:s"}));
  std::string failed = completed;
  failed.replace(failed.find("\"completed\",\"output\""), 11, "\"failed\"");
  EXPECT_EQ(observe({failed}), std::vector<std::string>{});
}

TEST(HandleResponse, CompletionChecks) {
  auto run = [](const std::string& event, bool streamed) {
    Collected seen;
    cm::DeltaSink sink(seen);
    cm::Round round;
    auto r = cm::handle_response(J(event), streamed, sink, round);
    return r ? std::string(*r ? "done" : "open") + "|" + seen.text : r.error();
  };
  std::string message =
      R"({"type":"message","content":[{"type":"output_text","text":"a"},{"type":"refusal","refusal":"b"},{"type":"output_text","text":5}]})";
  auto completed = [](const std::string& output, const char* status = "completed") {
    return R"({"type":"response.completed","response":{"status":")" + std::string(status) + R"(","output":)" + output +
           "}}";
  };
  EXPECT_EQ(run(completed("[" + message + "]"), false), "done|ab");
  EXPECT_EQ(run(completed("[" + message + "]"), true), "done|");
  EXPECT_EQ(run(completed("[]"), true), texts::kResponsesIncomplete);
  EXPECT_EQ(run(completed("[" + message + "]", "in_progress"), false), texts::kResponsesIncomplete);
  EXPECT_EQ(run(completed(R"([{"type":"message","status":"incomplete"}])"), false), texts::kResponsesIncomplete);
  EXPECT_EQ(run(completed(R"([{"status":"completed"}])"), false), texts::kResponsesIncomplete);
  EXPECT_EQ(run(completed(R"([{"type":"function_call","call_id":"c","name":"n","arguments":{}}])"), false),
            texts::kBadToolCalls);
  EXPECT_EQ(
      run(R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"reasoning"}],"error":{"x":1}}})",
          false),
      texts::kResponsesIncomplete);
  EXPECT_EQ(run(R"({"type":"response.output_text.delta","delta":""})", false), "open|");
  EXPECT_EQ(run(R"({"type":"response.output_item.done","item":{"type":"function_call"}})", false), "open|");
  EXPECT_EQ(run(R"({"type":"response.incomplete"})", false), texts::kResponsesIncomplete);
}

}  // namespace
