// A scheduled run as the desktop starts it: claimed, bound to its session and turn, answered
// by the scripted model, reported through schedule_report and recorded when the turn ends.
#include <gtest/gtest.h>

#include "agent_server/app_config/app_config.hpp"
#include "agent_server/schedule/texts.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

namespace rt = tovira_app_server::runtime;
namespace schedule = tovira_app_server::schedule;
using runtime_test::Harness;
using runtime_test::Json;
namespace json = tovira::platform::json;
using tovira::testing::ScriptedReply;

// Runs scheduled tasks against a scripted model and a task file in the harness's temporary folder,
// and checks what reaches the model, the page and the file. tool_call builds a streamed model
// reply that calls one tool: a delta with the call, a finishing chunk and the end marker. The
// fixture rebuilds the runtime with a store on that file, and the tests then go in through the
// store, the schedule card or page requests. Reading the file directly shows what was really
// written. A run is claimed first by run_schedule, and its pending turn is spawned separately.
std::string tool_call(const std::string& name, const Json& arguments) {
  // The arguments are dumped to text first, because the chat protocol carries them as a string
  // holding JSON, not as a nested object.
  Json call = {{"index", 0},
               {"id", "call_" + name},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", json::dump(arguments)}}}};
  Json first = {{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}})}};
  // The blank line ends a server-sent event; without it the chunks would run together into one.
  std::string out = "data: " + json::dump(first) + "\n\n";
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\n";
  return out + "data: [DONE]\n\n";
}

struct ScheduleRun : ::testing::Test {
  Harness h;
  // The runtime's store and the direct reads in the tests both use this path, so it has to give
  // the same answer on each call.
  std::filesystem::path file() { return h.h.temp().path() / "schedules.json"; }
  void SetUp() override {
    // The builder consumes the old runtime, so the new one is finished as a separate value before
    // it is moved back into the harness.
    rt::Runtime with = std::move(h.runtime()).builder().with_schedules(file());
    h.runtime() = std::move(with);
  }
  // Valid only once SetUp has attached the store, as the result is dereferenced unchecked.
  const schedule::Store& store() { return *h.runtime().stores().schedules(); }
};

TEST_F(ScheduleRun, FollowUpReportsCompleteAndEndsTheTaskDisabled) {
  std::string session = h.start_session();
  // A followup task continues the named session instead of opening its own, which is why the run
  // below must answer with that same session id.
  auto saved = store().save(Json::object({{"name", "deploy <b>&"},
                                          {"prompt", "Check the deploy"},
                                          {"mode", "followup"},
                                          {"sessionId", session},
                                          {"stopWhen", "the deploy is green"},
                                          {"rule", Json::object({{"kind", "interval"}, {"everyMinutes", 5}})}}));
  ASSERT_TRUE(saved) << saved.error();
  std::string id = (*saved)["id"];
  // The first request may leave as the turn is admitted: it lists the tasks.
  h.models.push(ScriptedReply::sse(tool_call("schedule_list", Json::object())));
  // The false flag lets the run start before the task is due; with true, an early claim is refused
  // with kNotDueYet.
  auto started = h.runtime().turns().run_schedule(id, false, Json::object(), h.h.temp().path());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->first, session);
  // Read from disk before the turn is spawned, so the run and turn ids must already be saved when
  // run_schedule returns.
  auto tasks = *schedule::Store::read(file());
  ASSERT_TRUE(tasks[0].last_run_id && tasks[0].last_turn_id);
  std::string run_id = *tasks[0].last_run_id;
  // This reply can only be scripted now, because the report has to carry the run id that the claim
  // has just created.
  h.models.push(ScriptedReply::sse(tool_call(
      "schedule_report",
      Json::object(
          {{"id", id}, {"run_id", run_id}, {"result", "green <ok>"}, {"result_key", "green"}, {"complete", true}}))));
  h.models.push(ScriptedReply::sse(runtime_test::chat_answer("Done.")));
  // The pending turn is moved into the coroutine, so started->second must not be used after this.
  h.executor_.spawn(rt::run_pending_turn(std::move(started->second), h.sink()));
  ASSERT_TRUE(h.wait_for("schedule/completed", 1));

  // The run's prompt reached the model as the turn's user message.
  auto calls = h.models.calls();
  // The listing, the report and the closing text take one model request each; further requests are
  // not a failure.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_NE(json::dump(calls[0].json()).find("Scheduled check"), std::string::npos);
  // The model was offered the schedule tools.
  EXPECT_NE(json::dump(calls[0].json()).find("\"schedule_report\""), std::string::npos);

  Json completed;
  for (const auto& e : h.events())
    if (e.value("method", "") == "schedule/completed") completed = e["params"];
  EXPECT_EQ(completed["ok"], true);
  // The angle brackets arrive as the model wrote them, so the detail is plain text and not escaped
  // markup.
  EXPECT_EQ(completed["detail"], "green <ok>");
  EXPECT_EQ(completed["announce"], true);
  EXPECT_EQ(completed["sessionId"], session);
  auto after = *schedule::Store::read(file());
  // Reporting complete turns the repeating task off, and the reason kept is the task's stopWhen
  // text, not the reported result.
  EXPECT_FALSE(after[0].enabled);
  EXPECT_EQ(after[0].stopped_reason, "the deploy is green");
  EXPECT_EQ(after[0].last_status, schedule::Status::Ok);
  // "schedule/changed" went to the page before the completion.
  auto methods = h.methods();
  auto changed = std::find(methods.begin(), methods.end(), "schedule/changed");
  auto done = std::find(methods.begin(), methods.end(), "schedule/completed");
  // A missing schedule/changed would give the index methods.size(), which is not below the other
  // one, so this check also fails when the event was never sent.
  EXPECT_LT(changed - methods.begin(), done - methods.begin());
}

TEST_F(ScheduleRun, TheScheduleCardWorksOnTheSameTaskFile) {
  // Checked with a fatal assertion because the next line dereferences the cards.
  ASSERT_TRUE(h.runtime().stores().cards());
  const auto& cards = *h.runtime().stores().cards()->schedules;
  // The null id asks for a new task, and the card's empty and null fields must be accepted as not
  // set.
  auto saved = cards.save(Json::object({{"id", nullptr},
                                        {"name", "card task"},
                                        {"prompt", "p"},
                                        {"rule", Json::object({{"kind", "daily"}, {"time", "8:00"}})},
                                        {"workspace", ""},
                                        {"mode", "cron"},
                                        {"notificationPolicy", "all"},
                                        {"stopWhen", ""},
                                        {"sessionId", nullptr}}));
  ASSERT_TRUE(saved) << saved.error();
  auto listed = store().list();
  ASSERT_EQ(listed->size(), 1u);
  // The hour is padded when saved: "8:00" becomes "08:00".
  EXPECT_EQ((*listed)[0]["rule"]["time"], "08:00");
  std::string id = (*saved)["id"];
  // The true here means that the toggle was carried out, not that the task is enabled; the next
  // line shows it is off.
  EXPECT_TRUE(*cards.toggle(id, false));
  EXPECT_EQ((*cards.list())[0]["enabled"], false);
  EXPECT_TRUE(*cards.remove(id));
  EXPECT_TRUE(store().list()->empty());
}

TEST_F(ScheduleRun, RefusalsAreRecordedAndTheRequestsAnswer) {
  // Saving does not check that the session exists; the task is accepted and the missing session is
  // noticed only when it runs.
  auto saved = store().save(Json::object({{"name", "gone"},
                                          {"prompt", "p"},
                                          {"mode", "followup"},
                                          {"sessionId", "s_missing"},
                                          {"rule", Json::object({{"kind", "daily"}, {"time", "09:00"}})}}));
  std::string id = (*saved)["id"];
  auto run = h.runtime().turns().run_schedule(id, false, Json::object(), h.h.temp().path());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), rt::texts::kOriginalSessionGone);
  // The refusal is returned to the caller and also written to the task, so it can still be seen
  // later.
  auto tasks = *schedule::Store::read(file());
  EXPECT_EQ(tasks[0].last_status, schedule::Status::Failed);
  EXPECT_EQ(tasks[0].last_error, rt::texts::kOriginalSessionGone);
  // Not due: the poller's claim is refused and nothing is recorded.
  EXPECT_EQ(h.runtime().turns().run_schedule(id, true, Json::object(), h.h.temp().path()).error(),
            schedule::texts::kNotDueYet);

  // The answer is dereferenced at once, which relies on schedule requests replying within dispatch
  // and not through a later task.
  Json listed = *h.runtime()
                     .requests()
                     .dispatch(tovira_app_server::rpc::decode(R"({"id":3,"method":"schedule/list","params":{}})"))
                     .response;
  ASSERT_EQ(listed["result"].size(), 1u);
  // The string "yes" is not converted to a boolean; it counts as if enabled had not been given.
  Json toggled = *h.runtime()
                      .requests()
                      .dispatch(tovira_app_server::rpc::decode(
                          R"({"id":4,"method":"schedule/toggle","params":{"id":")" + id + R"(","enabled":"yes"}})"))
                      .response;
  EXPECT_EQ(toggled["error"]["message"], rt::texts::kMissingEnabled);
  // An interval of 2 minutes is refused, while the 5 minutes used in the follow-up test is
  // accepted.
  Json bad = *h.runtime()
                  .requests()
                  .dispatch(tovira_app_server::rpc::decode(
                      R"({"id":5,"method":"schedule/save","params":{"name":"n","prompt":"p","rule":)"
                      R"({"kind":"interval","everyMinutes":2}}})"))
                  .response;
  EXPECT_EQ(bad["error"]["message"], schedule::texts::kBadInterval);
  Json removed = *h.runtime()
                      .requests()
                      .dispatch(tovira_app_server::rpc::decode(
                          R"({"id":6,"method":"schedule/delete","params":{"id":")" + id + "\"}}"))
                      .response;
  EXPECT_EQ(removed["result"], true);

  // Without a store the requests and runs say schedules are off.
  Harness off;
  Json none = *off.runtime()
                   .requests()
                   .dispatch(tovira_app_server::rpc::decode(R"({"id":3,"method":"schedule/list","params":{}})"))
                   .response;
  EXPECT_EQ(none["error"]["message"], rt::texts::kNoSchedules);
  // The missing store is reported before the task id is looked up, so an unknown id makes no
  // difference here.
  EXPECT_EQ(off.runtime().turns().run_schedule("t_x", true, Json::object(), "/").error(), rt::texts::kNoSchedules);
}

TEST_F(ScheduleRun, SaveRefusesAKeyGivenTwiceAndStoresNothing) {
  const char* rule = R"({"kind":"once","at":"2030-01-05T09:00:00+08:00  "})";
  struct Case {
    // Kept as raw text so that a repeated key reaches the decoder exactly as written.
    std::string params;
    const char* error;  // nullptr: saved
  } cases[] = {
      {R"({"name":"a","name":"b","prompt":"p","rule":)" + std::string(rule) + "}", schedule::texts::kBadInput},
      {R"({"name":"a","prompt":"p","rule":{"kind":"daily","kind":"once","time":"09:00","at":"2030-01-05T01:00:00Z"}})",
       schedule::texts::kBadInput},
      {R"({"name":"a","prompt":"p","rule":{"kind":"daily","time":"09:00","time":"10:00"}})",
       schedule::texts::kBadInput},
      // White space after a one-time rule's instant is taken, as the task file takes it.
      {R"({"name":"a","prompt":"p","rule":)" + std::string(rule) + "}", nullptr},
  };
  int id = 10;
  // Counts the accepted saves only. Comparing it with the store after each case pins a refused
  // save that still wrote something to the case that caused it.
  std::size_t stored = 0;
  for (const auto& c : cases) {
    Json answer =
        *h.runtime()
             .requests()
             .dispatch(tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                                                      R"(,"method":"schedule/save","params":)" + c.params + "}"))
             .response;
    if (c.error) {
      // -32602 is the JSON-RPC code for invalid params.
      EXPECT_EQ(answer["error"]["code"], -32602) << c.params;
      EXPECT_EQ(answer["error"]["message"], c.error) << c.params;
    } else {
      ASSERT_TRUE(answer.contains("result")) << c.params << ": " << answer.dump();
      // The instant is stored in UTC without the trailing spaces: 09:00 at +08:00 is 01:00Z on the
      // same day.
      EXPECT_EQ(answer["result"]["rule"]["at"], "2030-01-05T01:00:00Z");
      ++stored;
    }
    EXPECT_EQ(store().list()->size(), stored) << c.params;
  }
}

}  // namespace
