// The first model request of a turn leaves as soon as its admission has committed, before
// the run's task starts; the run reads that request's answer. What the page receives and
// what is stored stay those of a turn that sent its request from the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "agent_server/chat_model/model.hpp"
#include "agent_server/turn/admission.hpp"
#include "agent_server/turn/run.hpp"
#include "agent_server/turn_store/store.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;
namespace turn = tovira_app_server::turn;

Json J(const std::string& s) { return json::parse(s).value(); }

// A reply the model server holds back before its head: the request stays in flight until
// the turn closes it.
void push_unanswered(Harness& t, const std::string& text) {
  ScriptedReply held = ScriptedReply::sse(chat_answer(text));
  held.stall_before_head = true;
  t.models.push(held);
}

// Makes every later admission's COMMIT fail (not its statements): the submission's insert
// leaves a deferred foreign key unresolved, which only the commit checks.
void fail_commits(Harness& t) {
  ASSERT_TRUE(turn::submission_db(t.h.agent_home()));
  t.h.sql(
      "CREATE TABLE ahead_parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE ahead_child(p INTEGER REFERENCES ahead_parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER ahead_fail AFTER INSERT ON submissions BEGIN INSERT INTO ahead_child VALUES (1); END;");
}

// What a turn's admission stores, as another connection reads it; the turn tables are
// created first, as the first admission would.
std::string stored(Harness& t) {
  if (!turn::submission_db(t.h.agent_home())) return "no turn tables";
  return t.h.sql(
      "SELECT (SELECT count(*) FROM submissions) || '|' || (SELECT count(*) FROM transcript) || '|' || "
      "(SELECT group_concat(messages || updated_at) FROM sessions)");
}

std::string start_frame(const std::string& session, const std::string& request, const std::string& text,
                        const std::string& mode = "") {
  std::string params = R"({"sessionId":")" + session + R"(","requestId":")" + request + R"(","text":")" + text + "\"";
  if (!mode.empty()) params += R"(,"mode":")" + mode + "\"";
  return R"({"jsonrpc":"2.0","id":7,"method":"turn/start","params":)" + params + "}}";
}

std::string interrupt_frame(const std::string& session) {
  return R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + session + R"("}})";
}

std::string order_of(const std::vector<Json>& events) {
  std::string order;
  for (const auto& e : events) {
    order += e.value("method", "");
    if (const Json* item = json::get(e["params"], "item")) order += "(" + item->value("kind", "") + ")";
    order += " ";
  }
  return order;
}

TEST(SentAhead, TheRequestLeavesBeforeTheRunAndTheRunReadsItsAnswer) {
  Harness t;
  std::string sid = t.start_session();
  t.models.push(ScriptedReply::sse(chat_answer("Hello there"), 1));
  auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(start_frame(sid, "r1", "hi")));
  ASSERT_TRUE(d.response && d.response->contains("result")) << (d.response ? d.response->dump() : "");
  ASSERT_TRUE(d.pending);
  // The model has the request while the run has not started; its answer waits.
  ASSERT_TRUE(t.models.wait_for_calls(1, 10s));
  EXPECT_NE(t.models.calls()[0].request.body.find("hi"), std::string::npos);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(t.events().empty());
  t.executor_.spawn(tovira_app_server::runtime::run_pending_turn(std::move(*d.pending), t.sink()));
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  EXPECT_EQ(order_of(t.events()),
            "turn/started item/started(userMessage) item/completed(userMessage) turn/runtime item/started(llm) "
            "item/started(agentMessage) item/delta item/delta item/completed(llm) item/completed(agentMessage) "
            "turn/runtime turn/completed ");
  std::string text;
  for (const auto& e : t.events())
    if (e["method"] == "item/delta") text += e["params"].value("delta", "");
  EXPECT_EQ(text, "Hello there");
  EXPECT_FALSE(t.last("turn/completed")["params"].contains("error"));
  EXPECT_EQ(t.models.call_count(), 1u);
  EXPECT_EQ(t.models.http().client_closes(), 0u);
  EXPECT_TRUE(t.models.problems().empty());
  EXPECT_EQ(t.h.sql("SELECT state FROM submissions"), "completed\n");
  EXPECT_EQ(t.h.sql("SELECT json_extract(body,'$.Role') || ':' || json_extract(body,'$.Content') FROM transcript "
                    "ORDER BY sequence"),
            "user:hi\nassistant:Hello there\n");
  EXPECT_EQ(t.h.sql("SELECT kind, input, output FROM usage_events WHERE kind='model'"), "model|10|2\n");
}

// A Code Mode session's first request leaves as early, with the tools folded behind the
// script tools as the run folds them: the run takes that request over and sends no other.
TEST(SentAhead, ACodeModeRequestLeavesBeforeTheRunWithItsFoldedTools) {
  Harness t;
  t.runtime().desktop_services().set_desktop_chat_preferences(true, false);
  std::string sid = t.start_session();
  t.models.push(ScriptedReply::sse(chat_answer("Scripted"), 1));
  auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(start_frame(sid, "r1", "hi")));
  ASSERT_TRUE(d.response && d.response->contains("result")) << (d.response ? d.response->dump() : "");
  ASSERT_TRUE(d.pending);
  ASSERT_TRUE(t.models.wait_for_calls(1, 10s));
  EXPECT_TRUE(t.events().empty());
  Json body = t.models.calls()[0].json();
  std::vector<std::string> offered;
  for (const auto& tool : body["tools"]) offered.push_back(tool["function"].value("name", ""));
  EXPECT_NE(std::find(offered.begin(), offered.end(), "exec"), offered.end());
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "read_file"), offered.end());
  t.executor_.spawn(tovira_app_server::runtime::run_pending_turn(std::move(*d.pending), t.sink()));
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  EXPECT_FALSE(t.last("turn/completed")["params"].contains("error")) << t.last("turn/completed").dump();
  EXPECT_EQ(t.models.call_count(), 1u);
  EXPECT_EQ(t.models.http().client_closes(), 0u);
  EXPECT_TRUE(t.models.problems().empty());
  EXPECT_EQ(t.h.sql("SELECT json_extract(body,'$.Role') || ':' || json_extract(body,'$.Content') FROM transcript "
                    "ORDER BY sequence"),
            "user:hi\nassistant:Scripted\n");
}

// A first attempt that fails is retried by the round as before: the request sent ahead was
// its first attempt, the retry a request of its own.
TEST(SentAhead, AFailedFirstAttemptIsRetried) {
  Harness t;
  std::string sid = t.start_session();
  t.models.push(ScriptedReply::error(503, R"({"error":{"message":"busy"}})").header("retry-after", "0"));
  t.models.push(ScriptedReply::sse(chat_answer("second try")));
  ASSERT_TRUE(t.turn_start(sid, "r1", "hi").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 30));
  EXPECT_FALSE(t.last("turn/completed")["params"].contains("error")) << t.last("turn/completed").dump();
  auto calls = t.models.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.body, calls[1].request.body);
  EXPECT_EQ(t.h.sql("SELECT state FROM submissions"), "completed\n");
}

// Interrupted (or dropped) before its run starts, a turn closes the request it sent ahead at
// once and stores what an interrupted turn stores.
TEST(SentAhead, InterruptBeforeTheRunClosesTheRequest) {
  Harness t;
  std::string sid = t.start_session();
  push_unanswered(t, "never read");
  auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(start_frame(sid, "r1", "hi")));
  ASSERT_TRUE(d.pending);
  ASSERT_TRUE(t.models.wait_for_calls(1, 10s));
  Json stopped = t.send(interrupt_frame(sid));
  EXPECT_EQ(stopped["result"]["interrupted"], true) << stopped.dump();
  EXPECT_TRUE(t.models.http().wait_for_client_closes(1, 10s));
  t.executor_.spawn(tovira_app_server::runtime::run_pending_turn(std::move(*d.pending), t.sink()));
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  // Other notifications may follow the turn's end; the one that ends it carries the error.
  Json completed;
  for (const auto& e : t.events())
    if (e["method"] == "turn/completed") completed = e;
  EXPECT_EQ(completed["params"]["error"], "已中断") << completed.dump();
  EXPECT_EQ(t.models.call_count(), 1u);
  EXPECT_EQ(t.h.sql("SELECT state FROM submissions"), "uncertain\n");
  EXPECT_EQ(t.h.sql("SELECT json_extract(body,'$.Role') FROM transcript ORDER BY sequence"), "user\n");
  for (int i = 0; i < 200 && !t.idle(sid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(t.idle(sid));
}

TEST(SentAhead, ADroppedPendingTurnClosesTheRequest) {
  Harness t;
  std::string sid = t.start_session();
  push_unanswered(t, "never read");
  {
    auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(start_frame(sid, "r1", "never run")));
    ASSERT_TRUE(d.pending);
    ASSERT_TRUE(t.models.wait_for_calls(1, 10s));
  }
  EXPECT_TRUE(t.models.http().wait_for_client_closes(1, 10s));
  EXPECT_TRUE(t.idle(sid));
  EXPECT_EQ(t.h.sql("SELECT state FROM submissions"), "uncertain\n");
}

// The admission hands its turn over once its statements have run and before its COMMIT: a
// request sent then reaches the model server while another connection still sees nothing of
// the admission, which becomes visible once admit_input returns.
TEST(SentAhead, TheRequestReachesTheModelBeforeTheCommit) {
  Harness t;
  std::string sid = t.start_session();
  push_unanswered(t, "held");
  std::string before = stored(t);
  tovira::platform::async::CancellationToken cancel;
  bool sent = false, arrived = false;
  std::string seen_meanwhile;
  auto admitted = turn::admit_input(t.h.agent_home(), std::nullopt, t.runtime().turn_services(),
                                    J(R"({"sessionId":")" + sid + R"(","requestId":"r1","text":"hi"})"), false, false,
                                    [&](turn::Turn& prepared) {
                                      sent = turn::send_ahead(prepared, cancel);
                                      arrived = t.models.wait_for_calls(1, 10s);
                                      seen_meanwhile = stored(t);
                                    });
  ASSERT_TRUE(admitted) << admitted.error().message();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(arrived);
  EXPECT_EQ(seen_meanwhile, before);
  EXPECT_EQ(t.h.sql("SELECT request_id, state FROM submissions"), "r1|running\n");
  auto& prepared = std::get<turn::Prepared>(*admitted).turn;
  EXPECT_TRUE(prepared.model->link().sent_ahead());
  EXPECT_NE(t.models.calls()[0].request.body.find("hi"), std::string::npos);
  cancel.cancel();
  EXPECT_TRUE(t.models.http().wait_for_client_closes(1, 10s));
  turn::abandon(std::move(prepared));
}

// The request leaves before the message joins the stored conversation, and so before the
// commit: when the message's own write or the commit fails after it left, the turn is dropped,
// the request's connection closed at once, the error reported and nothing of the admission
// stored.
TEST(SentAhead, AFailedStoreOrCommitClosesTheRequestAndStoresNothing) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> plant;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"the commit fails", fail_commits, "FOREIGN KEY"},
      {"the message's write fails",
       [](Harness& t) {
         ASSERT_TRUE(turn::submission_db(t.h.agent_home()));
         t.h.sql(
             "CREATE TRIGGER ahead_refuse BEFORE UPDATE OF messages ON sessions BEGIN "
             "SELECT RAISE(ABORT, 'the store refused'); END;");
       },
       "the store refused"},
  };
  for (const Case& c : cases) {
    Harness t;
    std::string sid = t.start_session();
    push_unanswered(t, "never read");
    c.plant(t);
    std::string before = stored(t);
    tovira::platform::async::CancellationToken cancel;
    bool arrived = false;
    auto admitted = turn::admit_input(t.h.agent_home(), std::nullopt, t.runtime().turn_services(),
                                      J(R"({"sessionId":")" + sid + R"(","requestId":"r1","text":"hi"})"), false, false,
                                      [&](turn::Turn& prepared) {
                                        ASSERT_TRUE(turn::send_ahead(prepared, cancel));
                                        arrived = t.models.wait_for_calls(1, 10s);
                                      });
    ASSERT_FALSE(admitted) << c.name;
    EXPECT_NE(admitted.error().message().find(c.error), std::string::npos)
        << c.name << ": " << admitted.error().message();
    EXPECT_TRUE(arrived) << c.name;
    EXPECT_TRUE(t.models.http().wait_for_client_closes(1, 10s)) << c.name;
    EXPECT_EQ(stored(t), before) << c.name;
  }
}

// Through turn/start: the failed commit is the reply's error, no run is handed out, the
// session stays free and whatever reached the model server is closed. Once commits succeed
// again the next message runs as usual.
TEST(SentAhead, AFailedCommitStartsNoTurn) {
  Harness t;
  std::string sid = t.start_session();
  fail_commits(t);
  std::string before = stored(t);
  auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(start_frame(sid, "r1", "hi")));
  ASSERT_TRUE(d.response);
  EXPECT_TRUE(d.response->contains("error")) << d.response->dump();
  EXPECT_FALSE(d.pending);
  EXPECT_TRUE(t.idle(sid));
  EXPECT_EQ(stored(t), before);
  // The request may or may not have reached the server before it was aborted; none stays open.
  // One that arrived may also have been answered first (nothing is scripted: a 500) when the
  // machine is busy, so any ending counts, not only the client's close.
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(t.models.call_count(), 1u);
  EXPECT_TRUE(t.models.http().wait_for_exchanges(t.models.call_count(), 10s));
  EXPECT_TRUE(t.events().empty());

  t.h.sql("DROP TRIGGER ahead_fail");
  std::size_t aborted = t.models.call_count();
  t.models.push(ScriptedReply::sse(chat_answer("fine")));
  ASSERT_TRUE(t.turn_start(sid, "r1", "hi").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  EXPECT_FALSE(t.last("turn/completed")["params"].contains("error")) << t.last("turn/completed").dump();
  EXPECT_EQ(t.h.sql("SELECT state FROM submissions"), "completed\n");
  EXPECT_EQ(t.models.call_count(), aborted + 1);
}

// Only an admitted turn that runs now sends: a refused admission, a queued or a repeated
// message send nothing.
TEST(SentAhead, NoRequestWithoutAnAdmittedTurn) {
  Harness t;
  std::string sid = t.start_session();
  ScriptedReply held = ScriptedReply::sse(chat_answer("first"));
  held.stall_after = 10;
  t.models.push(held);
  Json refused = t.send(start_frame("no-such-session", "r0", "hi"));
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
  Json empty = t.send(start_frame(sid, "r0", ""));
  EXPECT_TRUE(empty.contains("error")) << empty.dump();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.models.call_count(), 0u);

  ASSERT_TRUE(t.turn_start(sid, "r1", "one").contains("result"));
  ASSERT_TRUE(t.models.wait_for_calls(1, 10s));
  Json queued = t.turn_start(sid, "r2", "two", "queue");
  EXPECT_EQ(queued["result"]["queued"], true) << queued.dump();
  Json again = t.turn_start(sid, "r1", "one");
  EXPECT_TRUE(again.contains("result")) << again.dump();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.models.call_count(), 1u);
  t.send(interrupt_frame(sid));
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
}

}  // namespace
