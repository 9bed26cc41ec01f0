// Turns share the process's HTTP client: one turn after another keeps using the model
// server's connection, and interrupting one of two running turns ends only its own stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::Ending;
using tovira::testing::ScriptedReply;

// Waits up to 500 times 10 ms, about five seconds, and asks once more at the end, so a session
// freed during the last sleep still counts.
bool wait_idle(Harness& t, const std::string& sid) {
  for (int i = 0; i < 500 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return t.idle(sid);
}

TEST(RuntimeConnections, TurnsInARowReuseOneConnection) {
  Harness t;
  std::string sid = t.start_session();
  for (int i = 0; i < 3; ++i) t.models.push(ScriptedReply::sse(chat_answer("answer " + std::to_string(i)), 9));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.turn_start(sid, "r" + std::to_string(i), "hi").contains("result"));
    // Events pile up over the whole test, so turn i waits for i + 1 completions. The idle wait
    // follows because the next turn needs the session free.
    ASSERT_TRUE(t.wait_for("turn/completed", i + 1));
    ASSERT_TRUE(wait_idle(t, sid));
  }
  EXPECT_EQ(t.models.call_count(), 3u);
  // The server's own count is checked as well as the number on each request: three calls, one
  // accepted connection.
  EXPECT_EQ(t.models.http().connections_accepted(), 1u);
  auto calls = t.models.calls();
  for (const auto& call : calls) EXPECT_EQ(call.request.connection, 1u);
  EXPECT_TRUE(t.models.problems().empty());
}

TEST(RuntimeConnections, InterruptingOneOfTwoStreamsLeavesTheOtherRunning) {
  Harness t;
  std::string first = t.start_session();
  std::string second = t.start_session();
  ScriptedReply stall = ScriptedReply::sse(chat_answer("never finished"));
  stall.stall_after = 20;
  t.models.push(stall);
  ScriptedReply slow = ScriptedReply::sse(chat_answer("the whole answer arrives"), 8);
  // Spacing out the chunks keeps the second stream running while the first is interrupted; a fast
  // answer could be over before that.
  slow.chunk_delay = std::chrono::milliseconds(25);
  t.models.push(slow);

  ASSERT_TRUE(t.turn_start(first, "a", "one").contains("result"));
  // These replies are not tied to a session, so the order of the calls decides who gets which. The
  // first session must have taken the stalled reply before the second one starts.
  ASSERT_TRUE(t.models.wait_for_calls(1, std::chrono::seconds(10)));
  ASSERT_TRUE(t.turn_start(second, "b", "two").contains("result"));
  ASSERT_TRUE(t.models.wait_for_calls(2, std::chrono::seconds(10)));

  Json stopped =
      t.send(R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + first + R"("}})");
  EXPECT_EQ(stopped["result"]["interrupted"], true);
  ASSERT_TRUE(t.wait_for("turn/completed", 2));
  ASSERT_TRUE(wait_idle(t, first));
  ASSERT_TRUE(wait_idle(t, second));

  for (const auto& e : t.events()) {
    if (e["method"] != "turn/completed") continue;
    const Json& p = e["params"];
    if (p["sessionId"] == first) {
      EXPECT_EQ(p["error"], "已中断");
    } else {
      // An absent error and a null error both count as a normal end.
      EXPECT_FALSE(p.contains("error") && !p["error"].is_null()) << e.dump();
    }
  }
  // The interrupted request is stored as "uncertain", not as completed, while its neighbour's
  // record is unaffected.
  EXPECT_EQ(t.h.sql("SELECT request_id || ':' || state FROM submissions ORDER BY request_id"),
            "a:uncertain\nb:completed\n");

  // The server saw the interrupted stream's connection closed and the other finish whole.
  ASSERT_TRUE(t.models.http().wait_for_exchanges(2, std::chrono::seconds(10)));
  auto exchanges = t.models.http().exchanges();
  auto calls = t.models.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& x : exchanges) {
    // Exchanges are matched by connection, because the order in which the two ended is not fixed.
    if (x.request.connection == calls[0].request.connection) {
      EXPECT_EQ(x.ending, Ending::client_closed);
    } else {
      EXPECT_EQ(x.ending, Ending::completed);
    }
  }
  EXPECT_NE(calls[0].request.connection, calls[1].request.connection);

  // The next turn goes over the connection that finished cleanly.
  t.models.push(ScriptedReply::sse(chat_answer("again")));
  ASSERT_TRUE(t.turn_start(second, "c", "three").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 3));
  ASSERT_EQ(t.models.call_count(), 3u);
  EXPECT_EQ(t.models.calls()[2].request.connection, calls[1].request.connection);
  // Still two: the third turn opened no connection of its own.
  EXPECT_EQ(t.models.http().connections_accepted(), 2u);
}

}  // namespace
