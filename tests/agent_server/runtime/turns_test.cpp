/*
 * Drives turns through the runtime against scripted model answers and checks them from three
 * sides: the notifications sent, the rows left in the store, and whether the session is free
 * again. Each test builds its own Harness, and those that reach the model push its answers before
 * starting the turn that will use them. Most turns start through the harness helper; tests that
 * need their own sink, or the unstarted turn itself, call dispatch and handle `d.pending`
 * themselves. Waits on "turn/completed" count from the start of the test, so a second turn is
 * awaited with 2, not 1.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <unistd.h>

#include <thread>

#include "platform/line_out/line_out.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;

// Follows one plain answer from request to stored transcript. The other tests check single aspects
// of this path, so a change in the notification sequence shows here first.
TEST(RuntimeTurns, TextAnswerEndToEnd) {
  Harness t;
  std::string sid = t.start_session();
  t.models.push(ScriptedReply::sse(chat_answer("Hello there"), 1));
  Json reply = t.turn_start(sid, "r1", "hi");
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  std::string turn_id = reply["result"]["turnId"];
  ASSERT_TRUE(t.wait_for("turn/completed", 1));

  auto methods = t.methods(sid);
  // Flattens the events into one string, adding the item's kind where there is an item: a start of
  // kind llm becomes "item/started(llm) ". Comparing the whole string also catches an extra,
  // missing or swapped notification, which separate lookups would let through.
  std::string order;
  for (const auto& e : t.events()) {
    order += e.value("method", "");
    if (const Json* item = json::get(e["params"], "item")) order += "(" + item->value("kind", "") + ")";
    order += " ";
  }
  EXPECT_EQ(order,
            "turn/started item/started(userMessage) item/completed(userMessage) turn/runtime item/started(llm) "
            "item/started(agentMessage) item/delta item/delta item/completed(llm) item/completed(agentMessage) "
            "turn/runtime turn/completed ");
  ASSERT_GE(methods.size(), 5u);
  EXPECT_EQ(methods.front(), "turn/started");
  EXPECT_EQ(methods.back(), "turn/completed");
  Json completed = t.events().back();
  EXPECT_EQ(completed["params"]["turnId"], turn_id);
  EXPECT_FALSE(completed["params"].contains("error")) << completed.dump();
  EXPECT_EQ(completed["params"]["usage"]["inputTokens"], 10) << completed.dump();
  // Nothing was pending and the turn ended cleanly: no queue notice.
  EXPECT_EQ(t.count("session/queueUpdated"), 0u);

  // Joins the pieces in arrival order, taking `delta` and falling back to `text`. Two deltas are
  // expected above, so the answer is whole only if both are kept and in order.
  std::string text;
  for (const auto& e : t.events())
    if (e["method"] == "item/delta") text += e["params"].value("delta", e["params"].value("text", ""));
  EXPECT_EQ(text, "Hello there");
  // The query helper gives one line per row, with columns joined by "|". An expected single line
  // therefore also proves that there is no second row.
  EXPECT_EQ(t.h.sql("SELECT state FROM submissions"), "completed\n");
  EXPECT_EQ(t.h.sql("SELECT json_extract(body,'$.Role') FROM transcript ORDER BY sequence"), "user\nassistant\n");
  EXPECT_EQ(t.h.sql("SELECT kind, input, output FROM usage_events WHERE kind='model'"), "model|10|2\n");
  // Polls for up to about a second (100 times 10 ms) so the check does not depend on this thread's
  // timing.
  for (int i = 0; i < 100 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(t.idle(sid));
}

// The turn's end leaves from the job that made the final save: by the time the page hears
// "turn/completed" the answer and the submission's state are stored and the session is
// free, and neither the notification nor the finishing step waited for an io thread.
TEST(RuntimeTurns, TheClosingLeavesFromTheFinalSaveWithTheAnswerStoredAndTheSessionFree) {
  Harness t;
  std::string sid = t.start_session();
  t.models.push(ScriptedReply::sse(chat_answer("stored first"), 1));
  // What the sink saw at the moment of "turn/completed". The three thread and session flags start
  // at the opposite of what is expected, so a value that was never recorded fails its check
  // instead of passing by default.
  struct Seen {
    std::mutex mutex;
    bool completed = false;
    bool on_pool = false;
    bool on_io = true;
    bool live = true;
    std::string state;
    std::string roles;
    std::string before;  // the method just before "turn/completed"
    std::string last;
  };
  // Shared because the sink is copied into the turn's task, which may still hold it after the test
  // body has moved on.
  auto seen = std::make_shared<Seen>();
  auto inner = t.sink();
  auto* executor = &t.executor_;
  auto* rt = &t.runtime();
  auto* h = &t.h;
  // The state is read inside the notification, not after the wait below. Read later, the rows and
  // the session could have reached their final state in the meantime, and the test would prove
  // nothing about order.
  tovira_app_server::runtime::EventSink sink = [=](const Json& n) {
    std::string method = n.value("method", "");
    if (method == "turn/completed") {
      std::lock_guard lock(seen->mutex);
      seen->on_pool = executor->in_blocking_pool();
      seen->on_io = executor->in_io_thread();
      seen->live = rt->turns().session_live(sid);
      seen->state = h->sql("SELECT state FROM submissions");
      seen->roles = h->sql("SELECT json_extract(body,'$.Role') FROM transcript ORDER BY sequence");
      // Takes `last` before the block below overwrites it with the current method. Swapped,
      // `before` would always read "turn/completed".
      seen->before = seen->last;
      seen->completed = true;
    }
    {
      // A second scope of its own, because std::mutex is not recursive: the lock taken for
      // "turn/completed" has to be released before this one is taken.
      std::lock_guard lock(seen->mutex);
      seen->last = method;
    }
    // Forwarded last: the harness counts this event, and the waiting test thread goes on to read
    // `seen` as soon as it has.
    inner(n);
  };
  // Dispatched directly instead of through the harness helper, so that the turn runs with this
  // test's sink.
  auto d = rt->requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":7,"method":"turn/start","params":{"sessionId":")" + sid +
                                     R"(","requestId":"r1","text":"hi"}})"));
  ASSERT_TRUE(d.response && d.response->contains("result")) << (d.response ? d.response->dump() : "");
  ASSERT_TRUE(d.pending);
  t.executor_.spawn(tovira_app_server::runtime::run_pending_turn(std::move(*d.pending), sink));
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  std::lock_guard lock(seen->mutex);
  ASSERT_TRUE(seen->completed);
  EXPECT_TRUE(seen->on_pool);
  EXPECT_FALSE(seen->on_io);
  EXPECT_FALSE(seen->live);
  EXPECT_EQ(seen->state, "completed\n");
  EXPECT_EQ(seen->roles, "user\nassistant\n");
  EXPECT_EQ(seen->before, "turn/runtime");
}

// The opening notifications of the turn and of its round are written in batches, the
// same lines in the same order: the turn's three first in one write, then the round's two
// with the request on its way. A held line goes out early once it has waited the writer's
// hold time, so the turn's three share one write only when this thread handed them over
// within it (a preemption between them may split them); the round's two always share one.
TEST(RuntimeTurns, OpeningNotificationsLeaveInBatchesWithTheSameLines) {
  Harness t;
  std::string sid = t.start_session();
  t.models.push(ScriptedReply::sse(chat_answer("batched"), 1));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto out = std::make_shared<tovira::platform::line_out::LineWriter>(fds[1]);
  // One entry per notification in each vector, all at the same index, so that writes, begin and
  // end times can be compared line by line.
  struct Seen {
    std::mutex mutex;
    std::vector<std::size_t> writes;  // the writer's count as each notification is handed over
    // When each handing over began and ended: the writer's own clock readings lie between.
    std::vector<std::chrono::steady_clock::time_point> began, ended;
    std::string lines;
  };
  auto seen = std::make_shared<Seen>();
  auto inner = t.sink();
  tovira_app_server::runtime::EventSink sink = [=](const Json& n) {
    std::string line = json::dump(n);
    {
      std::lock_guard lock(seen->mutex);
      // Taken before the line is handed over, so entry i tells how many writes had gone out before
      // line i. Taken after `write_line`, it could already include the line's own write.
      seen->writes.push_back(out->writes());
      seen->lines += line + "\n";
      seen->began.push_back(std::chrono::steady_clock::now());
    }
    out->write_line(line);
    {
      std::lock_guard lock(seen->mutex);
      seen->ended.push_back(std::chrono::steady_clock::now());
    }
    inner(n);
  };
  std::string written;
  // Empties the pipe while the turn runs, since a full pipe would block the writer. It ends when
  // read reports end of file, and `written` may be touched by the test only after the join.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(n));
  });
  auto d = t.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":7,"method":"turn/start","params":{"sessionId":")" + sid +
                                     R"(","requestId":"r1","text":"hi"}})"));
  ASSERT_TRUE(d.response && d.response->contains("result"));
  ASSERT_TRUE(d.pending);
  t.executor_.spawn(tovira_app_server::runtime::run_pending_turn(std::move(*d.pending), sink));
  bool done = t.wait_for("turn/completed", 1);
  for (int i = 0; i < 100 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The order matters: drain sends out lines still held, closing the write end gives the reader
  // its end of file, and only then can the join return.
  out->drain();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  // Checked only now, because an ASSERT returns from the test at once, and destroying a thread
  // that is still joinable ends the whole process.
  ASSERT_TRUE(done);
  std::lock_guard lock(seen->mutex);
  auto methods = t.methods(sid);
  ASSERT_GE(methods.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(methods.begin(), methods.begin() + 5),
      (std::vector<std::string>{"turn/started", "item/started", "item/completed", "turn/runtime", "item/started"}));
  // Six entries are needed since index 5, the first line after the opening five, is read below.
  // With the turn's three lines sharing a write, the counts run 0, 0, 0, 1, 1 and then more than
  // 1.
  ASSERT_GE(seen->writes.size(), 6u);
  // turn/started waits for item/started; the turn's batch is out before the round's first
  // line, the round's item/started joins turn/runtime, and that batch is out before the
  // request's first line.
  EXPECT_EQ(seen->writes[1], 0u);
  EXPECT_GT(seen->writes[3], seen->writes[2]);
  EXPECT_EQ(seen->writes[4], seen->writes[3]);
  EXPECT_GT(seen->writes[5], seen->writes[4]);
  // Handed over within the hold time, the turn's three wait for one another: one write.
  if (seen->ended[2] - seen->began[0] < tovira::platform::line_out::kHoldTime) {
    EXPECT_EQ(seen->writes[2], 0u);
    EXPECT_EQ(seen->writes[3], 1u);
  }
  // Batching may change only how the lines are grouped: the bytes on the pipe equal the lines
  // handed over, in the same order.
  EXPECT_EQ(written, seen->lines);
}

TEST(RuntimeTurns, QueuedMessagesRunNextInOrderInTheSameTask) {
  Harness t;
  std::string sid = t.start_session();
  ScriptedReply slow = ScriptedReply::sse(chat_answer("first answer"), 4);
  // The pause between chunks keeps the first turn running while the three requests below arrive.
  // If it ended sooner, "r4" would find a free session and not be refused.
  slow.chunk_delay = std::chrono::milliseconds(40);
  t.models.push(slow);
  t.models.push(ScriptedReply::sse(chat_answer("second answer")));
  t.models.push(ScriptedReply::sse(chat_answer("third answer")));
  ASSERT_TRUE(t.turn_start(sid, "r1", "one").contains("result"));
  Json q2 = t.turn_start(sid, "r2", "two", "queue");
  Json q3 = t.turn_start(sid, "r3", "three", "queue");
  EXPECT_EQ(q2["result"]["queued"], true);
  EXPECT_EQ(q3["result"]["queued"], true);
  Json refused = t.turn_start(sid, "r4", "four");
  EXPECT_EQ(refused["error"]["message"], "会话仍在执行，请选择排队发送");

  ASSERT_TRUE(t.wait_for("turn/completed", 3));
  std::vector<std::string> order;
  for (const auto& e : t.events())
    if (e["method"] == "turn/completed" || e["method"] == "session/queueUpdated") order.push_back(e["method"]);
  // Two notices from the queued admissions, then one after each finishing step that left work pending.
  EXPECT_EQ(order, (std::vector<std::string>{"session/queueUpdated", "session/queueUpdated", "turn/completed",
                                             "session/queueUpdated", "turn/completed", "session/queueUpdated",
                                             "turn/completed"}));
  // Rows created at the same time are ordered by rowid, which keeps the listing stable. The
  // refused "r4" is absent: a refusal stores no submission.
  EXPECT_EQ(t.h.sql("SELECT request_id || ':' || state FROM submissions ORDER BY created_at, rowid"),
            "r1:completed\nr2:completed\nr3:completed\n");
  auto calls = t.models.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[1].request.body.find("two"), std::string::npos);
  EXPECT_NE(calls[2].request.body.find("three"), std::string::npos);
}

TEST(RuntimeTurns, InterruptDuringStreamingEndsTheTurnAndKeepsTheQueue) {
  Harness t;
  std::string sid = t.start_session();
  ScriptedReply stall = ScriptedReply::sse(chat_answer("never finished"));
  // The answer stops partway and never finishes, so the turn can end only through the interrupt.
  stall.stall_after = 20;
  t.models.push(stall);
  ASSERT_TRUE(t.turn_start(sid, "r1", "one").contains("result"));
  ASSERT_TRUE(t.turn_start(sid, "r2", "two", "queue").contains("result"));
  // Without this wait the interrupt could arrive before the model was called, and the test would
  // not cover streaming.
  ASSERT_TRUE(t.models.wait_for_calls(1, std::chrono::seconds(10)));
  Json stopped =
      t.send(R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + sid + R"("}})");
  EXPECT_EQ(stopped["result"]["interrupted"], true);
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  Json completed;
  for (const auto& e : t.events())
    if (e["method"] == "turn/completed") completed = e;
  EXPECT_EQ(completed["params"]["error"], "已中断");
  // The interrupted turn starts nothing; the queued message waits in the store.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(t.count("turn/started"), 1u);
  EXPECT_EQ(t.h.sql("SELECT request_id || ':' || state FROM submissions ORDER BY created_at, rowid"),
            "r1:uncertain\nr2:queued\n");
  auto work = t.send(R"({"id":3,"method":"session/work","params":{"sessionId":")" + sid + R"("}})");
  // The pending list holds both the uncertain "r1" and the queued "r2", while `queuedRequestIds`
  // is empty although "r2" is stored as queued.
  EXPECT_EQ(work["result"]["pending"].size(), 2u) << work.dump();
  EXPECT_EQ(work["result"]["queuedRequestIds"], Json::array());

  // Recovery: dismiss the uncertain turn, then resume the queued message.
  t.models.push(ScriptedReply::sse(chat_answer("resumed")));
  auto dismissed = t.send(R"({"id":4,"method":"session/recover","params":{"sessionId":")" + sid +
                          R"(","action":"dismiss","requestId":"r1"}})");
  EXPECT_EQ(dismissed["result"]["dismissed"], true) << dismissed.dump();
  auto resumed = t.send(R"({"id":5,"method":"session/recover","params":{"sessionId":")" + sid +
                        R"(","action":"resume","requestId":"r2"}})");
  ASSERT_TRUE(resumed["result"].contains("turnId")) << resumed.dump();
  ASSERT_TRUE(t.wait_for("turn/completed", 2));
  EXPECT_EQ(t.h.sql("SELECT state FROM submissions WHERE request_id='r2'"), "completed\n");
}

TEST(RuntimeTurns, RecoverRefusals) {
  Harness t;
  std::string sid = t.start_session();
  // `params` continues the object after the session id, so it has to begin with a comma; the
  // helper adds the closing braces.
  auto send = [&](const std::string& params) {
    return t.send(R"({"id":1,"method":"session/recover","params":{"sessionId":")" + sid + "\"" + params + "}}");
  };
  // A missing request id is answered differently by action: dismiss says there is nothing to
  // recover, resume asks for the id. With an unknown id the two differ as well.
  EXPECT_EQ(send(R"(,"action":"dismiss")")["error"]["message"], "这次执行已无需恢复处理");
  EXPECT_EQ(send(R"(,"action":"resume")")["error"]["message"], "需要待处理消息的请求 ID");
  EXPECT_EQ(send(R"(,"action":"jump","requestId":"x")")["error"]["message"], "无效的队列操作");
  EXPECT_EQ(send(R"(,"action":"resume","requestId":"x")")["error"]["message"], "消息已离开队列");
  EXPECT_EQ(send(R"(,"action":"dismiss","requestId":"x")")["error"]["message"], "消息正在运行、已经处理或不存在");
  EXPECT_EQ(t.count("session/queueUpdated"), 0u);
}

TEST(RuntimeTurns, ManySessionsAtOnceAllFinish) {
  Harness t;
  constexpr int kSessions = 64;
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(t.start_session());
  // Two answers per session, 128 in all, with the same text, so it does not matter which turn
  // takes which.
  for (int i = 0; i < 2 * kSessions; ++i) t.models.push(ScriptedReply::sse(chat_answer("answer"), 7));
  for (const auto& sid : sessions) {
    ASSERT_TRUE(t.turn_start(sid, "a", "first").contains("result"));
    ASSERT_TRUE(t.turn_start(sid, "b", "second", "queue").contains("result"));
  }
  ASSERT_TRUE(t.wait_for("turn/completed", 2 * kSessions, 60));
  for (const auto& sid : sessions)
    for (int i = 0; i < 200 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const auto& sid : sessions) EXPECT_TRUE(t.idle(sid)) << sid;
  EXPECT_EQ(t.h.sql("SELECT count(*) FROM submissions WHERE state='completed'"), std::to_string(2 * kSessions) + "\n");
}

TEST(RuntimeTurns, DroppedPendingTurnGivesTheTurnUp) {
  Harness t;
  std::string sid = t.start_session();
  {
    auto d = t.runtime().requests().dispatch(
        tovira_app_server::rpc::decode(R"({"id":1,"method":"turn/start","params":{"sessionId":")" + sid +
                                       R"(","requestId":"r1","text":"never run"}})"));
    ASSERT_TRUE(d.pending.has_value());
    // Dispatch alone already takes the session, before any task runs. That is why a dropped turn
    // has to give it back.
    EXPECT_FALSE(t.idle(sid));
  }
  // Checked without polling: the session must be free by the time the destructor has returned.
  EXPECT_TRUE(t.idle(sid));
  EXPECT_EQ(t.h.sql("SELECT state FROM submissions"), "uncertain\n");
}

}  // namespace

namespace {

TEST(RuntimeTurns, AnAbortedTurnTaskStillFreesItsSession) {
  Harness t;
  std::string sid = t.start_session();
  ScriptedReply stall = ScriptedReply::sse(chat_answer("never finished"));
  stall.stall_after = 20;
  t.models.push(stall);
  auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(
      R"({"id":1,"method":"turn/start","params":{"sessionId":")" + sid + R"(","requestId":"r1","text":"hi"}})"));
  ASSERT_TRUE(d.pending.has_value());
  auto handle = t.executor_.spawn(tovira_app_server::runtime::run_pending_turn(std::move(*d.pending), t.sink()));
  // Makes the abort land while the task is waiting on the stalled answer, not before it has begun.
  ASSERT_TRUE(t.models.wait_for_calls(1, std::chrono::seconds(10)));
  handle.abort();
  // Unlike the dropped turn above, the task is torn down on the executor's side, so the session
  // may be freed some time after `abort` returns; this allows about five seconds.
  for (int i = 0; i < 500 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(t.idle(sid));
  // Polled separately, since a free session does not by itself show that the submission's state
  // has been stored.
  for (int i = 0; i < 500 && t.h.sql("SELECT state FROM submissions") != "uncertain\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t.h.sql("SELECT state FROM submissions"), "uncertain\n");
}

}  // namespace
