// One long conversation written by two processes of the application, and by a process killed
// in the middle of its writes: each turn sends the model the conversation as stored and
// stores its own messages after all of it, whatever the other process kept of its last turn.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/app_process.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;
using ServerProcess = tovira::testing::AppProcess;

std::string start_frame(const std::string& session, const std::string& request, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":7,"method":"turn/start","params":{"sessionId":")" + session + R"(","requestId":")" +
         request + R"(","text":")" + text + R"("}})";
}

// Hundreds of stored messages, long enough that a process keeps its parse and wire form.
void seed(Harness& t, const std::string& sid) {
  t.h.sql(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 299) UPDATE sessions SET "
      "messages=(SELECT json_group_array(json_object('ID','seed_'||i,'Role',CASE i % 2 WHEN 0 THEN 'user' ELSE "
      "'assistant' END,'Content','seeded message '||i||' '||printf('%.300c','x'),'At',1710408600000+i)) FROM n) "
      "WHERE id='" +
      sid + "'");
}

Json stored(Harness& t, const std::string& sid) {
  return json::parse(t.h.sql("SELECT messages FROM sessions WHERE id='" + sid + "'")).value();
}

// The stored array holds `before` whole, then `added` more records.
::testing::AssertionResult extends(const Json& after, const Json& before, std::size_t added) {
  if (after.size() != before.size() + added)
    return ::testing::AssertionFailure() << after.size() << " records, not " << before.size() << " + " << added;
  for (std::size_t i = 0; i < before.size(); ++i)
    if (after[i] != before[i]) return ::testing::AssertionFailure() << "record " << i << " changed";
  return ::testing::AssertionSuccess();
}

// The text of every user and assistant record in `records` is in the request body.
::testing::AssertionResult carries(const std::string& body, const Json& records) {
  for (const Json& r : records) {
    auto content = json::get_str(r, "Content");
    if (!content || content->empty() || r.value("Role", "") == "tool") continue;
    std::string quoted = json::dump(Json(*content));
    if (body.find(quoted.substr(1, quoted.size() - 2)) == std::string::npos)
      return ::testing::AssertionFailure() << "the request lacks " << *content;
  }
  return ::testing::AssertionSuccess();
}

// A turn of the harness's own runtime; false when it did not complete.
bool own_turn(Harness& t, const std::string& sid, const std::string& request, const std::string& text,
              const std::string& answer) {
  t.models.push(ScriptedReply::sse(chat_answer(answer)));
  std::size_t done = t.count("turn/completed") + 1;
  if (!t.turn_start(sid, request, text).contains("result") || !t.wait_for("turn/completed", done, 30)) return false;
  for (int i = 0; i < 1000 && !t.idle(sid); ++i) std::this_thread::sleep_for(5ms);
  return t.idle(sid) && !t.last("turn/completed")["params"].contains("error");
}

TEST(TwoWriters, EachProcessTurnsOnWhatTheOtherStored) {
  Harness t;
  std::string sid = t.start_session();
  std::string other_sid = t.start_session();
  seed(t, sid);
  ServerProcess other(t.h.temp().path());
  ASSERT_TRUE(other.started());
  for (int round = 0; round < 3; ++round) {
    std::string n = std::to_string(round);
    Json before = stored(t, sid);
    std::size_t calls = t.models.call_count();
    ASSERT_TRUE(own_turn(t, sid, "here" + n, "asked here " + n, "answered here " + n));
    EXPECT_TRUE(carries(t.models.calls()[calls].request.body, before)) << "round " << round;
    Json mine = stored(t, sid);
    EXPECT_TRUE(extends(mine, before, 2)) << "round " << round;

    t.models.push(ScriptedReply::sse(chat_answer("answered there " + n)));
    calls = t.models.call_count();
    ASSERT_TRUE(other.send(start_frame(sid, "there" + n, "asked there " + n)));
    ASSERT_TRUE(other.wait_for("turn/completed")) << "round " << round;
    EXPECT_TRUE(carries(t.models.calls()[calls].request.body, mine)) << "round " << round;
    EXPECT_TRUE(extends(stored(t, sid), mine, 2)) << "round " << round;
  }

  // A tool that knows nothing of the stamps drops one of their triggers and writes over what
  // this process wrote last; a later process of the application puts the trigger back (here
  // while turning another session), and what the tool wrote is what the next turn here reads.
  ASSERT_TRUE(own_turn(t, sid, "last_here", "asked here last", "answered here last"));
  t.h.sql(
      "DROP TRIGGER history_stamp_update; UPDATE sessions SET messages=json_insert(messages,'$[#]',"
      "json_object('ID','by_tool','Role','user','Content','written by a tool')) WHERE id='" +
      sid + "'");
  other.kill_now();
  ServerProcess later(t.h.temp().path());
  ASSERT_TRUE(later.started());
  t.models.push(ScriptedReply::sse(chat_answer("elsewhere")));
  ASSERT_TRUE(later.send(start_frame(other_sid, "elsewhere", "another conversation")));
  ASSERT_TRUE(later.wait_for("turn/completed"));
  EXPECT_EQ(t.h.sql("SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'history_stamp_%'"), "3\n");
  Json before = stored(t, sid);
  std::size_t calls = t.models.call_count();
  ASSERT_TRUE(own_turn(t, sid, "after_tool", "asked after the tool", "answered after the tool"));
  EXPECT_NE(t.models.calls()[calls].request.body.find("written by a tool"), std::string::npos);
  EXPECT_TRUE(extends(stored(t, sid), before, 2));
  EXPECT_TRUE(t.models.problems().empty());
}

// A process killed at any point of its turn leaves either all of what the turn writes in one
// transaction or none of it; the other process's next turn reads what is there and loses none
// of it, however far the killed turn got.
TEST(TwoWriters, AProcessKilledMidTurnNeverLeavesTheOtherAStaleHistory) {
  Harness t;
  std::string sid = t.start_session();
  seed(t, sid);
  ASSERT_TRUE(own_turn(t, sid, "first", "the first question", "the first answer"));
  for (int round = 0; round < 8; ++round) {
    std::string n = std::to_string(round);
    ScriptedReply slow = ScriptedReply::sse(chat_answer("cut off there " + n + " " + std::string(64, 'y')), 8);
    slow.chunk_delay = 1ms;
    t.models.push(slow);
    {
      ServerProcess killed(t.h.temp().path());
      ASSERT_TRUE(killed.started());
      std::size_t sent = t.models.call_count();
      ASSERT_TRUE(killed.send(start_frame(sid, "killed" + n, "asked before the kill " + n)));
      // From before its admission to after its final save.
      if (round > 0) {
        ASSERT_TRUE(t.models.wait_for_calls(sent + 1, 20s));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(round * round));
      ASSERT_TRUE(WIFSIGNALED(killed.kill_now()));
    }
    EXPECT_EQ(t.h.sql("PRAGMA integrity_check"), "ok\n");
    std::string running = t.h.sql("SELECT request_id FROM submissions WHERE session_id='" + sid +
                                  "' AND state IN ('running','uncertain')");
    for (std::size_t at = 0, nl; (nl = running.find('\n', at)) != std::string::npos; at = nl + 1)
      t.send(R"({"id":5,"method":"session/recover","params":{"sessionId":")" + sid +
             R"(","action":"dismiss","requestId":")" + running.substr(at, nl - at) + R"("}})");
    Json before = stored(t, sid);
    std::size_t calls = t.models.call_count();
    ASSERT_TRUE(own_turn(t, sid, "here" + n, "asked here " + n, "answered here " + n)) << "round " << round;
    EXPECT_TRUE(carries(t.models.calls()[calls].request.body, before)) << "round " << round;
    EXPECT_TRUE(extends(stored(t, sid), before, 2)) << "round " << round;
  }
}

}  // namespace
