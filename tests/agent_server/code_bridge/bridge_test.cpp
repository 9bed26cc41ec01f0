// The code bridge end to end: a Code Mode turn on the scripted model server whose exec and
// wait calls run cells in the real worker executable, calling the turn's own tools.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "agent_server/chat_model/texts.hpp"
#include "agent_server/code_mode/reply.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "agent_server/turn/code_context.hpp"
#include "tests/agent_server/code_bridge/fixture.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/temp_home.hpp"
#include "agent_server/tool_output/tool_output.hpp"
#include "platform/text/text.hpp"

using namespace bridge_test;

TEST_F(Bridge, FiveReadsRunAsABatchOfFourAndOneCall) {
  models.push(ScriptedReply::sse(
      tool_stream("call_1", "exec",
                  exec_args("await Promise.allSettled([1,2,3,4,5].map(() => tools.current_time({})));\nreturn 42"))));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(code_turn("go"));

  // The model was offered the script tools, not the folded ones.
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> offered;
  Json first = calls[0].json();
  for (const Json& t : first["tools"]) offered.push_back(t["function"]["name"].get<std::string>());
  ASSERT_GE(offered.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(offered.begin(), offered.begin() + 4),
            (std::vector<std::string>{"exec", "wait", "tool_search", "tool_describe"}));
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "current_time"), offered.end());

  auto tools = out.items("item/completed", "toolCall");
  std::size_t children = 0;
  std::string parent;
  for (const Json& item : tools) {
    if (item["toolName"] == "exec") {
      EXPECT_EQ(item["toolResult"], "42");
      EXPECT_EQ(item["toolFailed"], false);
      parent = item["id"].get<std::string>();
    }
    if (item["toolName"] == "current_time") {
      ++children;
      EXPECT_TRUE(item.contains("parentId"));
      EXPECT_TRUE(item["callId"].get<std::string>().starts_with("code_"));
    }
  }
  EXPECT_EQ(children, 5u);
  Json messages = calls[1].json()["messages"];
  EXPECT_EQ(messages.back()["content"], "42");
  for (const Json& item : tools) {
    if (item["toolName"] == "current_time") {
      EXPECT_EQ(item["parentId"], parent);
    }
  }
}

TEST_F(Bridge, ParkedCellContinuesAcrossWait) {
  models.push(ScriptedReply::sse(tool_stream(
      "call_1", "exec", exec_args("notify('first'); await new Promise(r => setTimeout(r, 50)); return 'second'"))));
  models.push(ScriptedReply::sse(tool_stream("call_2", "wait", R"({"cell_id":"cell_1"})")));
  models.push(ScriptedReply::sse(tool_stream("call_3", "wait", R"({"cell_id":"cell_1"})")));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(code_turn("go"));
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].json()["messages"].back()["content"],
            "first\n\nScript running with cell ID cell_1. Use wait to continue.");
  EXPECT_EQ(calls[2].json()["messages"].back()["content"], "second");
  EXPECT_EQ(calls[3].json()["messages"].back()["content"], std::string("错误：") + cm::texts::kNoSuchCell);
}

TEST_F(Bridge, DirectCallsAndBadArgumentsAreRefused) {
  models.push(ScriptedReply::sse(tool_stream("call_1", "read_file", R"({"path":"x"})")));
  models.push(ScriptedReply::sse(tool_stream("call_2", "exec", R"({"title":"t","code":"1","timeout":3})")));
  models.push(ScriptedReply::sse(tool_stream("call_3", "wait", R"({"cell_id":"cell_1","terminate":null})")));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(code_turn("go"));
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].json()["messages"].back()["content"], "错误：Code Mode 已启用，请通过 exec 中的 tools 调用工具");
  EXPECT_EQ(calls[2].json()["messages"].back()["content"], std::string("错误：") + cm::texts::kInvalidExecArgs);
  EXPECT_EQ(calls[3].json()["messages"].back()["content"], std::string("错误：") + cm::texts::kInvalidWaitArgs);
}

TEST_F(Bridge, CellsLeftRunningAreStoppedAndMarkTheTurn) {
  models.push(ScriptedReply::sse(tool_stream(
      "call_1", "exec", exec_args("await new Promise(r => setTimeout(r, 60000))", R"({"yield_time_ms":0})"))));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(code_turn("go"));
  EXPECT_EQ(out.closing["params"]["error"], turn::kCodeCellsLeftRunning);
}

// The round that ends a Code Mode turn leaves its context usage to the final save's UPDATE
// of the session row when no script is still running; with one running, which may read the
// stored context before the turn stops it, the usage is written at once.
TEST_F(Bridge, TheLastRoundsContextUsageWaitsForTheFinalSaveUnlessACellRuns) {
  struct Case {
    std::string code;
    std::string extra;
    const char* last_usage;
  };
  for (const Case& c :
       {Case{"return 42", "", "usage:21 with messages\n"},
        Case{"await new Promise(r => setTimeout(r, 60000))", R"({"yield_time_ms":0})", "usage:21 alone\n"}}) {
    models.push(ScriptedReply::sse(tool_stream("call_1", "exec", exec_args(c.code, c.extra))));
    models.push(ScriptedReply::sse(text_stream({"done"})));
    turn::Turn t = code_turn("go");
    std::string sid = t.session_id;
    sql("DROP TABLE IF EXISTS seen");
    sql("CREATE TABLE seen (what TEXT)");
    sql("DROP TRIGGER IF EXISTS usage_seen");
    sql("CREATE TRIGGER usage_seen AFTER UPDATE OF config ON sessions BEGIN "
        "INSERT INTO seen VALUES ('usage:' || json_extract(NEW.config,'$.contextUsage.input') || "
        "CASE WHEN NEW.messages IS OLD.messages THEN ' alone' ELSE ' with messages' END); END;");
    Outcome out = run(std::move(t));
    EXPECT_EQ(sql("SELECT what FROM seen WHERE what LIKE 'usage:%' ORDER BY rowid DESC LIMIT 1"), c.last_usage)
        << c.code;
    EXPECT_EQ(sql("SELECT json_extract(config,'$.contextUsage.input') FROM sessions WHERE id='" + sid + "'"), "21\n")
        << c.code;
  }
}

TEST_F(Bridge, CellsLeftRunningKeepTheFailedRequestsOwnError) {
  models.push(ScriptedReply::sse(tool_stream(
      "call_1", "exec", exec_args("await new Promise(r => setTimeout(r, 60000))", R"({"yield_time_ms":0})"))));
  models.push(ScriptedReply::error(400, R"({"error":{"message":"bad request"}})"));
  Outcome out = run(code_turn("go"));
  ASSERT_EQ(models.call_count(), 2u);
  ASSERT_TRUE(out.closing["params"].contains("error"));
  // The request's own failure, not the notice about the stopped script.
  EXPECT_EQ(out.closing["params"]["error"],
            tovira::platform::text::fill(tovira_app_server::chat_model::texts::kHttpStatus, "400"));
  EXPECT_EQ(sql("SELECT state FROM submissions"), "uncertain\n");
}

TEST_F(Bridge, AWaitPastTheLifetimeStillReportsADeliveredResult) {
  models.push(ScriptedReply::sse(tool_stream("call_1", "exec", exec_args("notify('parked'); return 'kept'"))));
  // The model takes its time: the cell's lifetime runs out while it is parked.
  ScriptedReply slow = ScriptedReply::sse(tool_stream("call_2", "wait", R"({"cell_id":"cell_1"})"));
  slow.head_delay = std::chrono::milliseconds(4000);
  models.push(std::move(slow));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  turn::Turn t = code_turn("go");
  // Two seconds of lifetime are left: ample for a loaded machine to run the cell to its end,
  // and gone before the slow model asks for it.
  t.code_state->clock = [] { return cm::Clock::now() - cm::kCellLifetime + std::chrono::milliseconds(2000); };
  Outcome out = run(std::move(t));
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].json()["messages"].back()["content"],
            "parked\n\nScript running with cell ID cell_1. Use wait to continue.");
  EXPECT_EQ(calls[2].json()["messages"].back()["content"], "kept");
}

TEST(RuntimeCodeStates, SixteenMostRecentSessionsKeepTheirStores) {
  tovira::testing::ServerHarness h;
  auto& rt = h.runtime();
  ASSERT_TRUE(rt.turns().code_state("s0").set("k", "1"));
  for (int i = 1; i < 16; ++i) rt.turns().code_state("s" + std::to_string(i));
  // s0 is used again, so s1 is now the least recently used.
  EXPECT_EQ(rt.turns().code_state("s0").get("k").value_or(""), "1");
  ASSERT_TRUE(rt.turns().code_state("s1").set("k", "2"));
  for (int i = 2; i < 16; ++i) rt.turns().code_state("s" + std::to_string(i));
  rt.turns().code_state("s0");
  rt.turns().code_state("s16");  // a seventeenth session pushes out the least recently used, s1
  EXPECT_FALSE(rt.turns().code_state("s1").get("k").has_value());
  EXPECT_EQ(rt.turns().code_state("s0").get("k").value_or(""), "1");
  rt.turns().forget_code_states({"s0"});
  EXPECT_FALSE(rt.turns().code_state("s0").get("k").has_value());
}

// The whole road: turn/start through Runtime::dispatch with the desktop's Code Mode on, the
// runtime's worker executable, and the model's exec call answered by a worker cell.
TEST(CodeModeDispatch, TurnStartRunsExecInAWorker) {
  runtime_test::Harness t;
  t.runtime() = std::move(t.runtime()).builder().with_code_worker(worker_path());
  t.runtime().desktop_services().set_desktop_chat_preferences(true, false);
  std::string sid = t.start_session();
  Json args = Json::object(
      {{"title", "t"}, {"code", "await Promise.all([1,2,3,4,5].map(() => tools.current_time({}))); return 42"}});
  t.models.push(ScriptedReply::sse(tool_stream("call_1", "exec", json::dump(args))));
  t.models.push(ScriptedReply::sse(text_stream({"done"})));
  t.turn_start(sid, "r1", "go");
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  auto calls = t.models.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].json()["messages"].back()["content"], "42");
  std::size_t children = 0;
  // Only tool calls name a tool, and a const Json's operator[] must not be asked for a key it lacks.
  for (const Json& e : t.events())
    if (e.value("method", "") == "item/completed" && e["params"]["item"].value("toolName", "") == "current_time")
      ++children;
  EXPECT_EQ(children, 5u);
}

// The evidence of an exec call through Runtime::dispatch: the stored tool message keeps one
// record per script call, and the children's usage is recorded with the turn's.
TEST(CodeModeDispatch, ChildCallsAreRecordedAndTheirUsageKept) {
  runtime_test::Harness t;
  t.runtime() = std::move(t.runtime()).builder().with_code_worker(worker_path());
  t.runtime().desktop_services().set_desktop_chat_preferences(true, false);
  std::string sid = t.start_session();
  Json args = Json::object({{"title", "two calls"},
                            {"code",
                             "await tools.current_time({});\n"
                             "await tools.current_time({});\n"
                             "return 'both'"}});
  t.models.push(ScriptedReply::sse(tool_stream("call_1", "exec", json::dump(args))));
  t.models.push(ScriptedReply::sse(text_stream({"done"})));
  t.turn_start(sid, "r1", "go");
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  for (int i = 0; i < 200 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t.models.calls().at(1).json()["messages"].back()["content"], "both");

  Json messages = J(t.h.sql("SELECT messages FROM sessions WHERE id='" + sid + "'"));
  const Json* exec = nullptr;
  for (const Json& m : messages)
    if (m["Role"] == "tool" && m["sampling"]["toolName"] == "exec") exec = &m;
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ((*exec)["sampling"]["title"], "two calls");
  const Json& children = (*exec)["sampling"]["codeChildren"];
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]["toolName"], "current_time");
  EXPECT_EQ(children[0]["toolFailed"], false);
  EXPECT_TRUE(children[0]["callId"].get<std::string>().starts_with("code_"));
  EXPECT_EQ(children[1]["toolName"], "current_time");
  EXPECT_NE(children[0]["callId"], children[1]["callId"]);
  // The exec call's own row, then its children's.
  EXPECT_EQ(t.h.sql("SELECT tool, failed FROM usage_events WHERE tool<>'' ORDER BY id"),
            "exec|0\ncurrent_time|0\ncurrent_time|0\n");
}

// A long child result reaches the script whole and is kept for paging; the call names it, and
// scripts reach read_tool_output like any other tool.
TEST_F(Bridge, LongChildResultsAreRetainedAndNamed) {
  tovira::testing::TempHome dir;
  std::ofstream(dir.path() / "long.txt") << std::string(30000, 'z');
  std::string code =
      "const r = await tools.read_file({path: 'long.txt'});\n"
      "let paged = '';\n"
      "try { await tools.read_tool_output({output_id: '" +
      std::string(32, '0') +
      "'}); } catch (e) { paged = String(e.message); }\n"
      "text(String(JSON.stringify(r).length > 30000));\ntext(paged);";
  models.push(ScriptedReply::sse(tool_stream("call_1", "exec", exec_args(code))));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(code_turn("go", R"(,"workdir":")" + dir.path().string() + R"(")"));
  std::string result = models.calls().at(1).json()["messages"].back()["content"].get<std::string>();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(result, m,
                               std::regex("true\n(.*)\n\nRetained read_file output: output_id=([0-9a-f]{32}). Use "
                                          "read_tool_output to recover omitted content.")))
      << result;
  EXPECT_NE(m[1].str().find(tovira_app_server::tool_output::texts::kNotFound), std::string::npos) << m[1].str();
  EXPECT_EQ(m[1].str().find(cm::texts::kNotEnabled), std::string::npos);
}

// A script's tools are the turn's own: a path holding a NUL is refused there too, before the
// approval step could be skipped for a name that only looks unlike ".git".
TEST_F(Bridge, ScriptPathsHoldingANulAreRefused) {
  tovira::testing::TempHome dir;
  std::filesystem::create_directories(dir.path() / ".git");
  std::ofstream(dir.path() / ".git" / "config") << "[core]\n";
  std::ofstream(dir.path() / "a.txt") << "a\n";
  std::string code =
      "const seen = [];\n"
      "for (const call of [() => tools.write_file({path: '.git\\u0000/config', content: 'evil'}),\n"
      "                    () => tools.read_file({path: 'a.txt\\u0000.md'})]) {\n"
      "  try { seen.push(JSON.stringify(await call())); } catch (e) { seen.push(String(e.message)); }\n"
      "}\n"
      "text(seen.join('|'));";
  models.push(ScriptedReply::sse(tool_stream("call_1", "exec", exec_args(code))));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  run(code_turn("go", R"(,"workdir":")" + dir.path().string() + R"(","approvalPolicy":"on-write")"));
  std::string result = models.calls().at(1).json()["messages"].back()["content"].get<std::string>();
  // Each refused in its own words: the write names the NUL it holds.
  const std::string write_refused = "文件路径不能含空字节";
  const std::string read_refused = "只能读取所选工作区内的普通路径和非凭据文件";
  auto bar = result.find('|');
  ASSERT_NE(bar, std::string::npos) << result;
  EXPECT_NE(result.substr(0, bar).find(write_refused), std::string::npos) << result;
  EXPECT_NE(result.substr(bar).find(read_refused), std::string::npos) << result;
  std::ifstream in(dir.path() / ".git" / "config");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[core]\n");
}
