// The pure parts of compaction and of the runtime state: when a checkpoint is due, the
// limits derived from the window, the replacement list, the excerpt, the compaction
// history, and when the model sees the runtime state.
#include <gtest/gtest.h>

#include "agent_server/chat_model/model.hpp"
#include "agent_server/turn/compaction.hpp"
#include "agent_server/context/store.hpp"
#include "agent_server/context/texts.hpp"
#include "agent_server/turn/runtime_state.hpp"
#include "agent_server/turn/texts.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
namespace store = tovira_app_server::context;

// Joins the gtest fixture with the loop fixture for the tests that need a stored session or an
// admitted turn; tests of plain functions use TEST instead.
class Checkpoints : public ::testing::Test, protected LoopFixture {};

TEST_F(Checkpoints, DueAtNineTenthsOfAKnownWindow) {
  turn::Turn t = admit(start(), "hi");
  uint64_t estimate = t.model->request().estimate();
  struct Case {
    int64_t window;
    int64_t reported;
    bool due;
  };
  // Windows chosen around the body's own estimate: threshold = window * 9 / 10.
  int64_t exact = static_cast<int64_t>((estimate * 10 + 8) / 9);  // threshold == estimate
  // The exact window is estimate * 10 / 9 rounded up: an estimate of 100 gives 112, whose
  // threshold is 100. Adding 2 gives 114 and a threshold of 102, just out of reach; adding 1 could
  // still round down to the estimate. The fourth case is due through the reported input alone. An
  // unknown window (0) is not due whatever was reported, and a window of 1 has a threshold of 0.
  for (const Case& c : {Case{0, 1000000, false}, Case{exact, 0, true}, Case{exact + 2, 0, false},
                        Case{exact + 2, exact, true}, Case{1, 0, true}}) {
    t.checkpoint.context_window = c.window;
    t.checkpoint.last_input = c.reported;
    EXPECT_EQ(turn::due(t.checkpoint, *t.model), c.due) << c.window << "/" << c.reported << " est " << estimate;
  }
}

TEST(CheckpointLimits, OutputCapAndExcerptBudget) {
  struct Case {
    uint64_t window, cap, budget;
  };
  // The cap is an eighth of the window held between 128 and 4096, and the budget a third held
  // between 256 and 30000. For 500 the quotients 62 and 166 are raised to the floors; for 8000
  // they stand as 1000 and 2666. An unknown window (0) gets 4096 and 4000 instead of the floors.
  for (const Case& c : {Case{0, 4096, 4000}, Case{500, 128, 256}, Case{8000, 1000, 2666}, Case{30000, 3750, 10000},
                        Case{90000, 4096, 30000}, Case{200000, 4096, 30000}}) {
    EXPECT_EQ(turn::summary_output_cap(c.window), c.cap) << c.window;
    EXPECT_EQ(turn::excerpt_budget(c.window), c.budget) << c.window;
  }
}

TEST(PreviousMessages, KeepsRecentVisibleUserMessagesWithinTheBudget) {
  std::vector<Json> messages = {
      J(R"({"ID":"sys","Role":"system","Content":"rules"})"),
      J(R"({"ID":"u1","Role":"user","Content":"old","Images":["i"],"audioTranscript":"t","Shown":{"Images":["i"],"Text":"old"}})"),
      J(R"({"ID":"a1","Role":"assistant","Content":"answer"})"),
      J(R"({"ID":"h","Role":"user","Content":"summary","Shown":{"Hidden":true}})"),
      J(R"({"ID":"u2","Role":"user","Content":"newer","visionDescription":"v"})"),
      J(R"({"ID":"cur","Role":"user","Content":"current"})"),
  };
  // The current message, the assistant's answer and the hidden user message are left out, leaving
  // the system message, u1, u2 and the new summary.
  auto out = store::previous_messages(messages, "cur", 100000, "S");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["ID"], "sys");
  // Comparing the dumped text also proves that images, transcript and vision description are gone,
  // both from the message and from its Shown part.
  EXPECT_EQ(json::dump(out[1]), R"({"ID":"u1","Role":"user","Content":"old","Shown":{"Text":"old"}})");
  EXPECT_EQ(json::dump(out[2]), R"({"ID":"u2","Role":"user","Content":"newer","Shown":null})");
  EXPECT_TRUE(out[3]["ID"].get<std::string>().starts_with("summary_"));
  EXPECT_EQ(out[3]["Content"], std::string(tovira_app_server::context::texts::kSummaryPreamble) + "\n\nS");
  // Being hidden, this summary would be passed over by a later compaction, just as message "h" was
  // here.
  EXPECT_EQ(json::dump(out[3]["Shown"]), R"({"Hidden":true})");

  // Window 50: budget 10; "newer" costs 2 + 4 and fits, "old" would bring 6 more and stops the walk.
  auto tight = store::previous_messages(messages, "cur", 50, "S");
  ASSERT_EQ(tight.size(), 3u);
  EXPECT_EQ(tight[1]["ID"], "u2");
  // A newest message beyond the budget leaves only the system message and the summary.
  messages.push_back(J(R"({"ID":"big","Role":"user","Content":")" + std::string(400, 'w') + R"("})"));
  // The walk goes from the newest message back and stops at the first that does not fit, so u2 is
  // not kept although it would fit alone.
  EXPECT_EQ(store::previous_messages(messages, "cur", 50, "S").size(), 2u);
}

TEST(HistoryExcerpt, BudgetedLinesOldestFirst) {
  std::vector<Json> messages = {J(R"({"Role":"user","Content":"question"})"), J(R"({"Role":"assistant","Content":""})"),
                                J(R"({"Role":"system","Content":"skip me"})"),
                                J(R"({"Role":"tool","Content":"result"})")};
  // Messages with empty content and system messages add no line.
  EXPECT_EQ(store::history_excerpt(messages, 4000), "user: question\n\ntool: result");
  // A budget too small gives an empty string, not a cut line.
  EXPECT_EQ(store::history_excerpt(messages, 19), "");

  std::string chinese;
  for (int i = 0; i < 10000; ++i) chinese += "字";
  std::string text = store::history_excerpt({J(R"({"Role":"user","Content":")" + chinese + R"("})")}, 4000);
  std::string marker = "\n[Excerpt shortened]\n";
  auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Of the 1988 characters kept, the first third (662) stands before the marker and the rest
  // (1326) after it. Each takes three bytes in UTF-8, so exact multiples of 3 also show that no
  // character was split.
  EXPECT_EQ(at, std::string("user: ").size() + 662 * 3);
  EXPECT_EQ(text.size() - at - marker.size(), 1326u * 3);
}

TEST_F(Checkpoints, CompactionHistoryKeepsTheLastFiftyRecords) {
  std::string sid = start();
  // Planted so that the later check can show that saving a compaction removes the usage figure,
  // which described the replaced messages.
  sql("UPDATE sessions SET config=json_set(config,'$.contextUsage',json('{\"input\":5}'))");
  std::vector<Json> list = {J(R"({"ID":"k","Role":"user","Content":"kept"})")};
  for (uint64_t i = 1; i <= 51; ++i) ASSERT_TRUE(store::save_compaction(h.agent_home(), sid, list, 100 + i, i));
  // The count goes on to 51 while the records stop at 50. The first save (before 101) has been
  // dropped, so the list runs from before 102 to after 51.
  EXPECT_EQ(sql("SELECT json_extract(body,'$.count'), json_array_length(body,'$.records'), "
                "json_extract(body,'$.records[0].before'), json_extract(body,'$.records[49].after') FROM work_state "
                "WHERE kind='context-compactions'"),
            "51|50|102|51\n");
  EXPECT_EQ(sql("SELECT messages, json_type(config,'$.contextUsage') FROM sessions"), json::dump(Json(list)) + "|\n");
  auto missing = store::save_compaction(h.agent_home(), "nope", list, 1, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), -32602);
  // A stored body with a negative count and an object in place of the list must not block the next
  // save, which starts again at one record.
  sql("UPDATE work_state SET body='{\"count\":-1,\"records\":{}}'");
  ASSERT_TRUE(store::save_compaction(h.agent_home(), sid, list, 9, 8));
  EXPECT_EQ(sql("SELECT json_extract(body,'$.count'), json_array_length(body,'$.records') FROM work_state"), "1|1\n");
}

TEST_F(Checkpoints, ContextUsageFollowsTheConfiguredModel) {
  std::string sid = start();
  turn::Turn t = admit(sid, "hi");
  ASSERT_TRUE(store::save_input(h.agent_home(), sid, t.checkpoint.model_config, 42, t.checkpoint.profile));
  EXPECT_EQ(sql("SELECT json_extract(config,'$.contextUsage.input'), json_extract(config,'$.contextUsage.route.model') "
                "FROM sessions"),
            "42|m\n");
  // Input measured under a model other than the session's configured one is ignored without an
  // error, so success here does not mean that a figure was stored.
  ASSERT_TRUE(store::save_input(h.agent_home(), sid, J(R"({"model":"other"})"), 7, t.checkpoint.profile));
  EXPECT_EQ(sql("SELECT json_extract(config,'$.contextUsage.input') FROM sessions"), "42\n");
}

TEST(RuntimeState, WhenTheModelSeesIt) {
  auto state = [](uint64_t estimate) { return Json::object({{"estimatedTokens", estimate}}); };
  struct Case {
    bool tools, goal;
    uint64_t round, window, estimate;
    bool sees;
  };
  // With tools, any one reason is enough: round 5 or 10, a goal, or an estimate of at least 70% of
  // a known window (70000 of 100000, but not 69999). The last case has no tools, and neither goal,
  // round nor estimate makes up for that.
  for (const Case& c :
       {Case{true, false, 5, 0, 0, true}, Case{true, false, 10, 0, 0, true}, Case{true, false, 3, 0, 0, false},
        Case{true, true, 3, 0, 0, true}, Case{true, false, 3, 100000, 70000, true},
        Case{true, false, 3, 100000, 69999, false}, Case{false, true, 5, 100000, 90000, false}})
    EXPECT_EQ(turn::model_sees_runtime(c.tools, c.goal, c.round, c.window, state(c.estimate)), c.sees)
        << c.round << " " << c.window << " " << c.estimate;
  // A negative estimate must not be read as unsigned, where -1 would become a huge number and pass
  // the 70% mark.
  EXPECT_FALSE(turn::model_sees_runtime(true, false, 3, 100000, Json::object({{"estimatedTokens", -1}})));
}

}  // namespace
