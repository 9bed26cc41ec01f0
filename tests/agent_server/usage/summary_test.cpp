// The totals and the four lists: what each counts, their order, ties and caps, and the
// exact shape of the answer.
#include <string>
#include <vector>

#include "tests/agent_server/usage/fixture.hpp"

namespace usage_test {
namespace {

// Now is 2024-03-12 12:00 EDT; a 7-day window starts 2024-03-06 00:00 EST.
const int64_t kSince = at(2024, 3, 6, 0, 0, kEst);
// Falls one day after the clock change, hence the EDT offset where kSince has EST. In a 7-day
// window this instant lands in days[5], as days[0] is 2024-03-06.
const int64_t kIn = at(2024, 3, 11, 10, 0, kEdt);

// Keys come back in the object's own iteration order and are not sorted here, so comparing the
// result with a list checks key order as well as presence.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// Flattens one text field of a result list so that a single comparison covers both its order and
// its length. The field must hold a string in each item, since the typed get does not convert
// numbers.
std::vector<std::string> column(const Json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item[key].get<std::string>());
  return out;
}

using Summary = UsageFixture;

// Compares the serialized text, so key order, number format and spacing are all pinned. With now
// at noon on 2024-03-12, two days start at 2024-03-11 00:00 EDT, and both events fall inside, one
// on each day. The single tool row feeds both the tools list and, through its detail, the skills
// list.
TEST_F(Summary, ExactAnswerForASmallHistory) {
  add_session("s_1", "Chat");
  add({.at = at(2024, 3, 11, 1, 0, kEdt),
       .kind = "model",
       .session_id = "s_1",
       .model = "m",
       .input = 3,
       .output = 4,
       .total = 7,
       .failed = 1});
  add({.at = at(2024, 3, 12, 11, 0, kEdt),
       .kind = "tool",
       .session_id = "s_1",
       .tool = "load_skill",
       .source = "builtin",
       .detail = "pdf",
       .duration_ms = 10});
  auto r = tovira_app_server::usage::query(home_.path(), 2, clock_);
  ASSERT_TRUE(r) << r.error();
  const std::string since = std::to_string(at(2024, 3, 11, 0, 0, kEdt));
  const std::string first = std::to_string(at(2024, 3, 11, 1, 0, kEdt));
  EXPECT_EQ(tovira::platform::json::dump(*r),
            "{\"since\":" + since + ",\"firstAt\":" + first +
                ",\"totals\":{\"input\":3,\"output\":4,\"total\":7,\"modelCalls\":1,\"modelFailed\":1,"
                "\"toolCalls\":1,\"toolFailed\":0,\"sessions\":1},"
                "\"models\":[{\"model\":\"m\",\"input\":3,\"output\":4,\"calls\":1,\"failed\":1}],"
                "\"tools\":[{\"tool\":\"load_skill\",\"source\":\"builtin\",\"calls\":1,\"failed\":0,\"avgMs\":10}],"
                "\"skills\":[{\"skill\":\"pdf\",\"uses\":1}],"
                "\"sessions\":[{\"sessionId\":\"s_1\",\"title\":\"Chat\",\"total\":7,\"calls\":1}],"
                "\"days\":[{\"day\":\"2024-03-11\",\"input\":3,\"output\":4,\"modelCalls\":1,\"toolCalls\":0},"
                "{\"day\":\"2024-03-12\",\"input\":0,\"output\":0,\"modelCalls\":0,\"toolCalls\":1}]}");
}

TEST_F(Summary, KeyOrderHoldsWithoutAndWithData) {
  const std::vector<std::string> top{"since", "firstAt", "totals", "models", "tools", "skills", "sessions", "days"};
  const std::vector<std::string> totals{"input",       "output",    "total",      "modelCalls",
                                        "modelFailed", "toolCalls", "toolFailed", "sessions"};
  // Nothing has called db() yet, so no database file exists and this is the answer for missing
  // data. It has to be taken before the first add, which creates the file.
  Json empty = summary(3);
  EXPECT_EQ(keys_of(empty), top);
  EXPECT_EQ(keys_of(empty["totals"]), totals);

  // These two rows are the least that puts an item in each list: the model row needs a session id
  // to be listed under sessions, and the tool row needs a detail to be listed under skills. The
  // [0] lookups below depend on that.
  add({.at = kIn, .kind = "model", .session_id = "s", .model = "m", .total = 1});
  add({.at = kIn, .kind = "tool", .tool = "load_skill", .detail = "x"});
  Json full = summary(7);
  EXPECT_EQ(keys_of(full), top);
  EXPECT_EQ(keys_of(full["totals"]), totals);
  EXPECT_EQ(keys_of(full["models"][0]), (std::vector<std::string>{"model", "input", "output", "calls", "failed"}));
  EXPECT_EQ(keys_of(full["tools"][0]), (std::vector<std::string>{"tool", "source", "calls", "failed", "avgMs"}));
  EXPECT_EQ(keys_of(full["skills"][0]), (std::vector<std::string>{"skill", "uses"}));
  EXPECT_EQ(keys_of(full["sessions"][0]), (std::vector<std::string>{"sessionId", "title", "total", "calls"}));
  EXPECT_EQ(keys_of(full["days"][0]), (std::vector<std::string>{"day", "input", "output", "modelCalls", "toolCalls"}));
  // Checked by type because an equality test would also accept a floating-point value such as 1.0.
  EXPECT_TRUE(full["since"].is_number_integer());
  for (const auto& [k, v] : full["totals"].items()) EXPECT_TRUE(v.is_number_integer()) << k;
}

// The three model rows inside the window give input 10+1+5=16, output 20+2+6=28 and total
// 30+3+11=44. The compaction row's 99 tokens and its failure enter none of these figures; it adds
// only its session to the distinct count.
TEST_F(Summary, TotalsCountWhatTheWindowHolds) {
  // One millisecond before the window, while the next row sits exactly on its start: the lower
  // bound is inclusive.
  add({.at = kSince - 1, .kind = "model", .session_id = "s_old", .input = 1000, .total = 1000});
  add({.at = kSince, .kind = "model", .session_id = "s_a", .input = 10, .output = 20, .total = 30});
  add({.at = kIn, .kind = "model", .session_id = "s_a", .input = 1, .output = 2, .total = 3, .failed = 1});
  add({.at = kIn, .kind = "model", .session_id = "", .input = 5, .output = 6, .total = 11});
  add({.at = kIn, .kind = "tool", .session_id = "s_tools", .tool = "t", .failed = 1});
  add({.at = kIn, .kind = "tool", .session_id = "s_tools", .tool = "t"});
  add({.at = kIn, .kind = "compaction", .session_id = "s_other", .input = 99, .total = 99, .failed = 1});

  Json r = summary(7);
  // firstAt is the oldest event in the whole table, so it may be earlier than since.
  EXPECT_EQ(r["firstAt"], kSince - 1);
  const Json& t = r["totals"];
  EXPECT_EQ(t["input"], 16);
  EXPECT_EQ(t["output"], 28);
  EXPECT_EQ(t["total"], 44);
  EXPECT_EQ(t["modelCalls"], 3);
  EXPECT_EQ(t["modelFailed"], 1);
  EXPECT_EQ(t["toolCalls"], 2);
  EXPECT_EQ(t["toolFailed"], 1);
  // s_a, the empty id, s_tools and s_other; s_old lies before the window.
  EXPECT_EQ(t["sessions"], 4);
  // Only the model rows with an id are listed; the tool-only and other-kind sessions are not.
  EXPECT_EQ(column(r["sessions"], "sessionId"), std::vector<std::string>{"s_a"});
  // The failed model row still counts in the day series.
  EXPECT_EQ(r["days"][5]["modelCalls"], 2);  // 2024-03-11
  // 1 from the failed row plus 5 from the row with an empty session id; neither property keeps a
  // row out of the day series.
  EXPECT_EQ(r["days"][5]["input"], 6);
  EXPECT_EQ(r["days"][0]["modelCalls"], 1);  // the event at since
}

// Ranking uses the stored total, not input plus output: "big" has only 2 of those but a total of
// 100. The tie models and "fewer" all reach 50, so two calls beat one, and then the name decides
// between tie_a and tie_b.
TEST_F(Summary, ModelsByTotalThenCallsThenNameCappedAtTwenty) {
  add({.at = kIn, .model = "big", .input = 1, .output = 1, .total = 100});
  // tie_b is written before tie_a, so insertion order cannot produce the expected result. Using i
  // as the failed flag makes one of each model's two calls a failure.
  for (const char* name : {"tie_b", "tie_a"})
    for (int i = 0; i < 2; ++i) add({.at = kIn, .model = name, .input = 3, .output = 4, .total = 25, .failed = i});
  add({.at = kIn, .model = "fewer", .total = 50});
  add({.at = kSince - 1, .model = "old", .total = 1000});
  Json r = summary(7);
  EXPECT_EQ(column(r["models"], "model"), (std::vector<std::string>{"big", "tie_a", "tie_b", "fewer"}));
  const Json& tie = r["models"][1];
  EXPECT_EQ(tie["input"], 6);
  EXPECT_EQ(tie["output"], 8);
  EXPECT_EQ(tie["calls"], 2);
  EXPECT_EQ(tie["failed"], 1);

  // The four models above keep the first places, which leaves 16 of the 20 for these: m100 at
  // index 4 through m115 at index 19. Starting at 100 keeps the names three digits long, so text
  // order equals numeric order.
  for (int i = 0; i < 25; ++i) add({.at = kIn, .model = "m" + std::to_string(100 + i), .total = 1});
  r = summary(7);
  ASSERT_EQ(r["models"].size(), 20u);
  EXPECT_EQ(r["models"][4]["model"], "m100");
  EXPECT_EQ(r["models"][19]["model"], "m115");
}

// Rows are grouped by tool and source together, so "read" appears twice. z_busy leads with five
// calls despite its name; the other three groups have two calls each and fall back to tool, then
// source.
TEST_F(Summary, ToolsByCallsThenToolThenSourceCappedAtForty) {
  for (int i = 0; i < 5; ++i) add({.at = kIn, .kind = "tool", .tool = "z_busy", .source = "builtin"});
  for (const auto& [tool, source] : std::vector<std::pair<std::string, std::string>>{
           {"read", "mcp:files"}, {"read", "builtin"}, {"alpha", "mcp:b"}}) {
    // A failed call still counts as a call and its duration enters the average: (1+2)/2 is 1.5 for
    // each pair.
    add({.at = kIn, .kind = "tool", .tool = tool, .source = source, .failed = 1, .duration_ms = 1});
    add({.at = kIn, .kind = "tool", .tool = tool, .source = source, .duration_ms = 2});
  }
  add({.at = kSince - 1, .kind = "tool", .tool = "old"});
  Json r = summary(7);
  ASSERT_EQ(r["tools"].size(), 4u);
  EXPECT_EQ(column(r["tools"], "tool"), (std::vector<std::string>{"z_busy", "alpha", "read", "read"}));
  EXPECT_EQ(column(r["tools"], "source"), (std::vector<std::string>{"builtin", "mcp:b", "builtin", "mcp:files"}));
  EXPECT_EQ(r["tools"][1]["calls"], 2);
  EXPECT_EQ(r["tools"][1]["failed"], 1);
  EXPECT_EQ(r["tools"][1]["avgMs"], 1);  // 1.5 truncated
  EXPECT_EQ(r["tools"][0]["avgMs"], 0);

  // Four groups are already listed, so 36 of these 45 single-call tools fit under the cap of 40,
  // t100 through t135.
  for (int i = 0; i < 45; ++i) add({.at = kIn, .kind = "tool", .tool = "t" + std::to_string(100 + i)});
  r = summary(7);
  ASSERT_EQ(r["tools"].size(), 40u);
  EXPECT_EQ(r["tools"][4]["tool"], "t100");
  EXPECT_EQ(r["tools"][39]["tool"], "t135");
}

// A use needs all of these: kind tool, tool load_skill, not failed, and a detail that is not
// empty. The calls below break one condition at a time, so pdf stays at 2 and ties with docx,
// which comes first by name.
TEST_F(Summary, SkillsAreSuccessfulNamedLoadSkillCallsCappedAtThirty) {
  auto skill = [&](const std::string& detail, int64_t failed = 0, const std::string& tool = "load_skill") {
    add({.at = kIn, .kind = "tool", .tool = tool, .source = "builtin", .detail = detail, .failed = failed});
  };
  for (int i = 0; i < 3; ++i) skill("xlsx");
  for (int i = 0; i < 2; ++i) skill("pdf"), skill("docx");
  skill("pdf", 1);          // failed: not a use
  skill("");                // no name
  skill("pdf", 0, "read");  // another tool's detail
  // Kind is checked too: a model row with the same tool and detail is not a use, nor does it add
  // to the tool calls.
  add({.at = kIn, .kind = "model", .tool = "load_skill", .detail = "pdf"});
  Json r = summary(7);
  EXPECT_EQ(column(r["skills"], "skill"), (std::vector<std::string>{"xlsx", "docx", "pdf"}));
  EXPECT_EQ(r["skills"][2]["uses"], 2);
  // The refused calls still count as tool calls.
  EXPECT_EQ(r["totals"]["toolCalls"], 10);
  // Of the ten tool calls (3 xlsx, 2 pdf, 2 docx, one failed, one unnamed, one by "read"), nine
  // belong to load_skill.
  EXPECT_EQ(r["totals"]["toolFailed"], 1);
  EXPECT_EQ(r["tools"][0]["tool"], "load_skill");
  EXPECT_EQ(r["tools"][0]["calls"], 9);

  // Three skills precede these, so 27 of the 35 fit under the cap of 30, k100 through k126.
  for (int i = 0; i < 35; ++i) skill("k" + std::to_string(100 + i));
  r = summary(7);
  ASSERT_EQ(r["skills"].size(), 30u);
  EXPECT_EQ(r["skills"][3]["skill"], "k100");
  EXPECT_EQ(r["skills"][29]["skill"], "k126");
}

// s_1 and s_2 tie at 10, the latter from 4+6, and the id breaks the tie. s_2 has no sessions row
// and must still be listed, with an empty title. The empty id is left out even though its 500
// would rank first.
TEST_F(Summary, SessionsByTotalThenIdWithTitlesCappedAtTen) {
  add_session("s_top", "Top chat");
  add_session("s_1", "One");
  add_session("s_tools", "Only tools");
  add({.at = kIn, .session_id = "s_top", .total = 100});
  add({.at = kIn, .session_id = "s_2", .total = 4});  // its session was deleted since
  add({.at = kIn, .session_id = "s_2", .total = 6});
  add({.at = kIn, .session_id = "s_1", .total = 10, .failed = 1});
  add({.at = kIn, .session_id = "", .total = 500});
  add({.at = kIn, .kind = "tool", .session_id = "s_tools"});
  add({.at = kSince - 1, .session_id = "s_old", .total = 1000});
  Json r = summary(7);
  EXPECT_EQ(column(r["sessions"], "sessionId"), (std::vector<std::string>{"s_top", "s_1", "s_2"}));
  EXPECT_EQ(column(r["sessions"], "title"), (std::vector<std::string>{"Top chat", "One", ""}));
  EXPECT_EQ(r["sessions"][2]["total"], 10);
  EXPECT_EQ(r["sessions"][2]["calls"], 2);
  EXPECT_EQ(r["sessions"][1]["calls"], 1);

  // Seven places remain after the three sessions above, so z10 through z16 are listed and the
  // other five are cut.
  for (int i = 0; i < 12; ++i) add({.at = kIn, .session_id = "z" + std::to_string(10 + i), .total = 1});
  r = summary(7);
  ASSERT_EQ(r["sessions"].size(), 10u);
  EXPECT_EQ(r["sessions"][3]["sessionId"], "z10");
  EXPECT_EQ(r["sessions"][9]["sessionId"], "z16");
}

TEST_F(Summary, TextOrderComparesBytes) {
  // Byte order puts upper case before lower case and ASCII before "é".
  for (const char* m : {"b", "\xC3\xA9", "B", "a"}) add({.at = kIn, .model = m, .total = 1});
  // All four models tie on total and calls, so the name alone decides: 0x42, 0x61, 0x62, then
  // 0xC3, the first byte of "é" in UTF-8.
  Json r = summary(7);
  EXPECT_EQ(column(r["models"], "model"), (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
}

TEST_F(Summary, AnOpenWriteTransactionIsNotSeenAndDoesNotBlock) {
  // In WAL mode a reader keeps seeing the last commit while another connection holds the write
  // lock. The mode must be set before BEGIN, since SQLite does not switch it inside a transaction.
  check(db().exec("PRAGMA journal_mode=WAL"));
  add({.at = kIn, .model = "committed", .total = 1});
  check(db().exec("BEGIN IMMEDIATE"));
  // Goes through the same connection that holds the transaction, so the row stays uncommitted,
  // whereas summary() is given only the home path and not this connection.
  add({.at = kIn, .model = "pending", .total = 1});
  Json during = summary(7);
  EXPECT_EQ(column(during["models"], "model"), std::vector<std::string>{"committed"});
  EXPECT_EQ(during["totals"]["modelCalls"], 1);
  check(db().exec("COMMIT"));
  Json after = summary(7);
  EXPECT_EQ(after["totals"]["modelCalls"], 2);
}

// db() already runs ensure_table when it creates the database, so the explicit call is the second
// one and must succeed on an existing table.
TEST_F(Summary, EnsureTableIsIdempotentAndCarriesTheIndex) {
  db();
  check(tovira_app_server::usage::ensure_table(db()));
  auto st = db().prepare("SELECT sql FROM sqlite_schema WHERE type='index' AND name='usage_events_at'");
  ASSERT_TRUE(st);
  auto row = st->step();
  // The outer check is for an error from step, the inner one for a row actually being there.
  ASSERT_TRUE(row && *row);
  EXPECT_NE(st->text(0).find("(at)"), std::string::npos) << st->text(0);
  // Every column but at and kind has its default.
  check(db().exec("INSERT INTO usage_events (at,kind) VALUES (1,'tool')"));
  auto defaults = db().prepare(
      "SELECT session_id,model,input,output,total,tool,source,detail,failed,duration_ms FROM usage_events");
  ASSERT_TRUE(defaults);
  ASSERT_TRUE(defaults->step().value_or(false));
  // The numbers are positions in the SELECT above: 0, 1 and 5 to 7 are text, the others integers.
  // The fallbacks "?" and -1 differ from the defaults, so a column without a value fails the test.
  for (int c : {0, 1, 5, 6, 7}) EXPECT_EQ(defaults->get_text(c).value_or("?"), "") << c;
  for (int c : {2, 3, 4, 8, 9}) EXPECT_EQ(defaults->get_i64(c).value_or(-1), 0) << c;
  // Leaving out either required column must make the insert fail, not store a row without it.
  EXPECT_FALSE(db().exec("INSERT INTO usage_events (at) VALUES (1)"));
  EXPECT_FALSE(db().exec("INSERT INTO usage_events (kind) VALUES ('tool')"));
}

}  // namespace
}  // namespace usage_test
