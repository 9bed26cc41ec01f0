// Runs: due tasks across zone changes and clock jumps, claims, follow-up reports, completions
// and what survives a process killed inside a run.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_server/schedule/texts.hpp"
#include "tests/agent_server/schedule/fixture.hpp"
#include "tests/support/rerun.hpp"

namespace tovira_app_server::schedule::testing {
namespace {

using ScheduleRuns = StoreFixture;

// Starts a run of the task as the runtime does: claim, then bind it to a session and a turn.
Run start(const Store& store, const std::string& id, bool scheduled, Millis now, const std::string& session,
          const std::string& turn) {
  auto run = store.claim(id, scheduled, now);
  EXPECT_TRUE(run) << run.error();
  EXPECT_TRUE(store.bind(*run, session, ""));
  EXPECT_TRUE(store.bind(*run, session, turn));
  return *run;
}

// Polls every 30 seconds from `from` to `to`, running and finishing each due task at once;
// gives the instants at which runs started.
std::vector<Millis> poll(const Store& store, Millis from, Millis to) {
  std::vector<Millis> started;
  for (Millis now = from; now <= to; now += 30'000) {
    auto due = store.due(now);
    EXPECT_TRUE(due) << due.error();
    for (const auto& id : due->ids) {
      std::string turn = "turn_" + std::to_string(started.size());
      start(store, id, true, now, "s_run", turn);
      EXPECT_TRUE(store.complete("s_run", turn, std::nullopt));
      started.push_back(now);
    }
  }
  return started;
}

TEST_F(ScheduleRuns, DailyTaskOnBerlinsChangeNightsRunsOnce) {
  LocalZone zone("Europe/Berlin");
  clock.set(at("2026-03-28T12:00:00Z"));
  Store store = open();
  ASSERT_TRUE(store.save(save_request(daily("02:30"))));
  auto spring = poll(store, at("2026-03-28T22:00:00Z"), at("2026-03-29T04:00:00Z"));
  ASSERT_EQ(spring.size(), 1u);
  EXPECT_EQ(spring[0], at("2026-03-29T01:30:00Z"));  // 03:30 summer time

  // Months later the first poll marks the long-past fire time missed, and counts on from there.
  auto autumn = poll(store, at("2026-10-24T22:00:00Z"), at("2026-10-25T04:00:00Z"));
  ASSERT_EQ(autumn.size(), 1u);
  EXPECT_EQ(autumn[0], at("2026-10-25T00:30:00Z"));  // the first 02:30
}

TEST_F(ScheduleRuns, AClockJumpOfThirteenHoursMarksTheRunMissed) {
  LocalZone zone("Europe/Berlin");
  clock.set(at("2026-01-04T09:00:00Z"));
  Store store = open();
  std::string id = (*store.save(save_request(daily("09:00"))))["id"];
  // 09:00 Berlin is 08:00Z on the 5th; the clock jumps from before it to 13 h after it.
  auto due = store.due(at("2026-01-05T07:59:00Z"));
  EXPECT_TRUE(due->ids.empty());
  Millis jumped = at("2026-01-05T21:00:00Z");
  due = store.due(jumped);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->ids.empty());
  EXPECT_TRUE(due->changed);
  Json view = (*store.list())[0];
  EXPECT_EQ(view["lastStatus"], "missed");
  EXPECT_EQ(view["lastError"], texts::kMissed);
  EXPECT_EQ(view["anchorAt"], "2026-01-05T21:00:00Z");
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(view["nextRunAt"], "2026-01-06T08:00:00Z");
  EXPECT_EQ(store.claim(id, true, jumped).error(), texts::kNotDueYet);
  // Nothing more to mark: the next poll leaves the file alone.
  EXPECT_FALSE(store.due(jumped + 30'000)->changed);
}

TEST_F(ScheduleRuns, IntervalRunsStayOnTheirGrid) {
  Millis created = at("2026-01-05T00:00:00Z");
  clock.set(created);
  Store store = open();
  ASSERT_TRUE(store.save(save_request(Json::object({{"kind", "interval"}, {"everyMinutes", 7}}))));
  // Polls every 30 s land up to 29 s late; the grid must not take up that lateness.
  auto started = poll(store, created + 13'000, created + 100 * 7 * 60'000 + 13'000);
  ASSERT_EQ(started.size(), 100u);
  Json view = (*store.list())[0];
  EXPECT_EQ(view["anchorAt"], format_instant(created + 100 * 7 * 60'000));
  EXPECT_EQ(view["nextRunAt"], format_instant(created + 101 * 7 * 60'000));
  for (std::size_t i = 0; i < started.size(); ++i) EXPECT_LT(started[i] - (created + Millis(i + 1) * 420'000), 30'000);
}

TEST_F(ScheduleRuns, FollowUpReportCompletesTheTask) {
  Store store = open();
  Json req = Json::object({{"name", "deploy"},
                           {"prompt", "Check the deploy"},
                           {"mode", "followup"},
                           {"sessionId", "s1"},
                           {"stopWhen", "the deploy is green"},
                           {"rule", Json::object({{"kind", "interval"}, {"everyMinutes", 5}})}});
  std::string id = (*store.save(req))["id"];
  schedule::Run run = start(store, id, false, clock.now_ms(), "s1", "turn_1");
  std::string prompt = run.prompt();
  EXPECT_NE(prompt.find("Previous result: null\nStop condition: \"the deploy is green\""), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("with id=\"" + id + "\" and run_id=\"" + run.run_id +
                               "\", a concise result and a stable result_key describing observed state. Keep "
                               "timestamps out of result_key. Set complete only when you have verified the stop "
                               "condition."));
  std::string args =
      Json::object(
          {{"id", id}, {"run_id", run.run_id}, {"result", " green "}, {"result_key", "green"}, {"complete", true}})
          .dump();
  EXPECT_EQ(store.report("s1", "turn_other", args).error(), texts::kReportNotCurrent);
  EXPECT_EQ(store.report("s1", "turn_1", R"({"id":"x"})").error(), texts::kBadReport);
  EXPECT_EQ(store.report("s1", "turn_1", R"({"id":"x","run_id":"r","result":"  ","result_key":"k"})").error(),
            texts::kReportBounds);
  std::string before = bytes();
  EXPECT_EQ(*store.report("s1", "turn_1", args), texts::kReportStored);
  EXPECT_EQ(bytes(), before);
  auto done = store.complete("s1", "turn_1", std::nullopt);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(
      (*done)->dump(),
      Json::object(
          {{"id", id}, {"name", "deploy"}, {"sessionId", "s1"}, {"ok", true}, {"detail", "green"}, {"announce", true}})
          .dump());
  Json view = (*store.list())[0];
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["stoppedReason"], "the deploy is green");
  EXPECT_EQ(view["lastResult"], "green");
  EXPECT_EQ(view["lastStatus"], "ok");
  // A turn no schedule started passes through.
  EXPECT_EQ(*store.complete("s1", "turn_1", std::nullopt), std::nullopt);
}

TEST_F(ScheduleRuns, FollowUpAnnouncesOnlyChanges) {
  Store store = open();
  std::string id = (*store.save(Json::object(
      {{"name", "w"}, {"prompt", "p"}, {"mode", "followup"}, {"sessionId", "s1"}, {"rule", daily("9:00")}})))["id"];
  auto once = [&](const char* key, int n) -> Json {
    std::string turn = "turn_" + std::to_string(n);
    schedule::Run run = start(store, id, false, clock.now_ms(), "s1", turn);
    if (key) {
      EXPECT_TRUE(store.report(
          "s1", turn, Json::object({{"id", id}, {"run_id", run.run_id}, {"result", "r"}, {"result_key", key}}).dump()));
    }
    return **store.complete("s1", turn, std::nullopt);
  };
  EXPECT_EQ(once("a", 1)["announce"], true);
  EXPECT_EQ(once("a", 2)["announce"], false);
  EXPECT_EQ(once("b", 3)["announce"], true);
  Json none = once(nullptr, 4);
  EXPECT_EQ(none["ok"], false);
  EXPECT_EQ(none["detail"], texts::kNoReport);
  EXPECT_EQ((*store.list())[0]["enabled"], false);
}

TEST_F(ScheduleRuns, ClaimsAndBinds) {
  Store store = open();
  std::string id = (*store.save(save_request(daily("09:00"))))["id"];
  Millis now = clock.now_ms();
  EXPECT_EQ(store.claim(id, true, now).error(), texts::kNotDueYet);
  EXPECT_EQ(store.claim("t_none", false, now).error(), texts::kNoSuchTask);
  auto run = store.claim(id, false, now);
  ASSERT_TRUE(run);
  EXPECT_EQ(store.claim(id, false, now).error(), texts::kAlreadyRunning);
  EXPECT_EQ(store.save(Json::object({{"id", id}, {"name", "n"}, {"prompt", "p"}, {"rule", daily("9:00")}})).error(),
            texts::kRunningNoEdit);
  EXPECT_EQ(store.remove(id).error(), texts::kRunningNoDelete);
  store.fail_start(*run, "boom");
  Json view = (*store.list())[0];
  EXPECT_EQ(view["lastStatus"], "failed");
  EXPECT_EQ(view["lastError"], "boom");
  EXPECT_EQ(view["enabled"], true);  // a cron task stays on
  EXPECT_EQ(store.bind(*run, "s", "t").error(), texts::kCancelled);
}

TEST_F(ScheduleRuns, AProcessKilledInsideARunLeavesTheTaskFailed) {
  Store store = open();
  std::string id = (*store.save(save_request(daily("09:00"))))["id"];
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Store inside = Store::open(file());
    auto run = inside.claim(id, false, at("2026-01-05T00:00:01Z"));
    if (run) (void)inside.bind(*run, "s_run", "turn_1");
    ::kill(::getpid(), SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ((*Store::read(file()))[0].last_status, Status::Running);

  Store restarted = open();
  Json view = (*restarted.list())[0];
  EXPECT_EQ(view["lastStatus"], "failed");
  EXPECT_EQ(view["lastError"], texts::kLeftRunning);
  EXPECT_EQ(view["enabled"], false);
  auto again = restarted.claim(id, false, clock.now_ms());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*restarted.list())[0]["lastStatus"], "running");
}

// A write that fails the way a full disk does: the file-size limit stops the temporary file.
struct FileSizeLimit {
  rlimit old{};
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit now = old;
    now.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old); }
};

TEST_F(ScheduleRuns, ACompletionWhoseWriteFailedIsWrittenByTheNextPoll) {
  Store store = open();
  std::string id = (*store.save(Json::object(
      {{"name", "w"}, {"prompt", "p"}, {"mode", "followup"}, {"sessionId", "s1"}, {"rule", daily("9:00")}})))["id"];
  schedule::Run run = start(store, id, false, clock.now_ms(), "s1", "turn_1");
  ASSERT_TRUE(
      store.report("s1", "turn_1",
                   Json::object({{"id", id}, {"run_id", run.run_id}, {"result", "seen"}, {"result_key", "k"}}).dump()));
  {
    FileSizeLimit limit(64);
    auto failed = store.complete("s1", "turn_1", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), texts::kSaveFailed);
  }
  EXPECT_EQ((*store.list())[0]["lastStatus"], "running");
  auto due = store.due(clock.now_ms());
  ASSERT_TRUE(due) << due.error();
  EXPECT_TRUE(due->changed);
  ASSERT_EQ(due->completed.size(), 1u);
  EXPECT_EQ(due->completed[0]["detail"], "seen");
  EXPECT_EQ(due->completed[0]["ok"], true);
  Json view = (*store.list())[0];
  EXPECT_EQ(view["lastStatus"], "ok");
  EXPECT_EQ(view["lastResult"], "seen");
  EXPECT_TRUE(store.due(clock.now_ms())->completed.empty());
}

// A run that ends without a completion, written while the disk is full: the next poll writes
// it, so the task stops counting as running (and may fire again) within this process.
struct EndedRun {
  const char* what;
  // Ends a claimed run of task `id` in `store`'s file, under the full disk; gives the store
  // to poll and the error the task should show.
  std::function<std::pair<Store, std::string>(ScheduleRuns&, Store&, const std::string& id)> end;
  bool switched_off;
};

const EndedRun kEndedRuns[] = {
    {"a start that failed",
     [](ScheduleRuns&, Store& store, const std::string& id) {
       auto run = store.claim(id, false, store.now());
       EXPECT_TRUE(run) << run.error();
       FileSizeLimit limit(64);
       store.fail_start(*run, "boom");
       return std::pair{store, std::string("boom")};
     },
     false},
    {"a run an ended process left",
     [](ScheduleRuns& f, Store& store, const std::string& id) {
       auto run = store.claim(id, false, store.now());
       EXPECT_TRUE(run) << run.error();
       FileSizeLimit limit(64);
       return std::pair{f.open(), std::string(texts::kLeftRunning)};
     },
     true},
};

TEST_F(ScheduleRuns, ARunEndedWhileTheDiskIsFullIsWrittenByTheNextPoll) {
  for (const EndedRun& c : kEndedRuns) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file());
    Store first = open();
    std::string id = (*first.save(save_request(daily("09:00"))))["id"];
    auto [store, error] = c.end(*this, first, id);
    EXPECT_EQ((*store.list())[0]["lastStatus"], "running");
    auto due = store.due(clock.now_ms());
    ASSERT_TRUE(due) << due.error();
    EXPECT_TRUE(due->changed);
    EXPECT_TRUE(due->completed.empty());  // no completion to announce: the run never answered
    Json view = (*store.list())[0];
    EXPECT_EQ(view["lastStatus"], "failed");
    EXPECT_EQ(view["lastError"], error);
    EXPECT_EQ(view["enabled"], !c.switched_off);
    EXPECT_FALSE(store.due(clock.now_ms())->changed);
    auto again = store.claim(id, false, clock.now_ms());
    EXPECT_TRUE(again) << again.error();
  }
}

TEST(ScheduleTools, DefinitionsAndModelInput) {
  auto names = [](const Json& list) {
    std::string out;
    for (const auto& d : list) out += d["name"].get<std::string>() + " ";
    return out;
  };
  EXPECT_EQ(names(definitions(false)), "schedule_list schedule_report ");
  EXPECT_EQ(names(definitions(true)), "schedule_list schedule_report schedule_create schedule_delete ");
  EXPECT_EQ(definitions(false)[0]["parameters"].dump(),
            R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
  Json args =
      Json::object({{"name", "Daily check"}, {"prompt", "Look at the build"}, {"kind", "daily"}, {"time", "9:00"}});
  Json req = *model_input(args, "s1", "/w");
  EXPECT_EQ(req["mode"], "followup");
  EXPECT_EQ(req["sessionId"], "s1");
  EXPECT_EQ(req["workspace"], "/w");
  EXPECT_EQ(req["rule"]["time"], "9:00");
  args["use_workspace"] = false;
  EXPECT_EQ((*model_input(args, "s1", "/w"))["workspace"], "");
  args["mode"] = 3;
  EXPECT_EQ((*model_input(args, "s1", "/w"))["mode"], "followup");
  args["mode"] = "weekly";
  EXPECT_EQ(model_input(args, "s1", "/w").error(), texts::kBadInput);
  args.erase("mode");
  Json interval = args;
  interval["kind"] = "interval";
  interval["every_minutes"] = 2;
  EXPECT_EQ(model_input(interval, "s1", "/w").error(), texts::kBadInterval);
  Json weekly = args;
  weekly["kind"] = "weekly";
  weekly["days"] = Json::array({7});
  EXPECT_EQ(model_input(weekly, "s1", "/w").error(), texts::kBadDays);
  Json monthly = args;
  monthly["kind"] = "monthly";
  EXPECT_EQ(model_input(monthly, "s1", "/w").error(), texts::kBadInput);
}

// Under faketime the store reads the process's own (faked) clock and the zone from TZ: the
// spring night's 02:30 task is due at 03:30 Berlin time and not a minute before.
TEST_F(ScheduleRuns, TheSystemClockUnderFaketime) {
  if (const char* child = std::getenv("TOVIRA_SCHEDULE_CHILD")) {
    Store store = Store::open(child);
    auto due = store.due(store.now());
    ASSERT_TRUE(due);
    std::printf("now=%s due=%zu\n", format_instant(store.now()).c_str(), due->ids.size());
    for (const auto& id : due->ids) ASSERT_TRUE(store.claim(id, true, store.now()));
    return;
  }
  if (std::system("command -v faketime >/dev/null 2>&1") != 0) GTEST_SKIP() << "faketime is not installed";
  put(R"([{"id":"t_a","name":"n","prompt":"p","rule":{"kind":"daily","time":"02:30"},"enabled":true,)"
      R"("workspace":"","createdAt":"2026-03-28T12:00:00Z","anchorAt":"2026-03-28T12:00:00Z"}])");
  auto child = [&](const char* local) {
    tovira::testing::Rerun run("ScheduleRuns.TheSystemClockUnderFaketime",
                               {{"TZ", "Europe/Berlin"}, {"TOVIRA_SCHEDULE_CHILD", file().string()}});
    std::string cmd = run.command("faketime -f '@" + std::string(local) + "'") + " 2>&1";
    int status = 0;
    std::string out = tovira::testing::run_command(cmd, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  EXPECT_NE(child("2026-03-29 03:29:00").find("due=0"), std::string::npos);
  std::string at_time = child("2026-03-29 03:30:10");
  EXPECT_NE(at_time.find("now=2026-03-29T01:30:1"), std::string::npos) << at_time;
  EXPECT_NE(at_time.find("due=1"), std::string::npos) << at_time;
  EXPECT_EQ((*Store::read(file()))[0].last_status, Status::Running);
}

}  // namespace
}  // namespace tovira_app_server::schedule::testing
