// run_command and ask_user end to end: frames through Runtime::dispatch, the model on the
// scripted server, real shells.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/command_review/command_review.hpp"
#include "agent_server/question/texts.hpp"
#include "agent_server/turn/command_texts.hpp"
#include "platform/text/text.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/model_streams.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Json;
namespace json = tovira::platform::json;
namespace ct = tovira_app_server::turn::command_texts;
using namespace std::chrono_literals;

// Each call here is followed by a usage event, as the command tests count tokens.
std::string tool_stream(const std::string& name, const std::string& arguments) {
  return tovira::testing::tool_stream("call_1", name, arguments, true);
}

// Goes through the JSON writer so that quotes inside a command are escaped, which the commands
// with printf and bash -c rely on.
std::string command_args(const std::string& command) { return json::dump(Json{{"command", command}}); }

// Drives one runtime per test. A test calls start() to open a session, then turn() to queue the
// model's replies and begin, then event() or tool_result() to wait for the outcome. Events and
// model calls pile up over the whole test, so tests that loop over cases take counts beforehand
// and wait for the next one.
class CommandRun : public ::testing::Test {
 protected:
  runtime_test::Harness t;
  std::filesystem::path workdir;
  // The session opened last; start() replaces it, so each case of a loop that calls start() works
  // in a fresh one.
  std::string session;

  void SetUp() override {
    t.runtime().set_desktop(true);
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
    // Some tests put a directory of their own here instead. They must do so before start(), which
    // copies the path into the session's parameters.
    workdir = t.h.temp().path() / "work";
    std::filesystem::create_directories(workdir);
  }
  // Shells hold descriptors of the io_context: they end before it does, as at exit.
  void TearDown() override { t.runtime().turns().interrupt_all(); }
  // Opens a session whose model is described inline and points at the scripted server. Keys in
  // `extra` are written last and so replace a default of the same name.
  void start(const std::string& policy, Json extra = Json::object()) {
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", policy},
        {"workdir", workdir.string()}};
    for (const auto& [k, v] : extra.items()) params[k] = v;
    auto r = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) + "}");
    session = r["result"]["sessionId"];
  }
  // Starts a turn whose model calls `tool` once and then answers "done".
  void turn(const std::string& tool, const std::string& args, std::vector<std::string> middle = {}) {
    // Replies are queued in the order they will be asked for: the tool call, then those in
    // `middle`, such as a reviewer's verdict, then the closing answer. All are in place before the
    // turn starts, since it runs while the test goes on.
    t.models.push(tovira::testing::ScriptedReply::sse(tool_stream(tool, args)));
    for (auto& m : middle) t.models.push(tovira::testing::ScriptedReply::sse(m));
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
    // The request id is fixed, so this helper serves one turn per session. Tests that run more in
    // the same session call turn_start themselves with other ids.
    auto r = t.turn_start(session, "r1", "please list the files");
    // A failed assertion here leaves this helper but not the test that called it.
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  // Waits for the event at index `n`, counted from the start of the test. With two approval
  // requests already seen, n = 2 waits until there are three and returns the third. On a time-out
  // it records a failure and returns null.
  Json event(const std::string& method, std::size_t n = 0) {
    EXPECT_TRUE(t.wait_for(method, n + 1)) << method;
    std::size_t seen = 0;
    for (const auto& e : t.events())
      if (e.value("method", "") == method && seen++ == n) return e;
    return Json();
  }
  // What the model got back for its tool call.
  std::string tool_result() {
    // This is satisfied by the first turn completed in the test. After a later turn the caller
    // must wait for its own completion first, or it may read the previous result.
    EXPECT_TRUE(t.wait_for("turn/completed", 1, 60));
    auto calls = t.models.calls();
    // The result travels in the request that follows the tool call, so the search goes from the
    // newest request back. Requests without a tool message are passed over, and within one request
    // the last tool message wins, as earlier turns may be in it too.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      auto body = it->json();
      if (!body.contains("messages")) continue;
      std::optional<std::string> last;
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "tool")
          last = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      if (last) return *last;
    }
    return "";
  }
  // Dispatches a frame directly and returns the reply, or null when the frame calls for none.
  Json call(const std::string& frame) {
    auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(frame));
    return d.response ? *d.response : Json();
  }
};

// Each policy must decide whether the user is asked and what the model then reads: the command's
// output, or an error text saying it was declined or is not permitted.
TEST_F(CommandRun, PolicyTable) {
  struct Case {
    const char* policy;
    bool asked;
    const char* answer;  // "frame", "method-deny" or ""
    std::string expect;
  } cases[] = {
      {"on-write", true, "frame", "hi\n"},
      {"always", true, "method-deny", std::string("错误：") + ct::kDeclined},
      {"bypass", false, "", "hi\n"},
      {"never", false, "", std::string("错误：") + ct::kNever},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    start(c.policy);
    // Taken before the turn starts, so that the question and the completion of this case are not
    // confused with those of earlier ones.
    std::size_t before = t.count("approval/request");
    std::size_t done_before = t.count("turn/completed");
    turn("run_command", command_args("echo hi"));
    if (c.asked) {
      Json req = event("approval/request", before);
      EXPECT_EQ(req["params"]["kind"], "exec");
      EXPECT_EQ(req["params"]["detail"], "echo hi");
      EXPECT_EQ(req["params"]["sandboxed"], false);
      std::string id = req["id"];
      // The card can be answered in two ways. A JSON-RPC response carrying the request's own id
      // gets no reply, while the approval/respond method is a call of its own and reports whether
      // the answer was accepted.
      if (std::string(c.answer) == "frame") {
        auto d = t.runtime().requests().dispatch(
            tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"approved":true}})"));
        EXPECT_FALSE(d.response.has_value());
      } else {
        Json r = call(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" + id +
                      R"(","approved":false}})");
        EXPECT_EQ(r["result"]["accepted"], true);
      }
    }
    ASSERT_TRUE(t.wait_for("turn/completed", done_before + 1, 60));
    EXPECT_EQ(tool_result(), c.expect);
    // Checked after the turn has ended, so a second question or an unexpected one would be
    // counted.
    EXPECT_EQ(t.count("approval/request"), before + (c.asked ? 1 : 0));
  }
}

// The approval's reason: the model's words alone come as written; a risk the server found
// comes with its key, alone or after the model's words, for the page to show in the user's
// language.
TEST_F(CommandRun, TheApprovalsReasonCarriesTheKeyOfTheServersPart) {
  namespace review = tovira_app_server::command_review::texts;
  // `key` and `values` are null where the request should carry neither. For the risk alone the key
  // is the reason itself; with both parts the key names the joining text, and its arguments are
  // the model's words and the risk as a nested key.
  struct Case {
    const char* name;
    Json args;
    std::string reason;
    Json key, values;
  } cases[] = {
      {"model's words", {{"command", "echo hi"}, {"reason", "to greet"}}, "to greet", nullptr, nullptr},
      {"risk", {{"command", "rm -f old.log"}}, review::kSystem, review::kSystem, nullptr},
      {"both",
       {{"command", "rm -f old.log"}, {"reason", "tidy up"}},
       std::string("tidy up（") + review::kSystem + "）",
       ct::kReasonWithRisk,
       Json::array({Json("tidy up"), Json{{"key", review::kSystem}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Under this policy even a harmless echo is asked about, which the case without a risk needs.
    start("always");
    std::size_t before = t.count("approval/request");
    std::size_t done_before = t.count("turn/completed");
    turn("run_command", json::dump(c.args));
    Json req = event("approval/request", before)["params"];
    EXPECT_EQ(req["reason"], c.reason);
    // A field that is absent reads as null here, so the first case passes when the key is left
    // out.
    EXPECT_EQ(req.value("reasonKey", Json()), c.key) << req.dump();
    EXPECT_EQ(req.value("reasonArgs", Json()), c.values) << req.dump();
    // The id lies beside the parameters, not in them, so the event is fetched again. The answer is
    // a refusal, and the rm is not run.
    call(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" +
         event("approval/request", before)["id"].get<std::string>() + R"(","approved":false}})");
    ASSERT_TRUE(t.wait_for("turn/completed", done_before + 1, 60));
  }
}

// Ending a turn must also take back its open question. The page is told which request is gone, by
// id and method, so that it can close the right card.
TEST_F(CommandRun, InterruptWhileTheCardIsOpenWithdrawsIt) {
  start("on-write");
  turn("run_command", command_args("echo hi"));
  Json req = event("approval/request");
  std::string id = req["id"];
  t.send(R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + session + R"("}})");
  Json withdrawn = event("host/requestCancelled");
  EXPECT_EQ(withdrawn["params"]["id"], id);
  EXPECT_EQ(withdrawn["params"]["method"], "approval/request");
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  // The user may click just as the card is withdrawn. Such an answer is turned down by a normal
  // reply, not an error, and cannot start the command.
  Json late =
      call(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" + id + R"(","approved":true}})");
  EXPECT_EQ(late["result"]["accepted"], false);
}

TEST_F(CommandRun, DesktopBypassDecidesForASessionSayingNever) {
  // The call returns an error if it has one, so an empty value means the policy was set. It then
  // outweighs the session's own "never", and the command runs without a question.
  ASSERT_FALSE(t.runtime().desktop_services().set_desktop_policy("bypass").has_value());
  start("never");
  turn("run_command", command_args("echo hi"));
  EXPECT_EQ(tool_result(), "hi\n");
  EXPECT_EQ(t.count("approval/request"), 0u);
}

TEST_F(CommandRun, ReviewerDecidesUnderAuto) {
  // `reply` is what the reviewing model says between the tool call and the closing answer. An
  // "allow" runs the command directly; "ask" and a reply that is not a verdict both lead to the
  // user.
  struct Case {
    const char* name;
    std::string reply;
    bool asked;
    const char* notice;
    bool failed;
  } cases[] = {
      {"allow", chat_answer(R"({"decision":"allow"})", 7, 2), false, tovira_app_server::command_review::texts::kAllowed,
       false},
      {"ask", chat_answer(R"({"decision":"ask"})"), true, tovira_app_server::command_review::texts::kAsk, false},
      {"invalid", chat_answer("sure, go ahead"), true, tovira_app_server::command_review::texts::kInvalid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start("auto");
    std::size_t before = t.count("approval/request");
    std::size_t done_before = t.count("turn/completed");
    std::size_t notices_before = t.count("item/completed");
    // The reviewer's reply goes in as the middle one, because the review happens after the tool
    // call and before the model is asked again.
    turn("run_command", command_args("ls"), {c.reply});
    if (c.asked) {
      Json req = event("approval/request", before);
      call(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" + req["id"].get<std::string>() +
           R"(","approved":true}})");
    }
    ASSERT_TRUE(t.wait_for("turn/completed", done_before + 1, 60));
    (void)notices_before;
    bool found = false;
    for (const auto& e : t.events())
      if (e.value("method", "") == "item/completed" && e["params"]["item"].value("kind", "") == "notice" &&
          e["params"]["item"].value("text", "") == c.notice)
        found = true;
    EXPECT_TRUE(found) << c.notice;
    EXPECT_EQ(t.count("approval/request"), before + (c.asked ? 1 : 0));
    // Every case has its own session, so the filter leaves just the usage of this review.
    std::string rows =
        t.h.sql("SELECT kind, source, input, output, total, failed FROM usage_events WHERE session_id='" + session +
                "' AND source='approval-review';");
    // The token counts are checked for "allow" alone, whose reply was given 7 in and 2 out: the
    // row then reads 7, 2, a total of 9, and 0 for not failed. The others check the kind and
    // source.
    EXPECT_NE(rows.find(std::string("model|approval-review|") + (std::string(c.name) == "allow" ? "7|2|9|0" : "")),
              std::string::npos)
        << rows;
    // The last column marks failure. A reply that cannot be read as a verdict counts as failed,
    // though the model did answer.
    EXPECT_NE(rows.find(c.failed ? "|1\n" : "|0\n"), std::string::npos) << rows;
  }
}

TEST_F(CommandRun, SlowReviewerFallsBackToTheUser) {
  start("auto");
  auto slow = tovira::testing::ScriptedReply::sse(chat_answer(R"({"decision":"allow"})"));
  // The verdict would be "allow", but it is held back for 9.5 seconds. The question still reaching
  // the user shows that the reviewer's time had run out by then.
  slow.head_delay = 9500ms;
  // Queued by hand because turn() builds its replies from plain text and has no place for a delay.
  t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("run_command", command_args("ls"))));
  t.models.push(slow);
  t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
  t.turn_start(session, "r1", "please list the files");
  Json req = event("approval/request");
  call(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" + req["id"].get<std::string>() +
       R"(","approved":false}})");
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  // Besides the question, the conversation must carry a notice that the review timed out.
  bool timed_out = false;
  for (const auto& e : t.events())
    if (e.value("method", "") == "item/completed" &&
        e["params"]["item"].value("text", "") == tovira_app_server::command_review::texts::kTimedOut)
      timed_out = true;
  EXPECT_TRUE(timed_out);
}

TEST_F(CommandRun, AskUserIsAnsweredThroughThePage) {
  start("on-write");
  // Two options are offered and the second is picked, so a result that just takes the first would
  // be noticed.
  turn("ask_user", R"({"question":"Which one?","options":[{"label":"A"},{"label":"B"}]})");
  Json req = event("userInput/request");
  std::string id = req["id"];
  EXPECT_TRUE(id.starts_with("question_"));
  // The answer is a response to the server's own request, matched by its id, and therefore gets no
  // reply. The chosen label is then filled into the text the model reads.
  auto d = t.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"selected":["B"]}})"));
  EXPECT_FALSE(d.response.has_value());
  EXPECT_EQ(tool_result(), tovira::platform::text::fill(tovira_app_server::question::texts::kChose, "B"));
}

// The desktop policy is the effective one: under its "bypass" a session saying "never" is
// offered the question tool and its question reaches the page.
TEST_F(CommandRun, AskUserFollowsTheDesktopPolicyOverTheSession) {
  ASSERT_FALSE(t.runtime().desktop_services().set_desktop_policy("bypass").has_value());
  start("never");
  turn("ask_user", R"({"question":"Which one?","options":[{"label":"A"},{"label":"B"}]})");
  Json req = event("userInput/request");
  // Stops here if no question came: event() would have returned null, and the id below could not
  // be read from it.
  ASSERT_TRUE(req.contains("id")) << req.dump();
  std::string id = req["id"];
  t.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"selected":["A"]}})"));
  EXPECT_EQ(tool_result(), tovira::platform::text::fill(tovira_app_server::question::texts::kChose, "A"));
  auto calls = t.models.calls();
  ASSERT_FALSE(calls.empty());
  // The first request of the turn shows which tools the model was offered. Seeing the question
  // answered is not enough, since the scripted model calls the tool whether it was offered or not.
  Json first = calls.front().json();
  bool offered = false;
  for (const auto& tool : first["tools"])
    if (tool["function"]["name"] == "ask_user") offered = true;
  EXPECT_TRUE(offered);
}

TEST_F(CommandRun, TheTurnModelsKeyIsMaskedWholeAndWhereTheOutputCutsIt) {
  const std::string key = "sk-proj-tovira-test-0123456789";
  // The key is stored with a provider, and the session refers to that provider by id. The inline
  // model used by start() carries no key, so this session is opened by hand.
  Json created = t.send(json::dump(Json{{"jsonrpc", "2.0"},
                                        {"id", 7},
                                        {"method", "provider/create"},
                                        {"params",
                                         {{"name", "models"},
                                          {"type", "openai-compatible"},
                                          {"baseUrl", t.models.base_url() + "/v1"},
                                          {"apiKey", key}}}}));
  ASSERT_TRUE(created.contains("result")) << created.dump();
  Json params = {{"model", {{"providerId", created["result"]["id"]}, {"model", "m"}}},
                 {"approvalPolicy", "bypass"},
                 {"workdir", workdir.string()}};
  auto r = t.send(R"({"jsonrpc":"2.0","id":8,"method":"session/start","params":)" + json::dump(params) + "}");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  session = r["result"]["sessionId"];
  // The first command prints the whole key in the middle of its output. The second is stopped
  // after one second, when just "sk-pr" has been written: a beginning of the key at the very end
  // of the output must be masked as well.
  struct Case {
    Json arguments;
    std::string expected;
  } cases[] = {
      {Json{{"command", "printf 'key=%s done' " + key}}, "key=[REDACTED] done"},
      // Ended by its time-out right after the first characters of the key.
      {Json{{"command", "printf 'tail=sk-pr'; sleep 30"}, {"timeout_seconds", 1}},
       "tail=[REDACTED]\n命令超过 1 秒，已终止"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    std::size_t done = t.count("turn/completed");
    t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("run_command", json::dump(c.arguments))));
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
    // Both turns run in one session, so each has its own request id: k0, then k1.
    t.turn_start(session, "k" + std::to_string(n++), "print it");
    ASSERT_TRUE(t.wait_for("turn/completed", done + 1, 60));
    std::string out = tool_result();
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    // Looks for the short beginning, not the whole key, so that a mask leaving part of the key in
    // view fails too.
    EXPECT_EQ(out.find("sk-pr"), std::string::npos) << out;
  }
}

TEST_F(CommandRun, ADirectoryReachedThroughALinkIsRefused) {
  // A workspace of its own: the harness's home holds the protected agent home.
  char pattern[] = "/tmp/tovira-cwd-XXXXXX";
  // mkdtemp writes the chosen name into the array, which must therefore be writable. Taking the
  // canonical path rules out that the refusal comes from a link in the path to the workspace
  // itself.
  workdir = std::filesystem::canonical(::mkdtemp(pattern));
  std::filesystem::create_directory_symlink("/etc", workdir / "etc-link");
  // With approvals bypassed, the refusal can come only from the check of the directory.
  start("bypass");
  turn("run_command", json::dump(Json{{"command", "pwd"}, {"cwd", "etc-link"}}));
  std::string out = tool_result();
  EXPECT_EQ(out.find("/etc"), std::string::npos) << out;
  EXPECT_NE(out.find(tovira_app_server::agent_tools::texts::kDirLink), std::string::npos) << out;
  // Removes the link itself; remove_all does not follow it into /etc.
  std::filesystem::remove_all(workdir);
}

// A resident shell keeps its directory and variables between calls, outside the sandbox and
// inside it, where its launcher covers the host's sockets and the shell reads its commands
// from the pipe the launcher hands on.
TEST_F(CommandRun, PersistentShellAcrossCalls) {
  char pattern[] = "/tmp/tovira-shell-XXXXXX";
  auto ws = std::filesystem::canonical(::mkdtemp(pattern));
  workdir = ws;
  std::filesystem::create_directory(ws / "sub");
  struct Case {
    bool sandbox;
    bool network;
  };
  // The shell is tried without the sandbox, inside it with the network, and inside it without.
  // Each case opens a new session, so no shell is carried over from the one before.
  for (auto c : {Case{false, true}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(std::to_string(c.sandbox) + std::to_string(c.network));
    t.runtime().desktop_services().set_command_sandbox(c.sandbox);
    start("bypass", Json{{"sandboxNetwork", c.network}});
    std::size_t done = t.count("turn/completed");
    // "new" asks for a resident shell. Its output is followed by an id, which a later call passes
    // as "session" to reach the same shell.
    turn("run_command", json::dump(Json{{"command", "cd sub; export X=1; echo printed"}, {"session", "new"}}));
    ASSERT_TRUE(t.wait_for("turn/completed", done + 1, 60));
    std::string first = tool_result();
    ASSERT_TRUE(first.starts_with("printed\n")) << first;
    auto at = first.find("sh_");
    ASSERT_NE(at, std::string::npos) << first;
    // The id is cut out by its length: the three characters of "sh_" and 32 more make 35.
    std::string shell = first.substr(at, 35);
    t.models.push(tovira::testing::ScriptedReply::sse(
        tool_stream("run_command", json::dump(Json{{"command", "pwd; echo $X"}, {"session", shell}}))));
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
    // The second turn must be in the same session, hence the queueing by hand above and a request
    // id other than the "r1" used by turn().
    t.turn_start(session, "r2", "again");
    ASSERT_TRUE(t.wait_for("turn/completed", done + 2, 60));
    std::string second = tool_result();
    // pwd proves that the directory was kept and the 1 that the exported variable was. The
    // workspace path was made canonical, so it can be compared with what the shell prints.
    EXPECT_TRUE(second.starts_with((ws / "sub").string() + "\n1\n")) << second;
  }
  std::filesystem::remove_all(ws);
}

}  // namespace

namespace {

TEST_F(CommandRun, SandboxedCommandsCannotWriteOutsideTheWorkspace) {
  // The harness's home holds the agent home, which is protected as a whole: the workspace,
  // the temporary directory and the outside target live in directories of their own.
  auto fresh = [] {
    char pattern[] = "/tmp/tovira-sandbox-XXXXXX";
    return std::filesystem::canonical(::mkdtemp(pattern));
  };
  auto ws = fresh(), outside = fresh(), tmp = fresh();
  workdir = ws;
  const char* old = std::getenv("TMPDIR");
  // Copied into a string at once, since the pointer from getenv may no longer be valid after
  // setenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // `ok` says whether "wrote" should appear; the && prints it only if the redirection worked. The
  // third case repeats the outside write without the sandbox, which shows that the target itself
  // is writable.
  struct Case {
    bool sandbox;
    std::string command;
    bool ok;
  } cases[] = {
      {true, "echo x > inside.txt && echo wrote", true},
      {true, "echo x > " + (outside / "x.txt").string() + " && echo wrote", false},
      {false, "echo x > " + (outside / "y.txt").string() + " && echo wrote", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    t.runtime().desktop_services().set_command_sandbox(c.sandbox);
    start("on-write");
    std::size_t before = t.count("approval/request");
    std::size_t done = t.count("turn/completed");
    turn("run_command", command_args(c.command));
    Json req = event("approval/request", before);
    EXPECT_EQ(req["params"]["sandboxed"], c.sandbox);
    // Every case is approved, so a write that fails does so because of the sandbox and not because
    // the user refused.
    call(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" + req["id"].get<std::string>() +
         R"(","approved":true}})");
    ASSERT_TRUE(t.wait_for("turn/completed", done + 1, 60));
    std::string out = tool_result();
    EXPECT_EQ(out.starts_with("wrote"), c.ok) << out;
  }

  // A session that turns the network off: even the model server on loopback is out of reach.
  t.runtime().desktop_services().set_command_sandbox(true);
  std::string base = t.models.base_url();
  // The port is what follows the last colon of the base address, as the scheme has a colon too.
  std::string port = base.substr(base.rfind(':') + 1);
  // /dev/tcp is a feature of bash, so bash is named outright whatever shell runs the command. The
  // echo is reached only once the connection is open.
  std::string connect = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port + "' && echo connected";
  // The run with the network on is the control: it shows that the server can be reached from
  // inside the sandbox, so the other run fails because of the setting.
  for (bool network : {true, false}) {
    SCOPED_TRACE(network);
    start("bypass", Json{{"sandboxNetwork", network}});
    std::size_t done = t.count("turn/completed");
    turn("run_command", command_args(connect));
    ASSERT_TRUE(t.wait_for("turn/completed", done + 1, 60));
    EXPECT_EQ(tool_result().starts_with("connected"), network);
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit a
  // temporary directory that is deleted just below.
  if (saved)
    ::setenv("TMPDIR", saved->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  for (const auto& d : {ws, outside, tmp}) std::filesystem::remove_all(d);
}

// "Allow for the session" on a write outside the workspace grants that one file: a sibling
// is asked about again, and inside the sandbox the file is writable, its folder is not.
TEST_F(CommandRun, SessionGrantIsTheOneFileAndReachesTheSandbox) {
  auto fresh = [] {
    char pattern[] = "/tmp/tovira-grant-XXXXXX";
    return std::filesystem::canonical(::mkdtemp(pattern));
  };
  auto ws = fresh(), outside = fresh(), tmp = fresh();
  workdir = ws;
  const char* old = std::getenv("TMPDIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  t.runtime().desktop_services().set_command_sandbox(true);
  start("on-write");
  auto write = [&](const std::filesystem::path& target) {
    return json::dump(Json{{"path", target.string()}, {"content", "one\n"}});
  };
  // Runs one tool call; answers its question (if any) with `answer`; whether it asked.
  auto step = [&](const std::string& tool, const std::string& args, const std::string& answer) {
    std::size_t before = t.count("approval/request");
    std::size_t done = t.count("turn/completed");
    // Turns of one session, each under a request id of its own.
    t.models.push(tovira::testing::ScriptedReply::sse(tool_stream(tool, args)));
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
    // The number of completed turns makes the id: each step finishes one turn, so the steps get
    // r0, r1, r2 and so on.
    auto r = t.turn_start(session, "r" + std::to_string(done), "please write");
    EXPECT_TRUE(r.contains("result")) << r.dump();
    // Waits for whichever comes first, a question or the end of the turn, because a granted write
    // ends without asking. 3000 rounds of 20 ms allow up to 60 seconds.
    for (int i = 0; i < 3000 && t.count("approval/request") == before && t.count("turn/completed") == done; ++i)
      std::this_thread::sleep_for(20ms);
    bool asked = t.count("approval/request") > before;
    if (asked) {
      Json req = event("approval/request", before);
      // `answer` is a piece of JSON put after the id, which lets a step add a scope to the
      // approval.
      call(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" + req["id"].get<std::string>() +
           "\"," + answer + "}}");
    }
    EXPECT_TRUE(t.wait_for("turn/completed", done + 1, 60));
    return asked;
  };
  auto a = outside / "a.txt", b = outside / "b.txt", c = outside / "c.txt";
  EXPECT_TRUE(step("write_file", write(a), R"("approved":true,"scope":"session")"));
  EXPECT_TRUE(std::filesystem::exists(a));
  EXPECT_TRUE(step("write_file", write(b), R"("approved":false)"));
  EXPECT_FALSE(std::filesystem::exists(b));
  // The refusal passed here is not meant to be used: the grant from the first step covers this
  // file, so no question may come.
  EXPECT_FALSE(step("write_file", write(a), R"("approved":false)"));
  // Whether this asks is left open, as the return value is not checked. What counts is that the
  // grant given to write_file also makes the file writable for a sandboxed shell.
  step("run_command", command_args("echo two >> " + a.string() + " && echo wrote"), R"("approved":true)");
  EXPECT_TRUE(tool_result().starts_with("wrote")) << tool_result();
  // Approving the command does not widen the sandbox: creating c.txt would need write access to
  // the folder, and the grant covers a.txt alone.
  step("run_command", command_args("echo x > " + c.string() + " && echo wrote"), R"("approved":true)");
  EXPECT_FALSE(tool_result().starts_with("wrote")) << tool_result();
  EXPECT_FALSE(std::filesystem::exists(c));
  if (saved)
    ::setenv("TMPDIR", saved->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  for (const auto& d : {ws, outside, tmp}) std::filesystem::remove_all(d);
}

}  // namespace
