// Turns that mount MCP servers from mcp-servers.json: the model sees their tools, a call
// passes the approval policy and its masked result reaches the model; connections are
// kept for the session's next turn and retired when their row changes.
#include <gtest/gtest.h>

#include <thread>

#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/texts.hpp"
#include "agent_server/turn/tool_context.hpp"
#include "tests/agent_server/mcp/support.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"
#include "tests/support/scripted_approvals.hpp"

namespace {

namespace mcp = tovira_app_server::mcp;
namespace texts = tovira_app_server::mcp::texts;
namespace approval = tovira_app_server::approval;
namespace turn = tovira_app_server::turn;
namespace async = tovira::platform::async;
using loop_test::J;
using loop_test::Json;
using loop_test::Outcome;
using loop_test::ScriptedReply;

using Approving = tovira::testing::ScriptedApprovals;

// The harness, the scripted model and the run/admit/start calls come from LoopFixture. This class
// adds the server file and the approvals to each run.
class McpTurn : public ::testing::Test, public loop_test::LoopFixture {
 protected:
  // Set in the constructor body because it needs `h` and executor(), which exist once the
  // LoopFixture base is built. The tests write rows through this same object, and the turns get it
  // as their configuration.
  McpTurn() { config = std::make_shared<mcp::Config>(h.agent_home() / mcp::kFileName, executor()); }

  // Runs one turn to its end under a request id of its own ("r1", "r2", ...). The empty second
  // argument is the frame callback, which only the stop test needs. The last one fills the
  // RunContext: every turn of a test gets the same `config`, while approvals are chosen per turn.
  Outcome turn_with(const std::string& sid, const std::string& text, std::shared_ptr<turn::Approvals> approvals) {
    return run(admit(sid, text, "r" + std::to_string(++turns_)), {}, [this, approvals](turn::RunContext& ctx) {
      ctx.mcp = config;
      ctx.approvals = approvals;
    });
  }
  // Asks the production function for the name, with an empty Redactor, so the scripted calls match
  // what a turn offers without the tests spelling out the name's suffix.
  static std::string name_of(const std::string& id, const std::string& label, const std::string& tool) {
    return mcp::function_name(id, label, tool, mcp::Redactor());
  }
  std::filesystem::path file(const std::string& name) const { return h.agent_home() / name; }

  std::shared_ptr<mcp::Config> config;
  int turns_ = 0;
};

// Returns the first notice of the turn, or a null value if there was none. A turn may send more
// than one, so a test that wants the final status has to scan the events itself.
Json tools_updated(const Outcome& out) {
  for (const Json& e : out.events)
    if (e["method"] == "session/toolsUpdated") return e["params"];
  return Json();
}

// Names are returned in the order in which the request lists them, as the model would see them,
// not as the server calls them.
std::vector<std::string> offered_tools(const tovira::testing::ModelCall& call) {
  std::vector<std::string> names;
  Json body = call.json();
  for (const Json& t : body["tools"]) names.push_back(t["function"]["name"].get<std::string>());
  return names;
}

TEST_F(McpTurn, TwoServersToolsCalledThroughApprovalWithMaskedResults) {
  const std::string key = "sk-everything-0123456789";
  const std::string token = "tok-sdk-secret-98765";
  ASSERT_TRUE(config->write(Json::array({mcp_test::everything_row("every", "Everything", key),
                                         mcp_test::sdk_row("sdk", "Scripted Server", token, file("sdk.log"))})));
  // These are the names under which the model calls the tools. The approval titles checked below
  // use the label and the tool's own name instead.
  std::string env_tool = name_of("every", "Everything", "printEnv");
  std::string reveal = name_of("sdk", "Scripted Server", "reveal");
  std::string lookup = name_of("sdk", "Scripted Server", "lookup");
  // The space in the label becomes an underscore: "Scripted Server" gives
  // "mcp__Scripted_Server__reveal_". What follows the last underscore is left open here.
  EXPECT_TRUE(reveal.starts_with("mcp__Scripted_Server__reveal_")) << reveal;

  // One reply is used per model request, in this order: three rounds that each call a tool, then
  // the text that ends the turn. That is why four requests are expected below and why the results
  // can be taken by index.
  models.push(ScriptedReply::sse(loop_test::tool_stream("c1", env_tool, "{}")));
  models.push(ScriptedReply::sse(loop_test::tool_stream("c2", reveal, "{}")));
  models.push(ScriptedReply::sse(loop_test::tool_stream("c3", lookup, R"({"word":"kiwi"})")));
  models.push(ScriptedReply::sse(loop_test::text_stream({"done"})));
  auto approvals = std::make_shared<Approving>(turn::Decision::Approved);
  std::string sid = start();
  Outcome out = turn_with(sid, "use the servers", approvals);
  ASSERT_EQ(out.closing["params"].value("error", Json()), Json()) << out.closing.dump();

  // An empty status means the server is mounted without an error. Comparing the whole object also
  // shows that no other server is reported.
  Json updated = tools_updated(out);
  EXPECT_EQ(updated["mcpStatus"], Json::object({{"Everything", ""}, {"Scripted Server", ""}})) << updated.dump();
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 4u);
  // Looking at the first request shows that both servers were mounted before the model was asked
  // anything.
  auto offered = offered_tools(calls[0]);
  for (const std::string& n : {env_tool, reveal, lookup, name_of("every", "Everything", "echo")})
    EXPECT_NE(std::find(offered.begin(), offered.end(), n), offered.end()) << n;

  // The two tools that are not read-only asked first; the read-only lookup did not.
  ASSERT_EQ(approvals->asked.size(), 2u);
  EXPECT_EQ(approvals->asked[0]["title"], "调用 MCP 工具 · Everything · printEnv");
  EXPECT_EQ(approvals->asked[1]["title"], "调用 MCP 工具 · Scripted Server · reveal");

  auto results = out.items("item/completed", "toolCall");
  ASSERT_EQ(results.size(), 3u);
  std::string env_text = results[0]["toolResult"].get<std::string>();
  // The two checks belong together: a missing key alone would also be seen if the variable had
  // never reached the server. The masked entry shows that it was there and was replaced.
  EXPECT_EQ(env_text.find(key), std::string::npos);
  EXPECT_NE(env_text.find("\"EXAMPLE_API_KEY\": \"[REDACTED]\""), std::string::npos) << env_text.substr(0, 400);
  // The server starts from the allow-listed environment only.
  EXPECT_EQ(env_text.find("TOVIRA_TEST"), std::string::npos);
  // The token is masked inside the server's own text, so the words around it stay. Nothing follows
  // "header=" in this stdio case.
  EXPECT_EQ(results[1]["toolResult"], "env=[REDACTED] header=");
  EXPECT_EQ(results[2]["toolResult"], "found kiwi");
  // Each result went back to the model, masked; the servers' standard error went nowhere.
  std::string last = calls[3].json().dump();
  // The fourth request follows all three tool results and carries the conversation so far, so
  // searching it alone covers what the model was told in every round.
  EXPECT_NE(last.find("found kiwi"), std::string::npos);
  EXPECT_EQ(last.find(token), std::string::npos);
  EXPECT_EQ(last.find(key), std::string::npos);
  for (const Json& e : out.events) EXPECT_EQ(e.dump().find("noise on standard error"), std::string::npos);
}

// Reuse is counted in the server's own log: each process start adds a "start" line, and the log is
// never cleared, so the counts below are totals for the test.
TEST_F(McpTurn, NextTurnReusesTheConnectionAndAnEditRetiresIt) {
  Json row = mcp_test::sdk_row("sdk", "Scripted", "tok-first-123456", file("sdk.log"));
  ASSERT_TRUE(config->write(Json::array({row})));
  std::string sid = start();
  // Each pass queues exactly the two replies its turn uses, a call and a closing text. A reply
  // left over would shift the script of the next turn.
  for (int i = 0; i < 2; ++i) {
    models.push(
        ScriptedReply::sse(loop_test::tool_stream("c", name_of("sdk", "Scripted", "lookup"), R"({"word":"a"})")));
    models.push(ScriptedReply::sse(loop_test::text_stream({"ok"})));
    Outcome out = turn_with(sid, "again", std::make_shared<Approving>(turn::Decision::Approved));
    EXPECT_EQ(out.items("item/completed", "toolCall").at(0)["toolResult"], "found a");
  }
  // Two turns and one start: the second turn used the process that the first had opened.
  EXPECT_EQ(mcp_test::count_lines(file("sdk.log"), "start"), 1);

  // A changed row (any change) is a new connection at the next turn.
  row["env"]["SERVICE_TOKEN"] = "tok-second-654321";
  // Only the environment differs from the first row. Id and label are the same, so the tool names
  // stay valid and the second start can only come from the edit.
  ASSERT_TRUE(config->write(Json::array({row})));
  models.push(ScriptedReply::sse(loop_test::tool_stream("c", name_of("sdk", "Scripted", "reveal"), "{}")));
  models.push(ScriptedReply::sse(loop_test::text_stream({"ok"})));
  Outcome out = turn_with(sid, "after the edit", std::make_shared<Approving>(turn::Decision::Approved));
  // One start from before the edit and one after it. The result below also shows that the new
  // token is masked, not just the one the session began with.
  EXPECT_EQ(mcp_test::count_lines(file("sdk.log"), "start"), 2);
  EXPECT_EQ(out.items("item/completed", "toolCall").at(0)["toolResult"], "env=[REDACTED] header=");
}

// Four rows cover a working server, two that share a name and one whose command does not exist.
// The working one is then made to exit in the middle of the turn.
TEST_F(McpTurn, BrokenServersAreReportedAndTheTurnGoesOn) {
  // "Twin" and " Twin " differ only in outer spaces and still count as the same name; their shared
  // failure is reported under "Twin".
  Json rows = Json::array({mcp_test::raw_row("raw", "plain", file("raw.log"), "Raw"),
                           mcp_test::raw_row("dup1", "plain", file("d1.log"), "Twin"),
                           mcp_test::raw_row("dup2", "plain", file("d2.log"), " Twin "),
                           Json::object({{"id", "gone"},
                                         {"label", "Gone"},
                                         {"transport", "stdio"},
                                         {"enabled", true},
                                         {"command", "no-such-mcp-server-anywhere"}})});
  ASSERT_TRUE(config->write(rows));
  std::string exits = name_of("raw", "Raw", "exit");
  models.push(ScriptedReply::sse(loop_test::tool_stream("c1", exits, "{}")));
  // The scripted model calls the server again although the call before made it exit. Such a call
  // has to come back as a failed result and must not end the turn.
  models.push(ScriptedReply::sse(loop_test::tool_stream("c2", name_of("raw", "Raw", "echo"), "{}")));
  models.push(ScriptedReply::sse(loop_test::text_stream({"still here"})));
  Outcome out = turn_with(start(), "try", std::make_shared<Approving>(turn::Decision::Approved));
  // This is the first notice, sent while "Raw" was still up, hence its empty status here and a
  // different one in the last notice.
  Json status = tools_updated(out)["mcpStatus"];
  EXPECT_EQ(status["Raw"], "");
  EXPECT_EQ(status["Twin"], texts::kNameDuplicate);
  EXPECT_EQ(status["Gone"], texts::kCommandNotFound);
  auto results = out.items("item/completed", "toolCall");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0]["toolResult"].get<std::string>().find(texts::kCallFailed), std::string::npos);
  // Before the next round the closed server left the tool set, and the page was told.
  Json last_status;
  // Each match overwrites the one before, so the loop ends with the latest status.
  for (const Json& e : out.events)
    if (e["method"] == "session/toolsUpdated") last_status = e["params"]["mcpStatus"];
  EXPECT_EQ(last_status["Raw"], texts::kConnectionClosed);
  EXPECT_TRUE(results[1]["toolFailed"].get<bool>());
  EXPECT_EQ(out.text(), "still here");
}

TEST_F(McpTurn, StopDuringACallEndsItAndTheServersSession) {
  ASSERT_TRUE(config->write(Json::array({mcp_test::raw_row("raw", "plain", file("raw.log"), "Raw")})));
  std::string hang = name_of("raw", "Raw", "hang");
  // Only one reply is queued: the stop comes during the tool call, so this turn asks the model
  // nothing more.
  models.push(ScriptedReply::sse(loop_test::tool_stream("c1", hang, "{}")));
  std::string sid = start();
  auto approvals = std::make_shared<Approving>(turn::Decision::Approved);
  // Guards against a second stop if another tool call item starts. It can be captured by reference
  // because run() hands back the outcome before this scope ends.
  bool stopped = false;
  Outcome out = run(
      admit(sid, "wait", "r-stop"),
      [&](const Json& frame, async::CancellationToken& stop) {
        // The item's start is only the signal to begin watching the log; it does not yet show that
        // the call has reached the server.
        if (frame["method"] != "item/started") return;
        const Json& item = frame["params"]["item"];
        if (item["kind"] == "toolCall" && !stopped) {
          stopped = true;
          // Cancels once the server has logged "tools/call", so the stop meets a call in flight
          // and not one still on its way. The wait is at most 300 steps of 10 ms, about 3 s, and
          // then it cancels anyway. It runs on its own thread so the frame callback returns at
          // once, and it holds copies because a detached thread may outlive the callback.
          std::thread([stop, log = file("raw.log")] {
            for (int i = 0; i < 300 && mcp_test::count_lines(log, "tools/call") == 0; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stop.cancel();
          }).detach();
        }
      },
      [this, approvals](turn::RunContext& ctx) {
        ctx.mcp = config;
        ctx.approvals = approvals;
      });
  auto results = out.items("item/completed", "toolCall");
  ASSERT_EQ(results.size(), 1u);
  // The approval itself was granted; "canceled" on the finished item comes from the stop.
  EXPECT_EQ(results[0]["approvalOutcome"], "canceled");
  EXPECT_NE(results[0]["toolResult"].get<std::string>().find("MCP 调用已中断"), std::string::npos);
  // The next turn opens the server again.
  models.push(ScriptedReply::sse(loop_test::tool_stream("c2", name_of("raw", "Raw", "echo"), "{}")));
  models.push(ScriptedReply::sse(loop_test::text_stream({"ok"})));
  Outcome next = turn_with(sid, "again", approvals);
  EXPECT_EQ(next.items("item/completed", "toolCall").at(0)["toolResult"], "echo:{}");
  // A second start shows that the connection of the stopped call was not kept for the session,
  // unlike after a turn that ends normally.
  EXPECT_EQ(mcp_test::count_lines(file("raw.log"), "start"), 2);
}

TEST_F(McpTurn, DeclinedCallNeverReachesTheServer) {
  ASSERT_TRUE(config->write(Json::array({mcp_test::raw_row("raw", "plain", file("raw.log"), "Raw")})));
  models.push(ScriptedReply::sse(loop_test::tool_stream("c1", name_of("raw", "Raw", "echo"), R"({"x":1})")));
  // A declined call does not end the turn: the model is asked once more and gives this answer.
  models.push(ScriptedReply::sse(loop_test::text_stream({"fine"})));
  Outcome out = turn_with(start(), "try", std::make_shared<Approving>(turn::Decision::Declined));
  auto results = out.items("item/completed", "toolCall");
  // The declined call still produces a completed item, so the refusal can be read from its
  // outcome.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["approvalOutcome"], "declined");
  EXPECT_EQ(mcp_test::count_lines(file("raw.log"), "tools/call"), 0);
}

}  // namespace
