// Sub-agents through real turns: a scripted parent spawns two children, messages one while
// it runs, waits and collects both answers; stopping the parent stops its children; a
// child runs, and is offered its tools, under its parent's policy when that is the stricter
// one; the page learns each child's parent, path and state; archiving or deleting the
// parent retires the whole tree.
#include <gtest/gtest.h>

#include <thread>

#include "agent_server/attachments/texts.hpp"
#include "agent_server/collaboration/texts.hpp"
#include "agent_server/runtime/collaborators.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Harness;
using runtime_test::Json;
using tovira::testing::ScriptedReply;
namespace json = tovira::platform::json;
namespace ctexts = tovira_app_server::collaboration::texts;

// This wording marks a request as a child's. parent() and child() route the scripted replies by
// it, and the tests sort recorded requests by it, so it must match the text the agent server puts
// into a child's prompt.
constexpr const char* kChild = "You are sub-agent ";

// Builds a whole streamed chat-completions answer that asks for one tool: a chunk holding the
// complete call, a chunk with finish_reason "tool_calls", then the [DONE] marker. The arguments
// are dumped to text first, because that format carries them as a JSON string inside the JSON.
std::string tool_call(const std::string& id, const std::string& name, const Json& arguments) {
  Json call = {{"index", 0},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", json::dump(arguments)}}}};
  Json first = {{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}})}};
  std::string out = "data: " + json::dump(first) + "\n\n";
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\n";
  return out + "data: [DONE]\n\n";
}

// Excludes requests that carry the child marker, so a child that calls the model first cannot take
// a reply meant for its parent.
ScriptedReply parent(std::string body) {
  auto r = ScriptedReply::sse(std::move(body));
  r.unless = kChild;
  return r;
}

// The full stop closes the path: child("/root/alpha", ...) looks for "You are sub-agent
// /root/alpha.", which a path such as /root/alpha2 would not contain.
ScriptedReply child(const std::string& path, std::string body) {
  auto r = ScriptedReply::sse(std::move(body));
  r.when = std::string(kChild) + path + ".";
  return r;
}

// The parent's script for one child: spawn `name` with `message`, then wait for it with the
// wait_agent arguments `wait`.
void spawn_and_wait(Harness& t, const std::string& name, const std::string& message, const Json& wait) {
  // Only the spawn and the wait are scripted here. The caller still pushes the child's replies
  // and, if the wait is to end normally, the parent's closing answer. With "none" for fork_turns
  // the child starts without the parent's conversation.
  t.models.push(
      parent(tool_call("p1", "spawn_agent", {{"task_name", name}, {"message", message}, {"fork_turns", "none"}})));
  t.models.push(parent(tool_call("p2", "wait_agent", wait)));
}

// A child whose answer never finishes: it keeps its parent waiting until someone stops it.
ScriptedReply stalled_child(const std::string& path) {
  auto r = child(path, chat_answer("never finished"));
  r.stall_after = 20;
  return r;
}

// The tool results the parent's model saw, in order.
std::vector<std::string> tool_results(const Json& body) {
  std::vector<std::string> out;
  // String content is taken raw, so expected JSON can be compared without escaped quotes; other
  // content is dumped. The body must have a "messages" key, since a const subscript does not
  // create one.
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool")
      out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
  return out;
}

// Polls every 10 ms on the test's own thread and gives up with false: the default 20 seconds means
// 2000 checks, plus whatever time `done` itself takes. The turns run elsewhere, so a condition may
// turn true between two checks.
bool wait_until(const std::function<bool()>& done, int seconds = 20) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Three agents call the model at overlapping times, so the script fixes the order within each
// agent and leaves the order between them open. The checks afterwards therefore pick requests by
// content and not by position.
TEST(CollaborationTurns, ParentSpawnsTwoMessagesOneWaitsAndCollectsBoth) {
  Harness t;
  t.runtime().set_desktop(true);
  std::string sid = t.start_session();
  t.models.push(
      parent(tool_call("p1", "spawn_agent", {{"task_name", "alpha"}, {"message", "find A"}, {"fork_turns", "none"}})));
  t.models.push(
      parent(tool_call("p2", "spawn_agent", {{"task_name", "beta"}, {"message", "find B"}, {"fork_turns", "none"}})));
  t.models.push(parent(tool_call("p3", "send_message", {{"target", "alpha"}, {"message", "also check C"}})));
  // Two waits are scripted because the children finish at different times: beta answers at once
  // while alpha is held back, so one wait need not report both.
  t.models.push(parent(tool_call("p4", "wait_agent", {{"timeout_ms", 20000}})));
  t.models.push(parent(tool_call("p5", "wait_agent", {{"timeout_ms", 20000}})));
  t.models.push(parent(chat_answer("all collected")));
  // alpha is still in its first round when the message arrives, and reads it in its second.
  auto slow = child("/root/alpha", tool_call("a1", "list_agents", Json::object()));
  // The delay leaves the parent time to spawn beta and send its message before alpha's first
  // answer arrives. That answer is a tool call, which forces a second round; a plain answer would
  // end alpha's turn with the message unread.
  slow.head_delay = std::chrono::milliseconds(1500);
  t.models.push(slow);
  t.models.push(child("/root/alpha", chat_answer("alpha answer")));
  t.models.push(child("/root/beta", chat_answer("beta answer")));

  ASSERT_TRUE(t.turn_start(sid, "r1", "delegate").contains("result"));
  // Nine replies are scripted, six for the parent, two for alpha and one for beta, and three turns
  // must complete. Requiring both conditions rules out a turn that ended early and left replies
  // unused.
  ASSERT_TRUE(wait_until([&] { return t.models.remaining() == 0 && t.count("turn/completed") >= 3; }));
  ASSERT_TRUE(wait_until([&] { return t.idle(sid); }));
  // The streamed text is evaluated only when the expectation fails, and then the list has at least
  // one entry, so index 0 exists.
  EXPECT_TRUE(t.models.problems().empty()) << t.models.problems()[0];

  Json last_parent, alpha_second;
  // Later requests overwrite earlier ones, so last_parent ends as the parent's final request,
  // whose history holds the results of all its calls. For alpha, the "tool" role separates the
  // second round from the first, which has no tool result yet.
  for (const auto& call : t.models.calls()) {
    std::string body = call.request.body;
    if (body.find(kChild) == std::string::npos)
      last_parent = call.json();
    else if (body.find("/root/alpha.") != std::string::npos && body.find("list_agents\"") != std::string::npos &&
             body.find("\"role\":\"tool\"") != std::string::npos)
      alpha_second = call.json();
  }
  // The parent is offered the tools and saw every result.
  EXPECT_NE(json::dump(t.models.calls()[0].json()["tools"]).find("\"spawn_agent\""), std::string::npos);
  auto results = tool_results(last_parent);
  // One result for each of the calls p1 to p5, in that order. The indexes below rest on this: 0 is
  // alpha's spawn, 2 is the message, 3 and 4 are the waits.
  ASSERT_EQ(results.size(), 5u) << last_parent.dump();
  EXPECT_NE(results[0].find(R"("task_name":"/root/alpha","nickname":"alpha","sessionId":"s_)"), std::string::npos)
      << results[0];
  EXPECT_EQ(results[2], R"({"target":"/root/alpha","delivered":true})");
  // Either wait may carry either child's answer, so the two results are joined and searched
  // together.
  std::string waits = results[3] + results[4];
  EXPECT_NE(waits.find(R"({"agent_path":"/root/alpha","status":"completed","answer":"alpha answer"})"),
            std::string::npos)
      << waits;
  EXPECT_NE(waits.find(R"({"agent_path":"/root/beta","status":"completed","answer":"beta answer"})"), std::string::npos)
      << waits;
  // The message reached alpha's model in its next round, framed as agent mail.
  std::string mail = json::dump(alpha_second);
  EXPECT_NE(mail.find("<agent_messages>"), std::string::npos) << mail;
  EXPECT_NE(mail.find("also check C"), std::string::npos);

  auto tree = t.runtime().turns().agents().list(sid, "");
  // The parent counts as a member of its own tree: one parent and two children make three.
  ASSERT_EQ(tree["agents"].size(), 3u);
  EXPECT_EQ(tree["agents"][1]["agent_status"], "completed");
}

TEST(CollaborationTurns, InterruptingTheParentInterruptsItsChildren) {
  Harness t;
  t.runtime().set_desktop(true);
  std::string sid = t.start_session();
  spawn_and_wait(t, "worker", "work", Json::object());
  t.models.push(stalled_child("/root/worker"));

  ASSERT_TRUE(t.turn_start(sid, "r1", "delegate").contains("result"));
  // Three calls are the parent's spawn round, its wait round and the child's stalled round. Only
  // after all three are both turns under way, so that the interrupt hits a waiting parent and a
  // running child.
  ASSERT_TRUE(t.models.wait_for_calls(3, std::chrono::seconds(20)));
  auto worker = t.runtime().turns().agents().target(sid, "worker");
  ASSERT_TRUE(worker);
  ASSERT_TRUE(wait_until([&] { return t.count("item/started") >= 1; }));
  // The request names only the parent's session. That the worker goes idle too shows the interrupt
  // passing down the tree, since its scripted answer never ends by itself.
  t.send(R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(wait_until([&] { return t.idle(sid) && t.idle(worker->session); }));
  ASSERT_TRUE(t.wait_for("turn/completed", 2));
  for (const auto& e : t.events())
    if (e["method"] == "turn/completed") {
      // Checked for the parent and the child alike: neither may report a normal end or another
      // error.
      EXPECT_EQ(e["params"]["error"], ctexts::kInterrupted) << e.dump();
    }
  // The hub records the child's end right after its session is freed.
  EXPECT_TRUE(wait_until([&] {
    return t.runtime().turns().agents().list(sid, "/root/worker")["agents"][0]["agent_status"] == "interrupted";
  }));
}

}  // namespace

namespace {

// Calls the comparison directly, without a harness or a turn. The tests further down check that
// real children are held to its result.
TEST(CollaborationTurns, AChildTakesTheStricterOfItsOwnAndItsParentsPolicy) {
  using tovira_app_server::approval::Policy;
  using tovira_app_server::turn::stricter;
  struct Case {
    Policy child, parent, want;
  };
  // The stricter policy stands on the parent's side in rows one, two and four and on the child's
  // in rows three and five, so a function that simply returned one of its arguments would fail.
  // The last row covers equal policies.
  for (const auto& c : std::vector<Case>{{Policy::Bypass, Policy::Always, Policy::Always},
                                         {Policy::Auto, Policy::OnWrite, Policy::OnWrite},
                                         {Policy::Always, Policy::Auto, Policy::Always},
                                         {Policy::OnWrite, Policy::Never, Policy::Never},
                                         {Policy::Never, Policy::Bypass, Policy::Never},
                                         {Policy::Bypass, Policy::Bypass, Policy::Bypass}})
    EXPECT_EQ(stricter(c.child, c.parent), c.want);
}

}  // namespace

namespace {

using tovira_app_server::approval::Policy;

// A session of the scripted model under one approval policy.
std::string start_under(Harness& t, const std::string& policy) {
  // The model entry points at the harness's scripted server, so turns of this session use the
  // replies pushed to t.models. The policy goes in by its wire name, such as "auto" or "always".
  Json params = {
      {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
      {"approvalPolicy", policy}};
  auto started = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) + "}");
  return started["result"]["sessionId"];
}

// The user lets `session` run without asking.
void let_run_without_asking(Harness& t, const std::string& session) {
  Json configure = {{"jsonrpc", "2.0"},
                    {"id", 5},
                    {"method", "session/configure"},
                    {"params", {{"sessionId", session}, {"approvalPolicy", "bypass"}}}};
  Json configured = t.send(json::dump(configure));
  // A failed ASSERT returns only from this helper, not from the test that called it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, and the helper has to return void.
  ASSERT_TRUE(configured.contains("result")) << configured.dump();
}

// The last approval request put to the page asked for `session`.
void expect_asked_for(Harness& t, const std::string& session) {
  // Each match replaces the one before, so the latest request wins. With no request at all the
  // value stays null and the comparison fails; callers first wait for one to arrive.
  Json asked;
  for (const auto& e : t.events())
    if (e["method"] == "approval/request") asked = e;
  EXPECT_EQ(asked["params"]["sessionId"], session) << asked.dump();
}

// Reads tool names from a recorded model request, which shows what the model was really offered
// and not what the runtime is configured with. The body must have a "tools" key.
std::vector<std::string> offered(const Json& body) {
  std::vector<std::string> out;
  for (const auto& tool : body["tools"]) out.push_back(tool["function"]["name"]);
  return out;
}

TEST(CollaborationTurns, TheListAndTheNotificationsTellEachChildsParentPathAndState) {
  Harness t;
  t.runtime().set_desktop(true);
  std::string sid = t.start_session();
  spawn_and_wait(t, "scout", "look", {{"timeout_ms", 20000}});
  t.models.push(parent(chat_answer("done")));
  t.models.push(child("/root/scout", chat_answer("seen")));
  ASSERT_TRUE(t.turn_start(sid, "r1", "delegate").contains("result"));
  // Two completions are the scout's turn and the parent's. The parent's idle state is awaited as
  // well, since a completed event alone does not show that the session is free again.
  ASSERT_TRUE(wait_until([&] { return t.count("turn/completed") >= 2 && t.idle(sid); }));
  auto scout = t.runtime().turns().agents().target(sid, "scout");
  ASSERT_TRUE(scout);

  std::vector<std::string> states;
  for (const auto& e : t.events())
    if (e["method"] == "session/agentUpdated") {
      EXPECT_EQ(e["params"]["sessionId"], scout->session);
      EXPECT_EQ(e["params"]["parentId"], sid);
      EXPECT_EQ(e["params"]["agentPath"], "/root/scout");
      states.push_back(e["params"]["agentStatus"]);
    }
  // The whole list is compared, so a repeated, missing or reordered update fails too. One child
  // that runs once gives exactly "running" and then "completed".
  EXPECT_EQ(states, (std::vector<std::string>{"running", "completed"}));

  Json list = t.send(R"({"jsonrpc":"2.0","id":3,"method":"session/list","params":{}})");
  bool found = false;
  for (const auto& s : list["result"]["sessions"]) {
    if (s["id"] == sid) {
      // A session that nobody spawned must not carry an agent state, which is how the list tells
      // it from a child.
      EXPECT_FALSE(s.contains("agentStatus")) << s.dump();
    } else if (s["id"] == scout->session) {
      found = true;
      EXPECT_EQ(s["parentId"], sid);
      EXPECT_EQ(s["agentPath"], "/root/scout");
      EXPECT_EQ(s["agentStatus"], "completed");
    }
  }
  // Without this flag a list that left the scout out would pass, because the checks on it would
  // never run.
  EXPECT_TRUE(found) << list.dump();
}

TEST(CollaborationTurns, ArchivingOrDeletingTheParentStopsAndForgetsItsTree) {
  // Each method gets a harness of its own, so nothing left by the archive round can affect the
  // delete round. The trace adds the method's name to any failure.
  for (std::string method : {"session/archive", "session/delete"}) {
    SCOPED_TRACE(method);
    Harness t;
    t.runtime().set_desktop(true);
    std::string sid = t.start_session();
    // The wait may last 60 seconds while the test polls for 20, so a parent that becomes idle in
    // time was stopped and did not merely run out its wait.
    spawn_and_wait(t, "keeper", "hold", {{"timeout_ms", 60000}});
    t.models.push(stalled_child("/root/keeper"));
    ASSERT_TRUE(t.turn_start(sid, "r1", "delegate").contains("result"));
    ASSERT_TRUE(t.models.wait_for_calls(3, std::chrono::seconds(20)));
    // The keeper's session id has to be fetched now: once the tree is forgotten, its name can no
    // longer be looked up through the parent.
    auto keeper = t.runtime().turns().agents().target(sid, "keeper");
    ASSERT_TRUE(keeper);

    Json params = {{"sessionId", sid}};
    // Archiving takes a flag besides the session id; deleting takes the id alone.
    if (method == "session/archive") params["archived"] = true;
    Json answer = t.send(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", method}, {"params", params}}));
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_TRUE(wait_until([&] { return t.idle(sid) && t.idle(keeper->session); }));
    // The hub must have dropped the child altogether and not just marked it as ended: no node, no
    // child status, and a listing that holds only the parent.
    EXPECT_FALSE(t.runtime().turns().agents().node(keeper->session));
    EXPECT_EQ(t.runtime().turns().agents().list(sid, "")["agents"].size(), 1u);
    EXPECT_FALSE(t.runtime().turns().agents().is_child(keeper->session));
  }
}

TEST(CollaborationTurns, AChildsToolListIsBuiltUnderTheStricterPolicy) {
  Harness t;
  t.runtime().set_desktop(true);
  std::string sid = start_under(t, "auto");
  // The parent stays in its turn while a caller under "never" spawns beside it.
  auto hold = parent(chat_answer("held"));
  // Three seconds in which the parent's turn stays open. The direct spawn below needs a running
  // parent turn beside it, and the wait for the first model call confirms that turn has begun.
  hold.head_delay = std::chrono::milliseconds(3000);
  t.models.push(hold);
  t.models.push(child("/root/quiet", chat_answer("ok")));
  ASSERT_TRUE(t.turn_start(sid, "r1", "wait").contains("result"));
  ASSERT_TRUE(t.models.wait_for_calls(1, std::chrono::seconds(20)));
  auto collab = tovira_app_server::runtime::collaborators(t.runtime(), t.sink());
  tovira_app_server::collaboration::Spawn spawn{"quiet", "look", std::string("none"), std::nullopt, std::nullopt};
  // The policy argument stands for the caller's policy at the moment of spawning. The session
  // itself was started under "auto", so the stricter "never" can reach the child only through this
  // argument.
  auto spawned = collab->spawn(sid, spawn, Policy::Never);
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(t.models.wait_for_calls(2, std::chrono::seconds(20)));
  ASSERT_TRUE(wait_until([&] { return t.idle(sid) && t.idle((*spawned)["sessionId"]); }));
  Json parent_body, child_body;
  // Each agent makes one model call here, so each body is assigned once; the child marker decides
  // which variable receives it.
  for (const auto& call : t.models.calls())
    (call.request.body.find(kChild) == std::string::npos ? parent_body : child_body) = call.json();
  auto mine = offered(parent_body), theirs = offered(child_body);
  // The parent's list is the control: it shows that spawn_agent is offered under "auto", so its
  // absence from the child's list can be put down to the policy.
  EXPECT_NE(std::find(mine.begin(), mine.end(), "spawn_agent"), mine.end());
  EXPECT_EQ(std::find(theirs.begin(), theirs.end(), "spawn_agent"), theirs.end()) << json::dump(child_body["tools"]);
}

TEST(CollaborationTurns, AChildLoosenedByTheUserStillAsksAsItsParentDoes) {
  Harness t;
  t.runtime().set_desktop(true);
  std::string sid = start_under(t, "always");
  spawn_and_wait(t, "runner", "get ready", {{"timeout_ms", 20000}});
  t.models.push(parent(chat_answer("ready")));
  t.models.push(child("/root/runner", chat_answer("standing by")));
  ASSERT_TRUE(t.turn_start(sid, "r1", "prepare").contains("result"));
  ASSERT_TRUE(wait_until([&] { return t.count("turn/completed") >= 2 && t.idle(sid); }));
  auto runner = t.runtime().turns().agents().target(sid, "runner");
  ASSERT_TRUE(runner);
  // The first round of work must be over for the child too, so that the follow-up starts a new
  // turn with the changed policy already in place.
  ASSERT_TRUE(wait_until([&] { return t.idle(runner->session); }));

  // The user lets the child run without asking; its parent still asks for everything.
  ASSERT_NO_FATAL_FAILURE(let_run_without_asking(t, runner->session));

  t.models.push(parent(tool_call("p3", "followup_task", {{"target", "runner"}, {"message", "run it"}})));
  t.models.push(parent(tool_call("p4", "wait_agent", {{"timeout_ms", 60000}})));
  // Under the child's own "bypass" this command would run without a question. An approval request
  // therefore shows that the parent's "always" still applies.
  t.models.push(child("/root/runner", tool_call("c1", "run_command", {{"command", "echo ran"}})));
  ASSERT_TRUE(t.turn_start(sid, "r2", "go").contains("result"));
  ASSERT_TRUE(t.wait_for("approval/request", 1));
  // The wait above would also accept a request raised for the parent, so the session id is checked
  // separately.
  expect_asked_for(t, runner->session);
  // Nobody answers the approval, so the child would stay blocked and the parent would go on
  // waiting for it. Interrupting ends both before the harness is torn down.
  t.runtime().turns().interrupt_all();
  EXPECT_TRUE(wait_until([&] { return t.idle(sid) && t.idle(runner->session); }));
}

}  // namespace

namespace {

TEST(CollaborationTurns, AFollowupQueuedWhileTheChildRunsKeepsItsSendersPolicy) {
  Harness t;
  t.runtime().set_desktop(true);
  std::string sid = start_under(t, "always");
  t.models.push(parent(
      tool_call("p1", "spawn_agent", {{"task_name", "runner"}, {"message", "get ready"}, {"fork_turns", "none"}})));
  t.models.push(parent(tool_call("p2", "followup_task", {{"target", "runner"}, {"message", "run it"}})));
  t.models.push(parent(tool_call("p3", "wait_agent", {{"timeout_ms", 60000}})));
  auto first = child("/root/runner", chat_answer("standing by"));
  // Holds the child's first turn open long enough for two things to happen inside it: the parent
  // queues its follow-up and the user's policy change arrives. With a quick answer the follow-up
  // could find an idle child, and nothing would be queued.
  first.head_delay = std::chrono::milliseconds(1500);
  t.models.push(first);
  t.models.push(child("/root/runner", tool_call("c1", "run_command", {{"command", "echo ran"}})));
  ASSERT_TRUE(t.turn_start(sid, "r1", "prepare").contains("result"));
  // turn_start returns before the parent's model has asked for the spawn, so the name is polled
  // until it resolves and only then read.
  ASSERT_TRUE(wait_until([&] { return t.runtime().turns().agents().target(sid, "runner").has_value(); }));
  auto runner = t.runtime().turns().agents().target(sid, "runner");

  // While the child's first turn runs, the user lets it run without asking.
  ASSERT_NO_FATAL_FAILURE(let_run_without_asking(t, runner->session));

  // The queued follow-up becomes the child's next turn, which still asks as its parent does.
  ASSERT_TRUE(t.wait_for("approval/request", 1)) << json::dump(t.events());
  expect_asked_for(t, runner->session);
  t.runtime().turns().interrupt_all();
  EXPECT_TRUE(wait_until([&] { return t.idle(sid) && t.idle(runner->session); }));
}

}  // namespace

namespace {

// The tool result a request body carries for `call`.
std::string result_of(const Json& body, const std::string& call) {
  // Matching by call id lets one body hold results of several tools. An empty string means the
  // request carries no result for that call, which the caller takes as "look at the next request".
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call)
      return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  return std::string();
}

TEST(CollaborationTurns, AChildThatInheritsTheConversationReadsItsParentsAttachments) {
  namespace atexts = tovira_app_server::attachments::texts;
  Harness t;
  // The attachment root is put in place before the session starts and the file is staged, so both
  // the staging and the later reads use it.
  t.runtime() =
      std::move(t.runtime()).builder().with_attachment_root(t.h.temp().path() / "config" / "attachments" / "documents");
  t.runtime().set_desktop(true);
  std::string sid = t.start_session();
  auto staged = t.runtime().desktop_services().stage_attachment(sid, "plan.txt", "the secret plan is tea");
  ASSERT_TRUE(staged) << staged.error();
  const std::string id = (*staged)["id"];

  // Two children: one takes the whole conversation, one none of it; each reads the file.
  t.models.push(
      parent(tool_call("p1", "spawn_agent", {{"task_name", "heir"}, {"message", "read it"}, {"fork_turns", "all"}})));
  t.models.push(parent(tool_call("p2", "wait_agent", {{"timeout_ms", 20000}})));
  t.models.push(parent(
      tool_call("p3", "spawn_agent", {{"task_name", "stranger"}, {"message", "read it"}, {"fork_turns", "none"}})));
  t.models.push(parent(tool_call("p4", "wait_agent", {{"timeout_ms", 20000}})));
  t.models.push(parent(chat_answer("done")));
  // Both children send identical arguments, so a different outcome can come only from what each
  // session may read and not from the request.
  const Json read = {{"attachmentId", id}, {"mode", "read"}};
  t.models.push(child("/root/heir", tool_call("h1", "read_attachment", read)));
  t.models.push(child("/root/heir", chat_answer("heir read")));
  t.models.push(child("/root/stranger", tool_call("s1", "read_attachment", read)));
  t.models.push(child("/root/stranger", chat_answer("stranger read")));

  // Staging returns an id and a claim token. The turn hands both back, which ties the file to the
  // parent's session before any child is spawned.
  Json params = {{"sessionId", sid},
                 {"requestId", "r1"},
                 {"text", "look at [attachment:" + id + "] plan.txt"},
                 {"attachmentClaims", Json::array({{{"id", id}, {"claimToken", (*staged)["claimToken"]}}})}};
  Json started = t.send(Json({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "turn/start"}, {"params", params}}).dump());
  ASSERT_TRUE(started.contains("result")) << started.dump();
  // Five replies for the parent and two for each child make nine; the three turns are the
  // parent's, the heir's and the stranger's.
  ASSERT_TRUE(wait_until([&] { return t.models.remaining() == 0 && t.count("turn/completed") >= 3; }));
  ASSERT_TRUE(wait_until([&] { return t.idle(sid); }));
  EXPECT_TRUE(t.models.problems().empty()) << t.models.problems()[0];

  std::string heir, stranger;
  for (const auto& call : t.models.calls()) {
    Json body = call.json();
    // A request without the result yields an empty string and must not wipe out one found earlier,
    // hence the check before assigning.
    if (auto r = result_of(body, "h1"); !r.empty()) heir = r;
    if (auto r = result_of(body, "s1"); !r.empty()) stranger = r;
  }
  EXPECT_NE(heir.find("the secret plan is tea"), std::string::npos) << heir;
  EXPECT_NE(stranger.find(atexts::kNotOwned), std::string::npos) << stranger;
  // The refusal alone would not be enough: an answer that held both the refusal and the file's
  // text would pass the check before this one.
  EXPECT_EQ(stranger.find("the secret plan is tea"), std::string::npos) << stranger;

  // The heir's session owns the file from now on; the stranger's does not.
  auto heir_session = t.runtime().turns().agents().target(sid, "heir");
  auto stranger_session = t.runtime().turns().agents().target(sid, "stranger");
  ASSERT_TRUE(heir_session && stranger_session);
  // The stores are asked directly, so ownership is checked apart from what the tools answered: one
  // attachment for the heir, none for the stranger.
  EXPECT_EQ((*t.runtime().stores().attachments()->list(heir_session->session, 0, 100))["total"], 1);
  EXPECT_EQ((*t.runtime().stores().attachments()->list(stranger_session->session, 0, 100))["total"], 0);
}

}  // namespace
