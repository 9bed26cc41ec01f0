// Whole turns through a scripted chat-completions server on loopback: notifications in
// order, stored transcript and session messages, submission states and usage rows.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/chat_model/texts.hpp"
#include "agent_server/turn/texts.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
namespace texts = tovira_app_server::turn::texts;

// Each test scripts the model server's replies with models.push, admits a message, runs the turn
// and then compares the notifications with the database rows. Replies are used up in push order,
// so a test needs one for each model request it expects, retries included.
class Turns : public ::testing::Test, protected LoopFixture {
 protected:
  // There is no session filter, so the result has one line per submission in the database. A test
  // that starts several sessions has to query by session_id instead.
  std::string state() { return sql("SELECT state FROM submissions"); }
  // Columns are joined by "|" and an empty column leaves nothing between the bars:
  // "model|m|21|9|30||||0" is a model request with no tool, source or detail that did not fail.
  std::string usage_rows() {
    return sql("SELECT kind,model,input,output,total,tool,source,detail,failed FROM usage_events ORDER BY id");
  }
};

TEST_F(Turns, TextAnswerStreamsStoresAndCompletes) {
  models.push(ScriptedReply::sse(text_stream({"Hel", "lo"})));
  std::string sid = start();
  Outcome out = run(admit(sid, "hi"));

  // The user's message is started and completed before the model is asked, and the llm item
  // encloses the answer's deltas. The closing notification is held apart in out.closing, which is
  // why the list ends with turn/runtime.
  EXPECT_EQ(out.shape(), (std::vector<std::string>{
                             "turn/started", "item/started:userMessage", "item/completed:userMessage", "turn/runtime",
                             "item/started:llm", "item/started:agentMessage", "item/delta", "item/delta",
                             "item/completed:llm", "item/completed:agentMessage", "turn/runtime"}));
  for (const Json& e : out.events) {
    const Json& p = e["params"];
    ASSERT_GE(p.size(), 2u);
    // Walks back from the end, as key order is part of what is checked: turnId comes last and
    // sessionId just before it. The size check above keeps the two steps back within the object.
    auto it = p.end();
    EXPECT_EQ((--it).key(), "turnId");
    EXPECT_EQ((--it).key(), "sessionId");
    EXPECT_EQ(p["sessionId"], sid);
  }
  EXPECT_EQ(out.text(), "Hello");
  const Json& params = out.closing["params"];
  EXPECT_EQ(out.closing["method"], "turn/completed");
  EXPECT_EQ(json::dump(params["usage"]), R"({"inputTokens":21,"outputTokens":9,"totalTokens":30})");
  EXPECT_FALSE(params.contains("error"));
  // The closing notification has the other order: here sessionId is the first key.
  EXPECT_EQ(params.begin().key(), "sessionId");

  Json llm = out.items("item/completed", "llm").at(0);
  EXPECT_EQ(llm["model"], "m");
  EXPECT_EQ(llm["round"], 1);
  EXPECT_EQ(json::dump(llm["usage"]), R"({"inputTokens":21,"outputTokens":9,"totalTokens":30})");
  EXPECT_FALSE(llm.contains("toolFailed"));

  EXPECT_EQ(sql("SELECT json_extract(body,'$.Role'),json_extract(body,'$.Content') FROM transcript ORDER BY sequence"),
            "user|hi\nassistant|Hello\n");
  // The stored answer carries the id of the llm item that produced it, which ties a message to its
  // request. The 2 counts the user message and the answer.
  EXPECT_EQ(sql("SELECT json_array_length(messages), json_extract(messages,'$[1].sampling.id') = '" +
                llm["id"].get<std::string>() + "' FROM sessions"),
            "2|1\n");
  EXPECT_EQ(state(), "completed\n");
  EXPECT_EQ(usage_rows(), "model|m|21|9|30||||0\n");
  EXPECT_EQ(sql("SELECT json_extract(config,'$.contextUsage.input') FROM sessions"), "21\n");

  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 1u);
  Json body = calls[0].json();
  EXPECT_EQ(body["messages"].back()["role"], "user");
  // The check is for containment, not equality, so the request may carry more than the typed text
  // in the user message.
  EXPECT_NE(body["messages"].back()["content"].get<std::string>().find("hi"), std::string::npos);
  EXPECT_TRUE(models.problems().empty());
}

TEST_F(Turns, UnavailableThenAnswerRetriesWithNotice) {
  models.push(ScriptedReply::error(503, R"({"error":{"message":"busy"}})"));
  models.push(ScriptedReply::sse(text_stream({"ok"})));
  Outcome out = run(admit(start(), "hi"));

  auto notices = out.items("item/completed", "notice");
  ASSERT_EQ(notices.size(), 1u);
  std::string text = notices[0]["text"].get<std::string>();
  // The wait may be announced as 1 or 2 seconds, so the pattern accepts both; 1/4 is the first of
  // four allowed retries.
  EXPECT_TRUE(std::regex_match(text, std::regex("模型请求暂时失败，将在 [12] 秒后重试（1/4）。"))) << text;
  EXPECT_TRUE(notices[0]["id"].get<std::string>().starts_with("notice_"));
  auto llms = out.items("item/completed", "llm");
  ASSERT_EQ(llms.size(), 2u);
  // The failed attempt keeps an llm item of its own, marked toolFailed, and the retry gets a new
  // one with the next seq instead of reusing it.
  EXPECT_EQ(llms[0]["toolFailed"], true);
  EXPECT_FALSE(llms[1].contains("toolFailed"));
  EXPECT_EQ(llms[1]["seq"].get<int>(), llms[0]["seq"].get<int>() + 1);
  EXPECT_EQ(out.text(), "ok");
  EXPECT_FALSE(out.closing["params"].contains("error"));
  EXPECT_EQ(state(), "completed\n");
  // The attempt that got a 503 is still recorded, with zero tokens and failed set to 1, so two
  // requests leave two rows.
  EXPECT_EQ(usage_rows(), "model|m|0|0|0||||1\nmodel|m|21|9|30||||0\n");
  EXPECT_EQ(models.call_count(), 2u);
}

TEST_F(Turns, InterruptionDuringTheBackOffEndsAtOnce) {
  // The server's Retry-After sets the wait in place of the short default, which gives the test a
  // back-off of 60 seconds to interrupt.
  models.push(ScriptedReply::error(429, R"({"error":{"message":"slow down"}})").header("Retry-After", "60"));
  auto begun = std::chrono::steady_clock::now();
  Outcome out = run(admit(start(), "hi"), [](const Json& frame, async::CancellationToken& stop) {
    // The method is tested first because other frames may have no item, and reading a missing key
    // of a const Json is not allowed.
    if (frame["method"] == "item/completed" && frame["params"]["item"]["kind"] == "notice") stop.cancel();
  });
  // Ten seconds leaves room for a slow machine yet stays far below the 60 of the back-off, so
  // passing means the wait itself was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  auto notices = out.items("item/completed", "notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0]["text"].get<std::string>().find("将在 60 秒后重试（1/4）"), std::string::npos);
  EXPECT_EQ(out.closing["params"]["error"], texts::kInterrupted);
  EXPECT_EQ(state(), "uncertain\n");
  EXPECT_EQ(usage_rows(), "model|m|0|0|0||||1\n");
  EXPECT_EQ(models.call_count(), 1u);
}

TEST_F(Turns, CancellingMidStreamKeepsThePartialAnswerAndEndsUncertain) {
  std::string stream = text_stream({"Hel", "lo"});
  ScriptedReply reply = ScriptedReply::sse(stream);
  // The offset is that of the second piece inside the stream text, so the first delta is complete
  // when the server stalls and the cancel has a partial answer to keep.
  reply.stall_after = stream.find("lo\"");  // the first piece goes out, then the server holds the rest
  models.push(reply);
  Outcome out = run(admit(start(), "hi"), [](const Json& frame, async::CancellationToken& stop) {
    if (frame["method"] == "item/delta") stop.cancel();
  });
  EXPECT_EQ(out.text(), "Hel");
  EXPECT_EQ(out.closing["params"]["error"], texts::kInterrupted);
  // Usage is reported on an interrupted turn too, although the stream was cut before its token
  // counts arrived and the stored row holds zeros.
  EXPECT_TRUE(out.closing["params"].contains("usage"));
  EXPECT_EQ(out.items("item/completed", "llm").at(0)["toolFailed"], true);
  EXPECT_EQ(out.items("item/completed", "agentMessage").at(0)["text"], "Hel");
  EXPECT_EQ(state(), "uncertain\n");
  // The partial answer is stored as the assistant's message, so what the user saw stays in the
  // transcript even though the submission is uncertain.
  EXPECT_EQ(sql("SELECT json_extract(body,'$.Content') FROM transcript ORDER BY sequence"), "hi\nHel\n");
  EXPECT_EQ(usage_rows(), "model|m|0|0|0||||1\n");
}

TEST_F(Turns, AReplyPastItsCapEndsTheStreamAndTheAttemptAtOnce) {
  // 9 MiB of answer text, then the server holds the stream open: nothing after the cap is
  // kept, so nothing after it is worth waiting for.
  std::string stream = text_stream(std::vector<std::string>(144, std::string(65536, 'a')));
  ScriptedReply reply = ScriptedReply::sse(stream);
  // Steps back from the finish marker to the start of the event that carries it. The text is sent
  // in full but the end of the stream is not, so the turn can end early only by stopping at the
  // cap.
  reply.stall_after = stream.rfind("data:", stream.find("\"finish_reason\":\"stop\""));
  models.push(reply);
  // A stop pressed by the user after 20 s, had the turn not ended by then.
  std::mutex mutex;
  std::condition_variable cv;
  bool over = false;
  std::optional<async::CancellationToken> user_stop;
  bool stopped_by_user = false;
  // Guards against a hang: if the turn is not over in 20 seconds, this thread cancels it and the
  // test fails on stopped_by_user instead of blocking. The predicate covers spurious wake-ups and
  // a turn that ended before the wait began.
  std::thread user([&] {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return over; }) && user_stop) {
      stopped_by_user = true;
      user_stop->cancel();
    }
  });
  Outcome out = run(admit(start(), "hi"), [&](const Json&, async::CancellationToken& stop) {
    std::lock_guard lock(mutex);
    // Keeps a copy of the token from the first notification. The copy cancels the same turn, and
    // the lock is needed because the other thread reads user_stop.
    if (!user_stop) user_stop = stop;
  });
  {
    std::lock_guard lock(mutex);
    over = true;
  }
  cv.notify_all();
  // The join comes before stopped_by_user is read without the lock, and before the locals the
  // thread refers to go out of scope.
  user.join();
  EXPECT_FALSE(stopped_by_user);
  EXPECT_EQ(out.closing["params"]["error"], texts::kReplyTooLarge);
  EXPECT_EQ(out.items("item/completed", "llm").at(0)["toolFailed"], true);
  // What was kept stays within the cap.
  EXPECT_EQ(out.text().size(), std::size_t(128) * 65536);
  EXPECT_EQ(state(), "uncertain\n");
}

TEST_F(Turns, ModelErrorThatIsNotRetriedEndsWithItsMessage) {
  models.push(ScriptedReply::error(400, R"({"error":{"message":"bad request"}})"));
  Outcome out = run(admit(start(), "hi"));
  EXPECT_EQ(models.call_count(), 1u);
  EXPECT_TRUE(out.items("item/completed", "notice").empty());
  ASSERT_TRUE(out.closing["params"].contains("error"));
  EXPECT_FALSE(out.closing["params"]["error"].get<std::string>().empty());
  EXPECT_EQ(state(), "uncertain\n");
  EXPECT_EQ(sql("SELECT count(*) FROM transcript"), "1\n");  // the user message only
}

TEST_F(Turns, EveryToolCallSentBackHasAnOutput) {
  models.push(ScriptedReply::sse(tool_stream("call_1", "no_such_tool", R"({"a":1})")));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(offering(admit(start(), "use a tool"), "no_such_tool"));

  auto tools = out.items("item/completed", "toolCall");
  ASSERT_EQ(tools.size(), 1u);
  std::string unknown = std::string(texts::kToolFailurePrefix) + texts::kUnknownTool;
  // The same failure text is shown on the tool item and sent to the model as the call's output, so
  // the model can react to it.
  EXPECT_EQ(tools[0]["toolResult"], unknown);
  EXPECT_EQ(tools[0]["toolFailed"], true);
  EXPECT_EQ(tools[0]["callId"], "call_1");
  EXPECT_EQ(out.items("item/started", "toolCall").size(), 1u);

  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 2u);
  Json messages = calls[1].json()["messages"];
  // The second request ends with the assistant's call followed by its result. Both must carry the
  // id "call_1", as the result is matched to its call by that id.
  const Json& assistant = messages[messages.size() - 2];
  const Json& result = messages.back();
  EXPECT_EQ(assistant["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(result["role"], "tool");
  EXPECT_EQ(result["tool_call_id"], "call_1");
  EXPECT_EQ(result["content"], unknown);

  EXPECT_EQ(sql("SELECT json_extract(body,'$.Role') FROM transcript ORDER BY sequence"),
            "user\nassistant\ntool\nassistant\n");
  EXPECT_EQ(sql("SELECT json_extract(body,'$.ToolCalls[0].name') FROM transcript WHERE sequence=2"), "no_such_tool\n");
  // The tool call has its own row between the two model rows: no model, no tokens, source builtin,
  // failed 1.
  EXPECT_EQ(usage_rows(), "model|m|5|3|8||||0\ntool||0|0|0|no_such_tool|builtin||1\nmodel|m|21|9|30||||0\n");
  EXPECT_EQ(state(), "completed\n");
  // The turn's usage is the sum over its rounds: 5 + 21 = 26 input, 3 + 9 = 12 output, 8 + 30 = 38
  // in total.
  EXPECT_EQ(json::dump(out.closing["params"]["usage"]), R"({"inputTokens":26,"outputTokens":12,"totalTokens":38})");
}

TEST_F(Turns, ToolCallsInTheEighthRoundAreRefused) {
  // Each of the eight replies asks for a tool. Rounds 1 to 7 run theirs, and the eighth reply is
  // received but its call is refused, hence eight requests and seven tool items.
  for (int i = 1; i <= 8; ++i)
    models.push(ScriptedReply::sse(tool_stream("call_" + std::to_string(i), "no_such_tool", "{}")));
  Outcome out = run(offering(admit(start(), "loop"), "no_such_tool"));
  EXPECT_EQ(models.call_count(), 8u);
  EXPECT_EQ(out.items("item/completed", "toolCall").size(), 7u);
  EXPECT_EQ(out.closing["params"]["error"], texts::kToolRounds);
  EXPECT_EQ(state(), "uncertain\n");
  // The refused answer had no text, so no record of it is kept.
  EXPECT_EQ(sql("SELECT count(*) FROM transcript WHERE json_extract(body,'$.Role')='assistant'"), "7\n");
}

TEST_F(Turns, LegacyHistoryWithDuplicateAndMissingIdsStillRuns) {
  std::string sid = start();
  sql("UPDATE sessions SET messages='[{\"Role\":\"user\",\"Content\":\"a\"},{\"ID\":\"x\",\"Role\":\"assistant\","
      "\"Content\":\"b\"},{\"ID\":\"x\",\"Role\":\"user\",\"Content\":\"c\"}]'");
  models.push(ScriptedReply::sse(text_stream({"fine"})));
  Outcome out = run(admit(sid, "next"));
  EXPECT_FALSE(out.closing["params"].contains("error"));
  std::string ids = sql("SELECT message_id FROM transcript ORDER BY sequence");
  // A message without an id is named after its index, so the first becomes kesh-legacy-0. The
  // first "x" keeps its id, and the repeat at index 2 becomes kesh-legacy-2. The newly admitted
  // message follows with its own user_ id.
  EXPECT_TRUE(ids.starts_with("kesh-legacy-0\nx\nkesh-legacy-2\nuser_")) << ids;
  EXPECT_EQ(state(), "completed\n");
}

TEST_F(Turns, AFailedFinalSaveLeavesTheSubmissionUncertain) {
  std::string sid = start();
  turn::Turn t = admit(sid, "hi");
  // The trigger rejects assistant records alone, so the user message stored at admission is
  // untouched and the model is still asked; the failure comes at the final save.
  sql("CREATE TRIGGER no_answers BEFORE INSERT ON transcript WHEN json_extract(NEW.body,'$.Role')='assistant' "
      "BEGIN SELECT RAISE(ABORT,'disk full'); END;");
  models.push(ScriptedReply::sse(text_stream({"lost"})));
  Outcome out = run(std::move(t));
  EXPECT_EQ(out.closing["params"]["error"], "保存会话失败：disk full");
  EXPECT_EQ(state(), "uncertain\n");
  EXPECT_EQ(sql("SELECT count(*) FROM transcript"), "1\n");
  // The usage of the request that was answered is kept, as a round stores it on its own.
  EXPECT_EQ(sql("SELECT json_extract(config,'$.contextUsage.input') FROM sessions"), "21\n");
}

// The last round's context usage is written by the turn's final save; a failure there is
// printed and the turn's messages and state are stored all the same.
TEST_F(Turns, ARefusedContextUsageLeavesTheFinalSave) {
  std::string sid = start();
  turn::Turn t = admit(sid, "hi");
  // The condition lets other config updates through and aborts just those that leave a
  // contextUsage in the row.
  sql("CREATE TRIGGER no_usage BEFORE UPDATE OF config ON sessions "
      "WHEN json_type(NEW.config,'$.contextUsage') IS NOT NULL BEGIN SELECT RAISE(ABORT,'no room'); END;");
  models.push(ScriptedReply::sse(text_stream({"kept"})));
  testing::internal::CaptureStderr();
  Outcome out = run(std::move(t));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(out.closing["params"].contains("error")) << out.closing.dump();
  // The text is compared whole, so anything else written to stderr during the run fails the test.
  EXPECT_EQ(err, "Failed to store context usage: no room\n");
  EXPECT_EQ(state(), "completed\n");
  EXPECT_EQ(sql("SELECT json_extract(body,'$.Content') FROM transcript ORDER BY sequence"), "hi\nkept\n");
  // json_type gives NULL for a missing path, which prints as an empty line: the refused usage left
  // no trace in config.
  EXPECT_EQ(sql("SELECT json_type(config,'$.contextUsage') FROM sessions"), "\n");
}

// A round that goes on to tools records its usage before the tools run; the round that ends
// the turn records its own with the final save.
TEST_F(Turns, EachRoundRecordsItsContextUsage) {
  std::string sid = start();
  turn::Turn t = admit(sid, "hi");
  // The table and triggers are created after admission, so the user's message is not in the log.
  // Both triggers write to one table, and its rowid order gives the order of the writes.
  sql("CREATE TABLE seen (what TEXT)");
  sql("CREATE TRIGGER usage_seen AFTER UPDATE OF config ON sessions BEGIN "
      "INSERT INTO seen VALUES ('usage:' || json_extract(NEW.config,'$.contextUsage.input')); END;");
  sql("CREATE TRIGGER message_seen AFTER INSERT ON transcript BEGIN "
      "INSERT INTO seen VALUES (json_extract(NEW.body,'$.Role')); END;");
  models.push(ScriptedReply::sse(tool_stream("call_1", "no_such_tool", "{}")));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(std::move(t));
  EXPECT_FALSE(out.closing["params"].contains("error")) << out.closing.dump();
  EXPECT_EQ(state(), "completed\n");
  // The scripted tool reply reports 5 input tokens and the text reply 21. So usage:5 is the first
  // round, written ahead of the messages of the final save, and usage:21 comes with that save.
  EXPECT_EQ(sql("SELECT group_concat(what, ' ') FROM seen ORDER BY rowid"),
            "usage:5 assistant tool usage:21 assistant\n");
  EXPECT_EQ(sql("SELECT json_extract(config,'$.contextUsage.input') FROM sessions"), "21\n");
}

// Every UPDATE rewrites the whole session row, a long conversation's messages included: the
// final save sets the context usage and the messages in one.
TEST_F(Turns, TheFinalSaveRewritesTheSessionRowOnce) {
  std::string sid = start();
  turn::Turn t = admit(sid, "hi");
  sql("CREATE TABLE rewrites (what TEXT)");
  // Logs one entry per update of the row, as message count and context usage, with "-" for no
  // usage. A save split in two would leave two entries; "2:21" alone shows that both values
  // arrived in the same update.
  sql("CREATE TRIGGER row_rewritten AFTER UPDATE ON sessions BEGIN "
      "INSERT INTO rewrites VALUES (json_array_length(NEW.messages) || ':' || "
      "ifnull(json_extract(NEW.config,'$.contextUsage.input'),'-')); END;");
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(std::move(t));
  EXPECT_FALSE(out.closing["params"].contains("error")) << out.closing.dump();
  EXPECT_EQ(sql("SELECT group_concat(what, ' ') FROM rewrites ORDER BY rowid"), "2:21\n");
  EXPECT_EQ(sql("SELECT json_extract(config,'$.contextUsage.input'), json_array_length(messages) FROM sessions"),
            "21|2\n");
}

// The turn's end hands the closing notification to the runtime's finishing step only after
// the final save has committed (or failed and marked the submission), from the blocking pool
// where the save ran, and after every notification of the turn.
TEST_F(Turns, TheClosingStepRunsOnThePoolOnceTheFinalSaveIsDone) {
  struct Case {
    const char* name;
    const char* trigger;  // makes the final save fail, when set
    const char* state;
    const char* transcript;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"saved", nullptr, "completed\n", "hi\nHello\n", std::nullopt},
      {"save failed",
       "CREATE TRIGGER no_answers BEFORE INSERT ON transcript WHEN json_extract(NEW.body,'$.Role')='assistant' "
       "BEGIN SELECT RAISE(ABORT,'disk full'); END;",
       "uncertain\n", "hi\n", "保存会话失败：disk full"},
  };
  // The cases share one database, so the queries below filter by session, and the trigger is
  // dropped at the end of a case so that it cannot reach another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sid = start();
    turn::Turn t = admit(sid, "hi");
    if (c.trigger) sql(c.trigger);
    models.push(ScriptedReply::sse(text_stream({"Hel", "lo"})));
    struct Seen {
      bool called = false, on_pool = false;
      std::size_t events_before = 0;
      Json frame;
      std::string state, transcript;
    };
    // Shared pointers keep the records alive for as long as the callbacks hold them. The event
    // count is atomic because the notifications and the closing step may run on different threads.
    auto seen = std::make_shared<Seen>();
    auto events_seen = std::make_shared<std::atomic<std::size_t>>(0);
    Outcome out = run(
        std::move(t), [events_seen](const Json&, async::CancellationToken&) { events_seen->fetch_add(1); },
        [&, seen, events_seen](turn::RunContext& ctx) {
          async::Runtime* executor = ctx.executor;
          // The rows are read inside the step, not after the run, so they show what was committed
          // at the moment the closing notification was handed over. The executor pointer is copied
          // out first, so the step does not depend on a reference to ctx.
          ctx.closed = [this, seen, events_seen, executor, sid](Json frame) {
            seen->called = true;
            seen->on_pool = executor->in_blocking_pool();
            seen->events_before = events_seen->load();
            seen->state = sql("SELECT state FROM submissions WHERE session_id='" + sid + "'");
            seen->transcript = sql("SELECT json_extract(body,'$.Content') FROM transcript WHERE session_id='" + sid +
                                   "' ORDER BY sequence");
            seen->frame = std::move(frame);
          };
        });
    ASSERT_TRUE(seen->called);
    EXPECT_TRUE(out.closing.is_null());  // the finishing step took the closing notification
    EXPECT_TRUE(seen->on_pool);
    // The count taken in the step equals the final number of events, so no notification of the
    // turn came after it.
    EXPECT_EQ(seen->events_before, out.events.size());
    EXPECT_EQ(out.events.back()["method"], "turn/runtime");
    EXPECT_EQ(seen->state, c.state);
    EXPECT_EQ(seen->transcript, c.transcript);
    EXPECT_EQ(seen->frame["method"], "turn/completed");
    const Json& params = seen->frame["params"];
    EXPECT_EQ(json::dump(params["usage"]), R"({"inputTokens":21,"outputTokens":9,"totalTokens":30})");
    if (c.error)
      EXPECT_EQ(params["error"], *c.error);
    else
      EXPECT_FALSE(params.contains("error")) << seen->frame.dump();
    if (c.trigger) sql("DROP TRIGGER no_answers");
  }
}

// An interrupt that comes once the answer is in (with its closing items) no longer changes
// the turn: it is stored and reported as completed.
TEST_F(Turns, AnInterruptAfterTheAnswerIsInLeavesTheTurnCompleted) {
  models.push(ScriptedReply::sse(text_stream({"all", " in"})));
  std::string sid = start();
  Outcome out = run(admit(sid, "hi"), [](const Json& frame, async::CancellationToken& stop) {
    // Looks the item up with json::get because this runs for each notification, and some, such as
    // turn/runtime, need not have one.
    const Json* item = json::get(frame["params"], "item");
    if (frame["method"] == "item/completed" && item && (*item)["kind"] == "agentMessage") stop.cancel();
  });
  EXPECT_EQ(out.closing["method"], "turn/completed");
  EXPECT_FALSE(out.closing["params"].contains("error")) << out.closing.dump();
  EXPECT_EQ(out.items("item/completed", "agentMessage").at(0)["text"], "all in");
  EXPECT_EQ(state(), "completed\n");
  EXPECT_EQ(sql("SELECT json_extract(body,'$.Content') FROM transcript ORDER BY sequence"), "hi\nall in\n");
  // The row has its full token counts and failed 0: the late interrupt does not mark the request
  // as failed either.
  EXPECT_EQ(usage_rows(), "model|m|21|9|30||||0\n");
}

}  // namespace
