// The task file: creating, editing, listing, toggling and deleting, and files the store refuses.
#include "agent_server/schedule/texts.hpp"
#include "tests/agent_server/schedule/fixture.hpp"

namespace tovira_app_server::schedule::testing {
namespace {

namespace json = tovira::platform::json;

using ScheduleStore = StoreFixture;

TEST_F(ScheduleStore, SaveCreatesACronTaskInANewDirectory) {
  // Shanghai is eight hours ahead of UTC with no daylight saving, so the 9:00 rule below comes out
  // as 01:00Z in nextRunAt.
  LocalZone zone("Asia/Shanghai");
  Store store = open();
  // With no task file on disk yet, listing succeeds with nothing in it; an existing file of zero
  // bytes is refused instead, as RefusedFilesAreKeptAsTheyAre shows.
  EXPECT_EQ(store.list()->size(), 0u);
  // The request leaves out the mode and still sends a session and the "changes" policy. The task
  // becomes a cron task, so the session is dropped and the policy is stored as "all". The name is
  // trimmed and 9:00 is padded to 09:00.
  auto view = store.save(Json::object({{"name", "  Daily report "},
                                       {"prompt", "Summarize"},
                                       {"sessionId", "s1"},
                                       {"notificationPolicy", "changes"},
                                       {"rule", daily("9:00")}}));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["name"], "Daily report");
  EXPECT_EQ((*view)["mode"], "cron");
  EXPECT_EQ((*view)["notificationPolicy"], "all");
  EXPECT_FALSE(view->contains("sessionId"));
  EXPECT_EQ((*view)["rule"]["time"], "09:00");
  // A new task is anchored at the moment of its creation, and the next run is counted from there.
  EXPECT_EQ((*view)["createdAt"], (*view)["anchorAt"]);
  EXPECT_EQ((*view)["nextRunAt"], "2026-01-05T01:00:00Z");
  std::string id = (*view)["id"];
  // The id is the two characters of "t_" followed by 32 more.
  EXPECT_EQ(id.size(), 34u);
  EXPECT_TRUE(id.starts_with("t_"));
  // The mask leaves just the permission bits to compare: the owner may read and write, group and
  // others get nothing.
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string text = bytes();
  // The layout on disk is fixed as well: two-space indents, the id as first member and a newline
  // at the end.
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"t_")) << text;
  EXPECT_TRUE(text.ends_with("}\n]\n"));
}

TEST_F(ScheduleStore, SaveRefusals) {
  Store store = open();
  ASSERT_TRUE(store.save(save_request(daily("09:00"))));
  // One good task is saved first, so that the comparison after the loop is made against real
  // content and not against a missing file.
  std::string before = bytes();
  // Each request breaks one rule: a blank name, an id that names no task, an hour past 23, an
  // interval of 4 minutes, a followup without a session or with a blank one, a name that is not a
  // string, and a name one byte over kMaxNameBytes.
  struct Case {
    Json request;
    std::string message;
  } cases[] = {
      {Json::object({{"name", "   "}, {"prompt", "p"}, {"rule", daily("9:00")}}), texts::kEmptyNameOrPrompt},
      {Json::object({{"id", "t_none"}, {"name", "n"}, {"prompt", "p"}, {"rule", daily("9:00")}}), texts::kNoSuchTask},
      {save_request(daily("25:00")), texts::kBadTime},
      {save_request(Json::object({{"kind", "interval"}, {"everyMinutes", 4}})), texts::kBadInterval},
      {Json::object({{"name", "n"}, {"prompt", "p"}, {"mode", "followup"}, {"rule", daily("9:00")}}),
       texts::kNeedSession},
      {Json::object(
           {{"name", "n"}, {"prompt", "p"}, {"mode", "followup"}, {"sessionId", "  "}, {"rule", daily("9:00")}}),
       texts::kNeedSession},
      {Json::object({{"name", 3}, {"prompt", "p"}, {"rule", daily("9:00")}}), texts::kBadInput},
      {Json::object({{"name", std::string(kMaxNameBytes + 1, 'x')}, {"prompt", "p"}, {"rule", daily("9:00")}}),
       texts::kTooLong},
  };
  for (const auto& c : cases) {
    auto r = store.save(c.request);
    ASSERT_FALSE(r) << c.request.dump();
    EXPECT_EQ(r.error(), c.message) << c.request.dump();
  }
  // A refusal must leave the file as it was, byte for byte.
  EXPECT_EQ(bytes(), before);
}

TEST_F(ScheduleStore, EditsKeepOrMoveTheAnchorAndResults) {
  Store store = open();
  // No policy is given here. A followup task gets "changes" where a cron task gets "all".
  Json req = Json::object(
      {{"name", "watch"}, {"prompt", "p"}, {"mode", "followup"}, {"sessionId", "s1"}, {"rule", daily("9:00")}});
  Json view = *store.save(req);
  EXPECT_EQ(view["notificationPolicy"], "changes");
  // The clock moves on a minute so that a kept anchor (00:00:00Z) can be told from a moved one
  // (00:01:00Z).
  clock.advance(60'000);
  req["id"] = view["id"];
  Json again = *store.save(req);
  EXPECT_EQ(again["anchorAt"], view["anchorAt"]);
  // Saving the same rule again kept the anchor; a different time of day starts the schedule afresh
  // from the current moment.
  req["rule"] = daily("10:00");
  again = *store.save(req);
  EXPECT_EQ(again["anchorAt"], "2026-01-05T00:01:00Z");
}

TEST_F(ScheduleStore, RefusedFilesAreKeptAsTheyAre) {
  // A task with every required member. The files below repeat it, spoil it or add something around
  // it, so each has its own reason to be refused.
  const char* task = R"({"id":"t_a","name":"n","prompt":"p","rule":{"kind":"daily","time":"09:00"},"enabled":true,)"
                     R"("workspace":"","createdAt":"2026-01-01T00:00:00Z","anchorAt":"2026-01-01T00:00:00Z"})";
  std::string dup_key = std::string(task);
  // Position 1 is just behind the opening brace, so the object now has "name" twice.
  dup_key.insert(1, R"("name":"x",)");
  // The other defects are an empty file, an object in place of the array, an empty id, a weekly
  // rule without days, a task without "enabled", and text after the closing bracket.
  std::string files[] = {
      "",
      "{}",
      std::string("[") + task + "," + task + "]",  // one id twice
      "[" + dup_key + "]",                         // one key twice
      R"([{"id":"","name":"n","prompt":"p","rule":{"kind":"daily","time":"09:00"},"enabled":true,"workspace":"",)"
      R"("createdAt":"2026-01-01T00:00:00Z","anchorAt":"2026-01-01T00:00:00Z"}])",
      R"([{"id":"t_b","name":"n","prompt":"p","rule":{"kind":"weekly","time":"09:00","days":[]},"enabled":true,)"
      R"("workspace":"","createdAt":"2026-01-01T00:00:00Z","anchorAt":"2026-01-01T00:00:00Z"}])",
      R"([{"id":"t_c","name":"n","prompt":"p","rule":{"kind":"daily","time":"09:00"},"workspace":"",)"
      R"("createdAt":"2026-01-01T00:00:00Z","anchorAt":"2026-01-01T00:00:00Z"}])",
      std::string("[") + task + "] x",
  };
  // Reading, saving, removing and toggling must all refuse the file. If one of them took it for an
  // empty list and wrote it back, the user's tasks would be lost, hence the byte comparison at the
  // end of each round.
  for (const auto& f : files) {
    put(f);
    Store store = open();
    EXPECT_EQ(store.list().error(), texts::kInvalidFile) << f;
    EXPECT_EQ(store.save(save_request(daily("09:00"))).error(), texts::kInvalidFile);
    EXPECT_EQ(store.remove("t_a").error(), texts::kInvalidFile);
    EXPECT_EQ(store.toggle("t_a", false).error(), texts::kInvalidFile);
    EXPECT_EQ(bytes(), f);
  }
  // Past the size bound the file is refused without being read into memory whole.
  std::string big = std::string("[") + task + "]" + std::string(kMaxFileBytes, ' ');
  // Blanks after the array are legal JSON and the task itself is complete, so the length alone
  // decides here.
  put(big);
  EXPECT_EQ(open().list().error(), texts::kInvalidFile);
  EXPECT_EQ(std::filesystem::file_size(file()), big.size());
}

TEST_F(ScheduleStore, UnknownMembersSurviveAndDaysAreNormalized) {
  // The first task has a member the store does not know, repeated and unsorted days, and an
  // unpadded hour. The second is switched off and carries the reason it was stopped.
  put(R"([{"id":"t_a","name":"n","prompt":"p","rule":{"kind":"weekly","time":"9:00","days":[5,1,5]},)"
      R"("enabled":true,"workspace":"","createdAt":"2026-01-01T00:00:00Z","anchorAt":"2026-01-01T00:00:00Z",)"
      R"("color":{"r":1}},)"
      R"({"id":"t_b","name":"n","prompt":"p","rule":{"kind":"daily","time":"09:00"},"enabled":false,)"
      R"("workspace":"","createdAt":"2026-01-01T00:00:00Z","anchorAt":"2026-01-01T00:00:00Z","stoppedReason":"x"}])");
  Store store = open();
  EXPECT_EQ((*store.list())[0]["rule"]["days"], Json::array({1, 5}));
  // Switching a task on removes its stoppedReason and moves its anchor from January 1 to the
  // clock's January 5, so the days in between are not made up for.
  ASSERT_TRUE(*store.toggle("t_b", true));
  ASSERT_TRUE(*store.toggle("t_a", false));
  auto text = bytes();
  auto back = json::parse(text);
  EXPECT_EQ((*back)[0]["color"], Json::object({{"r", 1}}));
  EXPECT_EQ((*back)[0]["rule"]["days"], Json::array({1, 5}));
  EXPECT_FALSE((*back)[1].contains("stoppedReason"));
  EXPECT_EQ((*back)[1]["anchorAt"], "2026-01-05T00:00:00Z");
  // An unknown id is not an error: the call succeeds and its value is false.
  EXPECT_FALSE(*store.toggle("t_none", true));
  EXPECT_FALSE(*store.remove("t_none"));
  EXPECT_TRUE(*store.remove("t_a"));
  EXPECT_EQ(store.list()->size(), 1u);
}

TEST_F(ScheduleStore, ListOrdersByNextRun) {
  LocalZone zone("UTC");
  Store store = open();
  auto id = [&](Json rule, const char* name) { return (*store.save(save_request(std::move(rule), name)))["id"]; };
  // A would come first at 08:00 if it still counted, but it is switched off next. With the clock
  // at midnight UTC, C runs at 09:00 and B at 10:00.
  Json a = id(daily("08:00"), "A");
  ASSERT_TRUE(store.toggle(a.get<std::string>(), false));
  id(daily("10:00"), "B");
  id(daily("09:00"), "C");
  // A single run in the past has no next time either, so D goes to the end behind A.
  id(Json::object({{"kind", "once"}, {"at", "2020-01-01T00:00:00Z"}}), "D");
  std::string order;
  auto views = *store.list();
  for (const auto& v : views) order += v["name"].get<std::string>();
  EXPECT_EQ(order, "CBAD");
}

TEST_F(ScheduleStore, AThousandTasksAndNoMore) {
  LocalZone zone("UTC");
  std::string text = "[";
  // The ids run from t_0 up to one below kMaxTasks, and every task but the first has a comma in
  // front.
  for (std::size_t i = 0; i < kMaxTasks; ++i)
    text += std::string(i ? "," : "") + R"({"id":"t_)" + std::to_string(i) +
            R"(","name":"n","prompt":"p","rule":{"kind":"daily","time":"09:00"},"enabled":true,"workspace":"",)"
            R"("createdAt":"2026-01-01T00:00:00Z","anchorAt":"2026-01-05T00:00:00Z"})";
  put(text + "]");
  Store store = open();
  auto over = store.save(save_request(daily("09:00")));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "定时任务数量已达上限（1000）");
  EXPECT_EQ(store.list()->size(), kMaxTasks);
  // The anchor is midnight of the same day, so the 09:00 run is the first one, and it counts as
  // due at exactly 09:00:00.
  auto due = store.due(at("2026-01-05T09:00:00Z"));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->ids.size(), kMaxTasks);
  // The others keep working: an edit of one of them is still accepted.
  EXPECT_TRUE(store.save(Json::object({{"id", "t_7"}, {"name", "n2"}, {"prompt", "p"}, {"rule", daily("9:00")}})));
  EXPECT_TRUE(*store.toggle("t_8", false));
}

}  // namespace
}  // namespace tovira_app_server::schedule::testing
