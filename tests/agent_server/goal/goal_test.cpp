// The goal record, its row in a real sessions database, and the clock that changes it.
#include <gtest/gtest.h>

#include <thread>

#include "agent_server/goal/clock.hpp"
#include "agent_server/goal/definitions.hpp"
#include "agent_server/goal/goal.hpp"
#include "agent_server/goal/texts.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "tests/support/server_harness.hpp"

namespace {

namespace goal = tovira_app_server::goal;
namespace texts = tovira_app_server::goal::texts;
namespace json = tovira::platform::json;
using json::Json;

Json parse(const std::string& text) { return *json::parse(text); }

std::string read_error(const std::string& text) {
  auto g = goal::parse_goal(text);
  return g ? "" : g.error().message;
}

TEST(GoalRecord, ReadingRules) {
  auto empty = goal::parse_goal("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, goal::Goal{});
  auto null_steps = goal::parse_goal(R"({"steps":null,"unknown":1})");
  ASSERT_TRUE(null_steps);
  EXPECT_TRUE(null_steps->steps.empty());
  struct Case {
    const char* text;
    const char* fragment;
  } refused[] = {
      {R"({"steps":"x"})", "invalid type"},
      {R"({"steps":{}})", "invalid type"},
      {R"({"status":"active","status":"paused"})", "duplicate field `status`"},
      {R"({"steps":[{"text":"a"}]})", "missing field `status`"},
      {R"({"steps":[{"status":"pending"}]})", "missing field `text`"},
      {R"({"tokenBudget":1.5})", "invalid type"},
      {R"({"tokenBudget":1e3})", "invalid type"},
      {R"({"tokenBudget":9223372036854775808})", "invalid type"},
      {R"({} x)", ""},
      {R"([])", "struct Goal"},
  };
  for (const auto& c : refused) {
    std::string e = read_error(c.text);
    EXPECT_FALSE(e.empty()) << c.text;
    EXPECT_NE(e.find(c.fragment), std::string::npos) << c.text << " -> " << e;
  }
  auto update = goal::read_update(parse(R"({"tokenBudget":null,"evidence":null})"));
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->status.empty());
  EXPECT_FALSE(update->token_budget);
  EXPECT_FALSE(update->evidence);
  EXPECT_FALSE(goal::read_update(parse(R"({"status":null})")));
  EXPECT_FALSE(goal::read_update(parse(R"({"tokenBudget":1.5})")));
}

TEST(GoalRecord, StoredFormKeepsItsKeyOrderAndEscapes) {
  goal::Goal g;
  g.objective = "say \"hi\"\n中文\x01";
  g.status = "active";
  g.revision = 1;
  EXPECT_EQ(goal::dump(g),
            R"({"objective":"say \"hi\"\n中文\u0001","acceptance":"","status":"active","steps":[],"evidence":"",)"
            R"("tokenBudget":0,"timeBudgetMs":0,"usageIncomplete":false,"tokensUsed":0,"elapsedMs":0,"revision":1})");
  g.pause_reason = "已中断";
  EXPECT_EQ(*goal::parse_goal(goal::dump(g)), g);
}

TEST(GoalRecord, PlanCheck) {
  auto steps = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<goal::Step> out;
    for (auto [t, s] : list) out.push_back({t, s});
    return out;
  };
  std::vector<goal::Step> hundred(100, {"step", "pending"});
  EXPECT_TRUE(goal::validate_steps(hundred));
  hundred.push_back({"step", "pending"});
  EXPECT_EQ(goal::validate_steps(hundred).error().message(), texts::kBadPlan);
  struct Case {
    std::vector<goal::Step> plan;
    const char* message;  // "" when accepted
  } cases[] = {
      {{}, ""},
      {steps({{"a", "in_progress"}, {"b", "completed"}}), ""},
      {steps({{" \t\n", "pending"}}), texts::kBadPlan},
      {steps({{"a", "done"}}), texts::kBadPlan},
      {steps({{"a", "Pending"}}), texts::kBadPlan},
      {steps({{"a", ""}}), texts::kBadPlan},
      {steps({{"a", "in_progress"}, {"b", "in_progress"}}), texts::kTwoInProgress},
      {steps({{"a", "in_progress"}, {"b", "in_progress"}, {"c", "x"}}), texts::kBadPlan},
  };
  for (const auto& c : cases) {
    auto r = goal::validate_steps(c.plan);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.message);
    if (!r) {
      EXPECT_EQ(r.error().code(), -32602);
    }
  }
}

TEST(GoalRecord, BudgetRule) {
  struct Case {
    const char* status;
    int64_t token_budget, tokens_used, time_budget, elapsed;
    bool incomplete;
    const char* after;
  } cases[] = {
      {"active", 1000, 1000, 0, 0, false, "budget_exhausted"},
      {"active", 1000, 999, 0, 0, true, "paused"},
      {"active", 0, 5, 0, 0, true, "active"},
      {"active", 0, 0, 60000, 60000, false, "budget_exhausted"},
      {"active", -1, 5, -5, 10, false, "active"},
      {"paused", 1000, 1000, 0, 0, false, "paused"},
      {"", 0, 0, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    goal::Goal g;
    g.status = c.status;
    g.token_budget = c.token_budget;
    g.tokens_used = c.tokens_used;
    g.time_budget_ms = c.time_budget;
    g.elapsed_ms = c.elapsed;
    g.usage_incomplete = c.incomplete;
    goal::stop_if_limited(g);
    EXPECT_EQ(g.status, c.after) << c.status << " " << c.token_budget << "/" << c.tokens_used;
  }
}

TEST(GoalRecord, PromptAndRemainingBudget) {
  goal::Goal g;
  g.objective = "Ship \"it\"\n发布";
  g.acceptance = "tests pass";
  g.status = "active";
  g.steps = {{"build", "in_progress"}};
  g.token_budget = 99;  // never shown to the model
  std::string expected =
      std::string(texts::kPromptHeader) +
      "\n{\"objective\":\"Ship \\\"it\\\"\\n发布\",\"acceptance\":\"tests pass\",\"status\":\"active\","
      "\"steps\":[{\"text\":\"build\",\"status\":\"in_progress\"}],\"evidence\":\"\"}\n" +
      texts::kPromptActive;
  EXPECT_EQ(goal::prompt(g), expected);
  for (const char* status : {"paused", "blocked", "complete", "budget_exhausted", ""}) {
    g.status = status;
    std::string p = goal::prompt(g);
    EXPECT_TRUE(p.ends_with(texts::kPromptInactive)) << status;
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 2);
  }
  struct Case {
    int64_t tb, used;
    bool incomplete;
    int64_t time, elapsed;
    const char* json;
  } cases[] = {
      {1000, 250, false, 0, 0, R"({"tokens":750,"timeMs":null})"},
      {1000, 1200, false, 0, 0, R"({"tokens":0,"timeMs":null})"},
      {1000, 0, true, 0, 0, R"({"tokens":null,"timeMs":null})"},
      {0, 0, false, 60000, 15000, R"({"tokens":null,"timeMs":45000})"},
      {0, 0, false, -5, 0, R"({"tokens":null,"timeMs":null})"},
  };
  for (const auto& c : cases) {
    goal::Goal b;
    b.token_budget = c.tb;
    b.tokens_used = c.used;
    b.usage_incomplete = c.incomplete;
    b.time_budget_ms = c.time;
    b.elapsed_ms = c.elapsed;
    EXPECT_EQ(json::dump(goal::remaining_budget(b)), c.json);
  }
}

TEST(GoalRecord, ToolDefinitions) {
  Json all = goal::definitions(true);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["name"], "get_goal");
  EXPECT_EQ(all[1]["name"], "create_goal");
  EXPECT_EQ(all[2]["name"], "update_goal");
  EXPECT_EQ(json::dump(all[1]["parameters"]["required"]), R"(["objective","acceptance"])");
  EXPECT_EQ(json::dump(all[2]["parameters"]["properties"]["status"]["enum"]), R"(["paused","blocked","complete"])");
  EXPECT_EQ(goal::definitions(false).size(), 1u);
}

// A real sessions database with one session.
struct Store {
  tovira::testing::ServerHarness h;
  std::string sid;
  Store() {
    auto v = json::parse(h.send(
        R"({"id":1,"method":"session/start","params":{"model":{"model":"m","baseUrl":"http://127.0.0.1:9/v1"}}})"));
    sid = (*v)["result"]["sessionId"].get<std::string>();
  }
  std::filesystem::path home() const { return h.agent_home(); }
  std::string body() const {
    return h.sql("SELECT body FROM work_state WHERE kind='goal' AND session_id='" + sid + "'");
  }
};

Json plan_goal(int64_t token_budget = 0, int64_t time_budget = 0) {
  return {{"objective", "Build"},
          {"acceptance", "It runs"},
          {"steps", Json::array({{{"text", "compile"}, {"status", "pending"}}})},
          {"tokenBudget", token_budget},
          {"timeBudgetMs", time_budget},
          {"status", "complete"},
          {"tokensUsed", 50}};
}

TEST(GoalClock, SetRefusalsAndReplacement) {
  Store s;
  goal::Clock clock;
  struct Case {
    Json value;
    const char* message;
  } refused[] = {
      {Json("text"), texts::kBadGoal},
      {{{"objective", "  "}, {"acceptance", "x"}}, texts::kNeedObjective},
      {{{"objective", "x"}, {"acceptance", "x"}, {"timeBudgetMs", -1}}, texts::kNegativeBudget},
      {{{"objective", "x"}, {"acceptance", "x"}, {"steps", Json::array({{{"text", "a"}, {"status", "no"}}})}},
       texts::kBadPlan},
  };
  for (const auto& c : refused) EXPECT_EQ(clock.set(s.home(), s.sid, c.value, false).error().message(), c.message);
  EXPECT_EQ(clock.set(s.home(), "s_missing", plan_goal(), false).error().message(), "会话已归档或不存在");

  auto made = clock.set(s.home(), s.sid, plan_goal(), false);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)->status, "active");
  EXPECT_EQ((*made)->tokens_used, 0);
  EXPECT_EQ((*made)->revision, 1);
  EXPECT_EQ(clock.set(s.home(), s.sid, plan_goal(), false).error().message(), texts::kGoalExists);

  // A body that cannot be read refuses the model, and the user may replace it.
  s.h.sql("UPDATE work_state SET body='{\"status\":\"active\",\"status\":\"x\"}' WHERE kind='goal'");
  EXPECT_EQ(clock.read(s.home(), s.sid).error().code(), -32603);
  EXPECT_EQ(clock.set(s.home(), s.sid, plan_goal(), true).error().code(), -32603);
  auto replaced = clock.set(s.home(), s.sid, plan_goal(), false, true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ((*clock.read(s.home(), s.sid))->objective, "Build");
}

TEST(GoalClock, UpdateRulesByModelAndUser) {
  Store s;
  goal::Clock clock;
  EXPECT_EQ(clock.update(s.home(), s.sid, {}, true, false).error().message(), texts::kNoGoal);
  ASSERT_TRUE(clock.set(s.home(), s.sid, plan_goal(1000), false));
  auto update = [&](const char* text, bool by_user) {
    auto u = goal::read_update(parse(text));
    auto r = clock.update(s.home(), s.sid, *u, by_user, false);
    return r ? std::string((*r)->status) : r.error().message();
  };
  EXPECT_EQ(update(R"({"status":"active"})", false), texts::kModelLimited);
  EXPECT_EQ(update(R"({"tokenBudget":5})", false), texts::kModelLimited);
  EXPECT_EQ(update(R"({"status":"done"})", true), texts::kBadStatus);
  EXPECT_EQ(update(R"({"status":"complete"})", false), texts::kCompleteNeeds);
  EXPECT_EQ(update(R"({"tokenBudget":-1})", true), texts::kNegativeBudget);
  EXPECT_EQ(update(R"({"evidence":"  built  "})", false), "active");
  EXPECT_EQ((*clock.read(s.home(), s.sid))->evidence, "built");
  EXPECT_EQ((*clock.read(s.home(), s.sid))->revision, 2);
  EXPECT_EQ(update(R"({"status":"paused"})", false), "paused");
  EXPECT_EQ(update(R"({"evidence":"more"})", false), texts::kModelLimited);
  // Spent: resuming needs a larger budget.
  s.h.sql("UPDATE work_state SET body=json_set(body,'$.tokensUsed',1000) WHERE kind='goal'");
  EXPECT_EQ(update(R"({"status":"active"})", true), texts::kBudgetSpent);
  EXPECT_EQ(update(R"({"status":"active","tokenBudget":2000})", true), "active");
  // A queued message of the session refuses a resume.
  EXPECT_EQ(update(R"({"status":"paused"})", true), "paused");
  s.h.sql("INSERT INTO submissions (session_id,request_id,fingerprint,turn_id,state,payload,created_at) VALUES ('" +
          s.sid + "','r9','f','t','queued','{}',1)");
  EXPECT_EQ(update(R"({"status":"active"})", true), texts::kRecoverFirst);
  EXPECT_EQ(update(R"({"status":"complete","evidence":"ok","steps":[{"text":"compile","status":"completed"}]})", true),
            "complete");
}

TEST(GoalClock, AccountingBlockingAndTheEndOfATurn) {
  Store s;
  goal::Clock clock;
  // No goal: everything commits without writing.
  EXPECT_FALSE(*clock.begin(s.home(), s.sid));
  EXPECT_FALSE(clock.active());
  EXPECT_TRUE(clock.tracking());
  EXPECT_FALSE(*clock.account(s.home(), s.sid, 5, false, true));
  EXPECT_FALSE(*clock.end(s.home(), s.sid, std::nullopt));

  goal::Clock turn;
  ASSERT_TRUE(turn.set(s.home(), s.sid, plan_goal(1000), true));
  EXPECT_TRUE(turn.active());
  EXPECT_FALSE(turn.deadline());  // no time budget
  auto charged = turn.account(s.home(), s.sid, 600, false, true);
  EXPECT_EQ((*charged)->tokens_used, 600);
  EXPECT_EQ((*charged)->status, "active");
  charged = turn.account(s.home(), s.sid, 500, false, true);
  EXPECT_EQ((*charged)->tokens_used, 1100);
  EXPECT_EQ((*charged)->status, "budget_exhausted");
  EXPECT_EQ((*charged)->revision, 1);
  EXPECT_FALSE(turn.active());
  // A goal that is not active is written unchanged.
  EXPECT_EQ((*turn.account(s.home(), s.sid, 50, false, true))->tokens_used, 1100);

  // Incomplete usage with a token budget pauses; blocking needs the current revision.
  goal::Clock user;
  ASSERT_TRUE(user.update(s.home(), s.sid, {"active", {}, {}, 5000, {}}, true, false));
  goal::Clock next;
  ASSERT_TRUE(next.begin(s.home(), s.sid));
  int64_t revision = (*next.read(s.home(), s.sid))->revision;
  EXPECT_EQ((*next.block(s.home(), s.sid, revision - 1))->status, "active");
  auto blocked = next.block(s.home(), s.sid, revision);
  EXPECT_EQ((*blocked)->status, "blocked");
  EXPECT_EQ((*blocked)->evidence, texts::kCheckpoint);
  EXPECT_EQ((*blocked)->revision, revision + 1);

  ASSERT_TRUE(user.update(s.home(), s.sid, {"active", {}, std::string("half done"), {}, {}}, true, false));
  goal::Clock third;
  ASSERT_TRUE(third.begin(s.home(), s.sid));
  auto unmetered = third.account(s.home(), s.sid, std::nullopt, true, true);
  EXPECT_EQ((*unmetered)->status, "paused");
  EXPECT_TRUE((*unmetered)->usage_incomplete);

  // The end of an interrupted turn pauses with its reason and keeps the evidence.
  s.h.sql(
      "UPDATE work_state SET body=json_set(body,'$.status','active','$.usageIncomplete',json('false')) "
      "WHERE kind='goal'");
  goal::Clock fourth;
  ASSERT_TRUE(fourth.begin(s.home(), s.sid));
  int64_t before = (*fourth.read(s.home(), s.sid))->revision;
  auto ended = fourth.end(s.home(), s.sid, std::string("已中断"));
  EXPECT_EQ((*ended)->status, "paused");
  EXPECT_EQ((*ended)->evidence, "half done");
  EXPECT_EQ((*ended)->pause_reason, "已中断");
  EXPECT_EQ((*ended)->revision, before + 1);
  EXPECT_FALSE(fourth.tracking());
  // A resume clears the reason.
  auto resumed = user.update(s.home(), s.sid, {"active", {}, {}, {}, {}}, true, false);
  EXPECT_TRUE((*resumed)->pause_reason.empty());
}

// A turn whose admission found no goal starts its clock without reading the store; a goal set
// through that clock during the turn is what it reads and times from then on. A clock that has
// looked at the store already begins as ever, reading again.
TEST(GoalClock, ATurnWithoutAGoalReadsNoneUntilOneIsSetThroughItsClock) {
  Store s;
  goal::Clock turn;
  ASSERT_TRUE(turn.begin_without_goal());
  EXPECT_TRUE(turn.tracking());
  EXPECT_FALSE(turn.active());
  EXPECT_FALSE(*turn.read(s.home(), s.sid));
  EXPECT_FALSE(turn.begin_without_goal());
  ASSERT_TRUE(turn.set(s.home(), s.sid, plan_goal(1000), turn.tracking()));
  EXPECT_TRUE(turn.active());
  auto read = turn.read(s.home(), s.sid);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->objective, "Build");
  EXPECT_EQ((*turn.account(s.home(), s.sid, 100, false, true))->tokens_used, 100);

  goal::Clock looked;
  ASSERT_TRUE(looked.read(s.home(), s.sid));
  EXPECT_FALSE(looked.begin_without_goal());
  EXPECT_FALSE(looked.tracking());
  auto begun = looked.begin(s.home(), s.sid);
  ASSERT_TRUE(begun && *begun);
  EXPECT_TRUE(looked.active());
}

TEST(GoalClock, TimeBudgetDeadlineFollowsEdits) {
  Store s;
  goal::Clock clock;
  ASSERT_TRUE(clock.set(s.home(), s.sid, plan_goal(0, 60000), true));
  auto first = clock.deadline();
  ASSERT_TRUE(first);
  EXPECT_FALSE(clock.due());
  // Raising the budget moves the deadline.
  ASSERT_TRUE(clock.update(s.home(), s.sid, {"", {}, {}, {}, 120000}, true, true));
  ASSERT_TRUE(clock.deadline());
  EXPECT_GT(*clock.deadline() - *first, std::chrono::seconds(50));
  // Spent already: the deadline is now and the next charge ends the goal.
  s.h.sql("UPDATE work_state SET body=json_set(body,'$.elapsedMs',120000) WHERE kind='goal'");
  goal::Clock turn;
  ASSERT_TRUE(turn.begin(s.home(), s.sid));
  EXPECT_TRUE(turn.due());
  EXPECT_EQ((*turn.account(s.home(), s.sid, std::nullopt, false, true))->status, "budget_exhausted");
  EXPECT_FALSE(turn.deadline());
}

TEST(GoalStore, PauseOnOpen) {
  tovira::testing::TempHome empty;
  EXPECT_TRUE(goal::pause_on_open(empty.path()));
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "sessions.db"));
  Store s;
  goal::Clock clock;
  ASSERT_TRUE(clock.set(s.home(), s.sid, plan_goal(), false));
  s.h.sql(
      "INSERT INTO sessions (id,title,created_at,updated_at,workdir,model,turn_count,config,messages) "
      "SELECT 'other',title,created_at,updated_at,workdir,model,0,config,messages FROM sessions;"
      "INSERT INTO work_state VALUES ('other','goal','not json')");
  ASSERT_TRUE(goal::pause_on_open(s.home()));
  EXPECT_EQ(s.h.sql("SELECT session_id, CASE WHEN json_valid(body) THEN json_extract(body,'$.status') ELSE body END "
                    "FROM work_state ORDER BY session_id"),
            "other|not json\n" + s.sid + "|paused\n");
  EXPECT_TRUE(s.body().starts_with("{\"objective\""));
  EXPECT_TRUE(s.body().ends_with("\"revision\":1}\n"));
}

}  // namespace
