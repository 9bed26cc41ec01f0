// Forking a session at a message, through the runtime and on stored histories.
#include <gtest/gtest.h>

#include <thread>

#include "agent_server/common/shown.hpp"
#include "agent_server/common/texts.hpp"
#include "agent_server/session/fork.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/small_disk.hpp"

namespace {

namespace fork = tovira_app_server::session::fork;
using runtime_test::chat_answer;
using runtime_test::Harness;
using runtime_test::Json;
namespace json = tovira::platform::json;

Json J(const std::string& s) { return *json::parse(s); }

// A message without an ID gives an empty string, so an ID that was not filled in would show up in
// the comparison.
std::vector<std::string> ids(const std::vector<Json>& list) {
  std::vector<std::string> out;
  for (const Json& m : list) out.push_back(m.value("ID", ""));
  return out;
}

TEST(ForkPrefix, CutsAtTheNamedMessageAndCleansTheCopy) {
  std::vector<Json> h{
      J(R"({"Role":"user","Content":"first"})"),
      J(R"({"ID":"a1","Role":"assistant","Content":"","ToolCalls":[{"id":"c1","name":"x","arguments":"{}"}]})"),
      J(R"({"ID":"t1","Role":"tool","ToolCallID":"c1","Content":"r"})"),
      J(R"({"ID":"s1","Role":"user","Content":"（上一步截屏的画面）"})"),
      J(R"({"ID":"h1","Role":"user","Content":"hidden","Shown":{"Hidden":true}})"),
      J(R"({"Role":"assistant","Content":"answer"})"),
      J(R"({"ID":"u2","Role":"user","Content":"second"})"),
  };
  // Messages without an ID get one made from their role and their place in the source: the answer
  // is at index 5 there and becomes msg_h5, although it is fifth in the copy. The screenshot
  // message s1 is left out, while the hidden h1 is kept.
  EXPECT_EQ(ids(*fork::prefix(h, "")), (std::vector<std::string>{"user_h0", "a1", "t1", "h1", "msg_h5", "u2"}));
  // The cut falls after t1 and not directly after a1, because an assistant message with tool calls
  // has to keep its results.
  EXPECT_EQ(ids(*fork::prefix(h, "a1")), (std::vector<std::string>{"user_h0", "a1", "t1"}));
  EXPECT_EQ(ids(*fork::prefix(h, "msg_h5")), (std::vector<std::string>{"user_h0", "a1", "t1", "h1", "msg_h5"}));
  // Being part of a copy does not make a message a valid cut point: t1 and h1 are both copied
  // above, yet naming them is refused like an unknown ID.
  for (const char* bad : {"t1", "h1", "nothing"})
    EXPECT_EQ(fork::prefix(h, bad).error().message(), "要派生的消息已不存在");
  // A missing tool result ends the copy before its assistant message.
  std::vector<Json> open{J(R"({"ID":"u","Role":"user","Content":"q"})"),
                         J(R"({"ID":"a","Role":"assistant","ToolCalls":[{"id":"c1"},{"id":"c2"}]})"),
                         J(R"({"ID":"t","Role":"tool","ToolCallID":"c1","Content":"r"})"),
                         J(R"({"ID":"u3","Role":"user","Content":"later"})")};
  // Call c2 has no result, so the assistant message goes, and with it the result of c1 and the
  // later user message.
  EXPECT_EQ(ids(*fork::prefix(open, "")), (std::vector<std::string>{"u"}));
  // The name made from role and position matches even though the message has its own ID "x".
  EXPECT_TRUE(fork::matches_id(J(R"({"ID":"x","Role":"user"})"), "user", 4, "user_h4"));
}

class ForkTest : public ::testing::Test {
 protected:
  Harness t;
  std::string sid;
  void SetUp() override { sid = t.start_session(); }
  // Runs one full turn and returns when the session can be forked. A failed assertion in here
  // leaves only this helper, not the calling test.
  void turn(const std::string& text, const std::string& answer) {
    // The reply is queued first because the model may be asked as soon as the turn starts.
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer(answer)));
    // Counted before the start, so the wait below is for this turn's notice and not for one from
    // an earlier turn.
    std::size_t done = t.count("turn/completed");
    ASSERT_TRUE(t.turn_start(sid, "r_" + text, text).contains("result"));
    ASSERT_TRUE(t.wait_for("turn/completed", done + 1));
    // The completion notice alone does not show that the session is idle, and a fork is refused
    // while a turn is running. The wait ends after 300 steps of 10 ms, about 3 seconds, whether or
    // not the session became idle.
    for (int i = 0; i < 300 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Json send_fork(const Json& params) {
    return t.send(json::dump(Json{{"id", 9}, {"method", "session/fork"}, {"params", params}}));
  }
};

TEST_F(ForkTest, ForkAtAMiddleMessage) {
  // Gives the source a padded title and config keys with different fates: the approval policy must
  // reach the fork, parentId and contextUsage must not.
  t.h.sql(
      "UPDATE sessions SET title='  Plans  ', workdir='/tmp/w', config=json_set(config,'$.title','Plans',"
      "'$.parentId','p','$.contextUsage',json('{\"input\":3}'),'$.approvalPolicy','auto')");
  turn("one", "first answer");
  turn("two", "second answer");
  // Taken after both turns, so the comparison at the end shows that forking left the source
  // untouched.
  std::string source_before = t.h.sql("SELECT title,config,messages,turn_count FROM sessions WHERE id='" + sid + "'");
  std::string transcript_before = t.h.sql("SELECT count(*) FROM transcript WHERE session_id='" + sid + "'");
  // The first assistant answer: its stored ID.
  Json messages = J(t.h.sql("SELECT messages FROM sessions WHERE id='" + sid + "'"));
  // Two turns give a question and an answer each, so index 1 is the first answer.
  ASSERT_EQ(messages.size(), 4u);
  std::string at = messages[1]["ID"];
  Json r = send_fork({{"sessionId", sid}, {"itemId", at}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  std::string fid = r["result"]["sessionId"];
  EXPECT_TRUE(fid.starts_with("s_"));
  // The two empty fields are the types of parentId and contextUsage, which the fork does not have.
  // The title is trimmed before the suffix is added, and the turn count is 1 because the cut falls
  // after the first of two turns.
  EXPECT_EQ(t.h.sql("SELECT title,workdir,turn_count,json_extract(config,'$.forkSourceId'),"
                    "json_extract(config,'$.forkItemId'),json_type(config,'$.parentId'),"
                    "json_type(config,'$.contextUsage'),json_extract(config,'$.approvalPolicy'),"
                    "json_extract(config,'$.model.model') FROM sessions WHERE id='" +
                    fid + "'"),
            "Plans (fork)|/tmp/w|1|" + sid + "|" + at + "|||auto|m\n");
  Json copied = J(t.h.sql("SELECT messages FROM sessions WHERE id='" + fid + "'"));
  // The question, its answer and a notice added at the end.
  ASSERT_EQ(copied.size(), 3u);
  EXPECT_EQ(copied[0]["Content"], messages[0]["Content"]);
  EXPECT_EQ(copied[1]["ID"], at);
  EXPECT_EQ(copied[2]["Content"], fork::kForkNotice);
  EXPECT_EQ(copied[2]["Shown"]["Hidden"], true);
  // Two and not three: the hidden notice is part of the messages but gets no transcript entry.
  EXPECT_EQ(t.h.sql("SELECT count(*) FROM transcript WHERE session_id='" + fid + "'"), "2\n");
  EXPECT_EQ(t.h.sql("SELECT title,config,messages,turn_count FROM sessions WHERE id='" + sid + "'"), source_before);
  EXPECT_EQ(t.h.sql("SELECT count(*) FROM transcript WHERE session_id='" + sid + "'"), transcript_before);

  // Forking the fork carries no second notice.
  Json again = send_fork({{"sessionId", fid}});
  std::string gid = again["result"]["sessionId"];
  Json twice = J(t.h.sql("SELECT messages FROM sessions WHERE id='" + gid + "'"));
  int notices = 0;
  // Without an itemId the whole history is copied, including the notice from the first fork. The
  // comparison adds 1 for each match, so a second notice would give 2.
  for (const Json& m : twice) notices += m.value("Content", "") == fork::kForkNotice;
  EXPECT_EQ(notices, 1);
}

TEST_F(ForkTest, TitlesModelAndAnUnansweredFirstCall) {
  struct Case {
    std::string title;
    std::string expected;
  };
  std::string long_title(300, 'x');
  // A blank title trims to nothing and leaves only the suffix with its leading space. The 300
  // letters are cut to 190 before the suffix, giving 197 characters.
  for (const Case& c : std::vector<Case>{{"   ", " (fork)"}, {long_title, std::string(190, 'x') + " (fork)"}}) {
    t.h.sql("UPDATE sessions SET title='" + c.title + "' WHERE id='" + sid + "'");
    Json r = send_fork({{"sessionId", sid}, {"model", {{"model", "other"}}}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    std::string fid = r["result"]["sessionId"];
    EXPECT_EQ(t.h.sql("SELECT title, model FROM sessions WHERE id='" + fid + "'"), c.expected + "|other\n");
  }
  // Makes the history a single assistant message whose tool call has no result.
  t.h.sql(
      "UPDATE sessions SET messages='[{\"ID\":\"a\",\"Role\":\"assistant\",\"ToolCalls\":[{\"id\":\"c\"}]}]' "
      "WHERE id='" +
      sid + "'");
  Json r = send_fork({{"sessionId", sid}, {"itemId", "a"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  std::string fid = r["result"]["sessionId"];
  // Naming this message is no error, but the unanswered call removes it from the copy. What
  // remains is the notice alone: one message, no turn and no transcript entry.
  EXPECT_EQ(t.h.sql("SELECT turn_count, json_array_length(messages) FROM sessions WHERE id='" + fid + "'"), "0|1\n");
  EXPECT_EQ(t.h.sql("SELECT count(*) FROM transcript WHERE session_id='" + fid + "'"), "0\n");
}

TEST_F(ForkTest, Refusals) {
  struct Case {
    Json params;
    std::string message;
  };
  // These four refusals share the code -32602, so only the text tells them apart.
  for (const Case& c : std::vector<Case>{{Json::object(), "需要会话 ID"},
                                         {{{"sessionId", sid}, {"itemId", 3}}, "派生位置无效"},
                                         {{{"sessionId", "s_none"}}, "原会话不存在或已归档"},
                                         {{{"sessionId", sid}, {"itemId", "gone"}}, "要派生的消息已不存在"}}) {
    Json r = send_fork(c.params);
    EXPECT_EQ(r["error"]["code"], -32602) << r.dump();
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  // A submission row marked as running is enough to block the fork; no real turn is needed.
  t.h.sql("INSERT INTO submissions VALUES('" + sid + "','x','f','t','running','{}',0)");
  Json running = send_fork({{"sessionId", sid}});
  EXPECT_EQ(running["error"]["message"], "请先等待当前轮次结束，或处理待核对的运行记录");
  // The source is still the only session, so no refused fork left a row behind.
  EXPECT_EQ(t.h.sql("SELECT count(*) FROM sessions"), "1\n");
}

// A fork that finds no room on the disk of the sessions database says so in the user's words,
// naming the file, and changes nothing: once there is room again, the same fork succeeds.
TEST_F(ForkTest, AForkOnAFullDiskSaysTheDiskIsFull) {
  turn("one", "first answer");
  std::string why;
  auto disk = tovira::testing::SmallDisk::mount(t.h.agent_home(), 4 * 1024 * 1024, why);
  // Where the small disk cannot be mounted the test is skipped with the reason, not failed.
  if (!disk) GTEST_SKIP() << why;
  // Enough to need pages the disk no longer has.
  t.h.sql("UPDATE sessions SET title=replace(hex(zeroblob(100000)),'00','tt') WHERE id='" + sid + "'");
  // Read after the long title is stored and before the disk is filled, so that only the fork could
  // change it.
  const std::string before = t.h.sql("SELECT count(*), sum(length(messages)) FROM sessions");
  ASSERT_TRUE(disk->fill());
  Json r = send_fork({{"sessionId", sid}});
  // The JSON-RPC code for an internal error, unlike the -32602 used when the request itself is
  // refused.
  EXPECT_EQ(r["error"]["code"], -32603) << r.dump();
  EXPECT_EQ(r["error"]["message"], tovira_app_server::common::Shown(tovira_app_server::common::texts::kStoreDiskFull)
                                       .with(t.h.database().string())
                                       .text());
  // The same counts and lengths show that the failed fork left no partial session. The repeated
  // request then succeeds without a restart in between.
  disk->make_room();
  EXPECT_EQ(t.h.sql("SELECT count(*), sum(length(messages)) FROM sessions"), before);
  EXPECT_TRUE(send_fork({{"sessionId", sid}}).contains("result"));
}

}  // namespace
