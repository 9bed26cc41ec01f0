// A turn on the scripted model that loads a skill and then runs an executable skill's tool:
// frames through Runtime::dispatch, the approval answered as the page answers it, a real
// python3 script.
#include <fstream>

#include <gtest/gtest.h>

#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/texts.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/skill_plugins.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Json;
namespace json = tovira::platform::json;
using Path = std::filesystem::path;

using tovira::testing::write;

using tovira::testing::tool_stream;

// Drives whole turns against a scripted model, from the request frame to the tool result the model
// gets back. SetUp gives the runtime a user folder and a plugin store, installs "echo" with a
// secret token, adds a plain skill "notes" and opens a session. A test queues the model's replies
// before starting the turn, answers the approval if one is asked, waits for turn/completed and
// then reads the tool results out of the last model request. The script leaves a file named "ran",
// which shows whether it was started.
class SkillTurn : public ::testing::Test {
 protected:
  runtime_test::Harness t;
  Path user = t.h.temp().path() / "user";
  Path data = user / ".tovira";
  // Shared with the runtime, so a value set here by a test is the one the skill's run reads.
  std::shared_ptr<tovira::testing::SkillPlugins> plugins = std::make_shared<tovira::testing::SkillPlugins>(data);
  std::string session;
  Path skill_dir;

  void SetUp() override {
    // The runtime is rebuilt before the first frame is sent, so the session opened below already
    // knows the skills and plugins.
    t.runtime() = std::move(t.runtime()).builder().with_skills(user, data).with_plugins(plugins);
    t.runtime().set_desktop(true);
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
    skill_dir = data / "plugins/p1/echo";
    write(skill_dir / "SKILL.md", "---\nname: echo\ndescription: Echoes a setting.\n---\nCall the echo tool.\n");
    // The marker file is written before stdin is read, so it appears even if the script fails
    // later on.
    write(skill_dir / "run.py",
          "import json, sys\nopen('" + (user / "ran").string() +
              "', 'w').write('1')\ndoc = json.load(sys.stdin)\nprint('token is', doc['config']['token'])\n");
    // The token is a required secret and reaches the script because "secrets" is declared beside
    // "exec"; its value is set right after the install.
    write(
        skill_dir / "manifest.json",
        R"({"main":"run.py","permissions":["exec","secrets"],"config":{"token":{"type":"string","secret":true,"required":true}},"tools":[{"name":"echo","description":"Echoes the token."}]})");
    ASSERT_TRUE(plugins->install("Echo", "uuid-1", skill_dir).has_value());
    plugins->set_value("uuid-1", "token", "tok-123456789");
    write(user / ".agents/skills/notes/SKILL.md", "---\nname: notes\ndescription: Take notes.\n---\nWrite notes.\n");
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", "on-write"}};
    auto r = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) + "}");
    session = r["result"]["sessionId"];
  }
  // Starts a turn whose model calls the executable skill's tool once and then answers.
  void call_skill(const std::string& policy) {
    // Opens a session of its own under the given policy and replaces the one from SetUp, so the
    // messages of an earlier turn are not in its requests.
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", policy}};
    auto started = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) + "}");
    session = started["result"]["sessionId"];
    // The tool's name ends in generated characters, so it is taken from discovery instead of being
    // spelled out.
    auto catalog = t.runtime().stores().skills()->catalog(std::nullopt, Json());
    std::string name =
        tovira_app_server::skills::executable::Tools::discover(*plugins, catalog).bindings().at(0).tool_name;
    // Two replies for two model requests: the first calls the tool, the second follows its result
    // and ends the turn. Both are queued before the turn starts.
    t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("c1", name, "{}")));
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
    auto r = t.turn_start(session, "r1", "echo it");
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  // A test that stops early, for example at a failed ASSERT with an approval still open, would
  // otherwise leave its turn waiting while the fixture is destroyed.
  void TearDown() override { t.runtime().turns().interrupt_all(); }

  // n counts from zero among events of this method: n = 1 waits for two and returns the second. If
  // it does not arrive, the failure is recorded and a null value returned.
  Json event(const std::string& method, std::size_t n = 0) {
    EXPECT_TRUE(t.wait_for(method, n + 1)) << method;
    std::size_t seen = 0;
    for (const auto& e : t.events())
      if (e.value("method", "") == method && seen++ == n) return e;
    return Json();
  }
  // The last request repeats the conversation so far, so its tool messages are the results in
  // order. Call it after turn/completed; earlier, the last request may predate the tool's run.
  std::vector<std::string> tool_results() {
    auto calls = t.models.calls();
    std::vector<std::string> out;
    if (calls.empty()) return out;
    Json body = calls.back().json();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") out.push_back(m["content"].get<std::string>());
    return out;
  }
};

TEST_F(SkillTurn, LoadsASkillAndRunsItsScriptAfterApproval) {
  std::string tool_name = tovira_app_server::skills::executable::Tools::discover(
                              *plugins, t.runtime().stores().skills()->catalog(std::nullopt, Json()))
                              .bindings()
                              .at(0)
                              .tool_name;
  // Three replies: load the skill, call its tool, answer. The first approval event is already the
  // script's, so load_skill went through without asking.
  t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("c1", "load_skill", R"({"name":"echo"})")));
  t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("c2", tool_name, "{}")));
  t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
  auto r = t.turn_start(session, "r1", "use $notes please");
  ASSERT_TRUE(r.contains("result")) << r.dump();

  Json request = event("approval/request");
  EXPECT_EQ(request["params"]["title"], "运行技能 · echo / echo");
  std::string detail = request["params"]["detail"];
  // The approval shows the resolved path, so the expected one is made canonical too, in case the
  // temporary folder is reached through a link.
  std::string script = (std::filesystem::canonical(skill_dir) / "run.py").string();
  EXPECT_EQ(detail, script + "\n权限：process.execute、secrets.read\n{}");
  std::string id = request["id"];
  // The approval's id goes inside params; the outer 5 merely numbers this frame.
  auto answer = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(
      R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" + id + R"(","approved":true}})"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  auto results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  // Just the end is compared, which leaves room for text ahead of the skill's body.
  EXPECT_TRUE(results[0].ends_with("Call the echo tool.")) << results[0];
  EXPECT_EQ(results[1], "token is [REDACTED]");

  // The first request shows what the model knew from the start: both skills listed by description,
  // and the body of notes already in the user's message because the text names $notes.
  auto first = t.models.calls().at(0).json();
  std::string system = first["messages"][0]["content"];
  EXPECT_NE(system.find("- echo: Echoes a setting.\n- notes: Take notes.\n"), std::string::npos);
  std::string user_text = first["messages"].back()["content"].dump();
  EXPECT_NE(user_text.find("Write notes."), std::string::npos) << user_text;
  // The script's tool is offered from the first request on, before load_skill has been called.
  bool offered = false;
  for (const auto& tool : first["tools"]) offered = offered || tool["function"]["name"] == tool_name;
  EXPECT_TRUE(offered);
}

TEST_F(SkillTurn, ThePolicyDecidesWhetherTheScriptRuns) {
  namespace texts = tovira_app_server::skills::texts;
  struct Case {
    const char* policy;
    const char* answer;  // "" when no approval is asked
    // Empty when the wording is left open; the result must then merely not contain "token", a word
    // the script's output begins with.
    std::string expect;
    bool ran;
  };
  // "never" refuses without asking, "bypass" runs without asking, and "always" asks and is told
  // no. The answer is spliced into the frame as a bare JSON literal.
  const Case cases[] = {
      {"never", "", std::string("错误：") + texts::kUnattended, false},
      {"bypass", "", "token is [REDACTED]", true},
      {"always", "false", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // The bypass case leaves the marker behind, and the refused case after it would then seem to
    // have run.
    std::filesystem::remove(user / "ran");
    // Events pile up over the cases, so counts are taken first. With none asked before, the
    // "always" case waits for event 0 and expects a total of 1.
    std::size_t asked = t.count("approval/request");
    std::size_t done = t.count("turn/completed");
    call_skill(c.policy);
    if (*c.answer) {
      Json request = event("approval/request", asked);
      t.runtime().requests().dispatch(
          tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" +
                                         request["id"].get<std::string>() + R"(","approved":)" + c.answer + "}}"));
    }
    ASSERT_TRUE(t.wait_for("turn/completed", done + 1, 60));
    EXPECT_EQ(t.count("approval/request"), asked + (*c.answer ? 1 : 0));
    auto results = tool_results();
    ASSERT_EQ(results.size(), 1u);
    if (!c.expect.empty())
      EXPECT_EQ(results[0], c.expect);
    else
      EXPECT_EQ(results[0].find("token"), std::string::npos) << results[0];
    EXPECT_EQ(std::filesystem::exists(user / "ran"), c.ran);
  }
}

TEST_F(SkillTurn, StoppingTheTurnAtTheApprovalStartsNothing) {
  call_skill("on-write");
  Json request = event("approval/request");
  t.send(R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + session + R"("}})");
  // Interrupting withdraws the open question: the page is told with the same id, so it can tell
  // which approval to drop.
  Json withdrawn = event("host/requestCancelled");
  EXPECT_EQ(withdrawn["params"]["id"], request["id"]);
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  // Checked after the turn has completed, when a script started by it would have left its marker.
  EXPECT_FALSE(std::filesystem::exists(user / "ran"));
}

// A skill's file that is another name of the application's own MCP server list is refused to
// the model as that list would be: the skills are read against the session's whole protected
// list, the application's folders included.
TEST_F(SkillTurn, ASkillFileThatIsTheApplicationsOwnFileUnderAnotherNameIsRefused) {
  Path own = t.h.agent_home().parent_path() / "mcp-servers.json";
  write(own, R"({"servers":{"x":{"headers":{"Authorization":"MCP-TOKEN-89"}}}})");
  // A hard link has no target to resolve: the path lies wholly inside the skill's folder, so
  // comparing paths would let it through and the file itself has to be recognised. Both names must
  // be on one file system.
  std::filesystem::create_hard_link(own, user / ".agents/skills/notes/servers.json");
  t.models.push(tovira::testing::ScriptedReply::sse(
      tool_stream("c1", "read_skill_file", R"({"name":"notes","path":"servers.json"})")));
  t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
  auto r = t.turn_start(session, "r1", "read the notes' servers");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  auto results = tool_results();
  ASSERT_EQ(results.size(), 1u);
  // The whole result is compared, so nothing of the file's content can come along with the error.
  EXPECT_EQ(results[0], std::string("错误：") + tovira_app_server::skills::texts::kProtectedFile);
}

TEST_F(SkillTurn, ThePageListsAndSwitchesSkills) {
  auto list = t.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":3,"method":"skills/list","params":{}})"));
  ASSERT_TRUE(list.response);
  auto& skills = (*list.response)["result"];
  ASSERT_EQ(skills.size(), 2u);
  // The plugin's skill comes first, and its source carries the name given at install, "Echo".
  EXPECT_EQ(skills[0]["source"], "插件 · Echo");
  auto off = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(
      R"({"jsonrpc":"2.0","id":4,"method":"skills/toggle","params":{"id":"notes","enabled":false}})"));
  // The toggle answers with the list again in the same order, so notes is still at index 1.
  EXPECT_EQ((*off.response)["result"][1]["enabled"], false);
  auto bad = t.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":5,"method":"skills/toggle","params":{"id":"notes"}})"));
  // Leaving out "enabled" is an invalid-params error, -32602 in JSON-RPC, and is not taken as
  // either on or off.
  EXPECT_EQ((*bad.response)["error"]["code"], -32602);
  EXPECT_EQ((*bad.response)["error"]["message"], "缺少技能启停状态");
}

}  // namespace
