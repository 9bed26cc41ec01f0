// Compaction inside whole turns: a small context window makes the first round due, the
// same model writes the handoff summary, and the checkpoint replaces the stored messages.
#include <gtest/gtest.h>

#include "agent_server/chat_model/texts.hpp"
#include "agent_server/context/texts.hpp"
#include "agent_server/turn/texts.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
namespace texts = tovira_app_server::turn::texts;
namespace model_texts = tovira_app_server::chat_model::texts;

class CompactingTurns : public ::testing::Test, protected LoopFixture {
 protected:
  // An earlier exchange long enough that dropping its answer makes the checkpoint smaller.
  std::string session_with_history() {
    std::string sid = start(R"(,"contextWindow":200)");
    std::string answer(3000, 'x');
    sql("UPDATE sessions SET messages='[{\"ID\":\"u0\",\"Role\":\"user\",\"Content\":\"earlier question\"},"
        "{\"ID\":\"a0\",\"Role\":\"assistant\",\"Content\":\"" +
        answer + "\"}]'");
    return sid;
  }
};

TEST_F(CompactingTurns, ADueRoundCompactsOnceAndRewritesTheStoredMessages) {
  std::string sid = session_with_history();
  models.push(ScriptedReply::sse(text_stream({"Progress so far."})));
  models.push(ScriptedReply::sse(text_stream({"answer"})));
  Outcome out = run(admit(sid, "go on"));
  ASSERT_FALSE(out.closing["params"].contains("error")) << out.closing.dump();

  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 2u);
  Json summary_request = calls[0].json();
  EXPECT_FALSE(summary_request.contains("tools"));
  EXPECT_EQ(summary_request["max_tokens"], 128);  // 200 / 8 raised to the floor
  EXPECT_EQ(summary_request["messages"].back()["content"], model_texts::kHandoff);

  auto notices = out.items("item/completed", "notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["text"], texts::kCompacted);
  auto shape = out.shape();
  auto notice_at = std::find(shape.begin(), shape.end(), "item/completed:notice");
  auto llm_at = std::find(shape.begin(), shape.end(), "item/started:llm");
  EXPECT_LT(notice_at, llm_at);

  // The request after the checkpoint: recent user messages, the summary, then the input.
  Json messages = calls[1].json()["messages"];
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1]["content"], "earlier question");
  std::string carried = messages[2]["content"].get<std::string>();
  EXPECT_TRUE(carried.starts_with(tovira_app_server::context::texts::kSummaryPreamble));
  EXPECT_TRUE(carried.ends_with("\n\nProgress so far."));
  EXPECT_NE(messages[3]["content"].get<std::string>().find("go on"), std::string::npos);

  // Stored: u0, the hidden summary, the turn's message, the answer.
  EXPECT_EQ(sql("SELECT json_extract(value,'$.ID') LIKE 'summary_%', json_extract(value,'$.Shown.Hidden'), "
                "json_extract(value,'$.Role') FROM sessions, json_each(sessions.messages)"),
            "0||user\n1|1|user\n0||user\n0||assistant\n");
  EXPECT_EQ(sql("SELECT json_extract(body,'$.count'), json_array_length(body,'$.records') FROM work_state "
                "WHERE kind='context-compactions'"),
            "1|1\n");
  EXPECT_EQ(sql("SELECT detail, failed FROM usage_events ORDER BY id"), "compact|0\n|0\n");
  EXPECT_EQ(sql("SELECT state FROM submissions"), "completed\n");
}

TEST_F(CompactingTurns, ASummaryCutAtItsCapNeverReplacesStoredMessages) {
  std::string sid = session_with_history();
  std::string before = sql("SELECT messages FROM sessions");
  models.push(ScriptedReply::sse(text_stream({"Progress so"}, "length")));
  Outcome out = run(admit(sid, "go on"));

  EXPECT_EQ(out.closing["params"]["error"], model_texts::kNoSummary);
  EXPECT_EQ(models.call_count(), 1u);
  EXPECT_TRUE(out.items("item/completed", "notice").empty());
  // Only the turn's own user message was added at admission.
  std::string after =
      sql("SELECT json_extract(messages,'$[0].ID'), json_extract(messages,'$[1].ID'), "
          "json_array_length(messages) FROM sessions");
  EXPECT_EQ(after, "u0|a0|3\n");
  EXPECT_EQ(sql("SELECT count(*) FROM work_state WHERE kind='context-compactions'"), "0\n");
  EXPECT_EQ(sql("SELECT detail, failed FROM usage_events ORDER BY id"), "compact|1\n");
  EXPECT_EQ(sql("SELECT state FROM submissions"), "uncertain\n");
}

TEST_F(CompactingTurns, OverflowBeforeAnyTextCompactsAndRepeatsAtOnce) {
  // No window: never due, but the provider's overflow answer still compacts.
  std::string sid = start();
  sql("UPDATE sessions SET messages='[{\"ID\":\"u0\",\"Role\":\"user\",\"Content\":\"earlier\"},"
      "{\"ID\":\"a0\",\"Role\":\"assistant\",\"Content\":\"" +
      std::string(3000, 'y') + "\"}]'");
  models.push(ScriptedReply::error(400, R"({"error":{"code":"context_length_exceeded","message":"too long"}})"));
  models.push(ScriptedReply::sse(text_stream({"Summary."})));
  models.push(ScriptedReply::sse(text_stream({"answer"})));
  Outcome out = run(admit(sid, "go"));
  ASSERT_FALSE(out.closing["params"].contains("error")) << out.closing.dump();
  EXPECT_EQ(models.call_count(), 3u);
  EXPECT_EQ(models.calls()[1].json()["max_tokens"], 4096);
  auto notices = out.items("item/completed", "notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["text"], texts::kCompacted);  // a compaction, not a retry notice
  auto llms = out.items("item/completed", "llm");
  ASSERT_EQ(llms.size(), 2u);
  EXPECT_EQ(llms[0]["toolFailed"], true);
  EXPECT_EQ(llms[1]["round"], 1);
  // The summary request is recorded as it ends; the failed attempt when the request repeats.
  EXPECT_EQ(sql("SELECT detail, failed FROM usage_events ORDER BY id"), "compact|0\n|1\n|0\n");
}

}  // namespace
