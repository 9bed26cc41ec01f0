// Sub-agents through real turns: a scripted parent spawns two children, messages one while
// it runs, waits and collects both answers; stopping the parent stops its children; a
// child runs under its parent's policy when that is the stricter one.
#include <gtest/gtest.h>

#include <thread>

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

constexpr const char* kChild = "You are sub-agent ";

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

ScriptedReply parent(std::string body) {
  auto r = ScriptedReply::sse(std::move(body));
  r.unless = kChild;
  return r;
}

ScriptedReply child(const std::string& path, std::string body) {
  auto r = ScriptedReply::sse(std::move(body));
  r.when = std::string(kChild) + path + ".";
  return r;
}

// The tool results the parent's model saw, in order.
std::vector<std::string> tool_results(const Json& body) {
  std::vector<std::string> out;
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool")
      out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
  return out;
}

bool wait_until(const std::function<bool()>& done, int seconds = 20) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(CollaborationTurns, ParentSpawnsTwoMessagesOneWaitsAndCollectsBoth) {
  Harness t;
  t.runtime().set_desktop(true);
  std::string sid = t.start_session();
  t.models.push(
      parent(tool_call("p1", "spawn_agent", {{"task_name", "alpha"}, {"message", "find A"}, {"fork_turns", "none"}})));
  t.models.push(
      parent(tool_call("p2", "spawn_agent", {{"task_name", "beta"}, {"message", "find B"}, {"fork_turns", "none"}})));
  t.models.push(parent(tool_call("p3", "send_message", {{"target", "alpha"}, {"message", "also check C"}})));
  t.models.push(parent(tool_call("p4", "wait_agent", {{"timeout_ms", 20000}})));
  t.models.push(parent(tool_call("p5", "wait_agent", {{"timeout_ms", 20000}})));
  t.models.push(parent(chat_answer("all collected")));
  // alpha is still in its first round when the message arrives, and reads it in its second.
  auto slow = child("/root/alpha", tool_call("a1", "list_agents", Json::object()));
  slow.head_delay = std::chrono::milliseconds(1500);
  t.models.push(slow);
  t.models.push(child("/root/alpha", chat_answer("alpha answer")));
  t.models.push(child("/root/beta", chat_answer("beta answer")));

  ASSERT_TRUE(t.turn_start(sid, "r1", "delegate").contains("result"));
  ASSERT_TRUE(wait_until([&] { return t.models.remaining() == 0 && t.count("turn/completed") >= 3; }));
  ASSERT_TRUE(wait_until([&] { return t.idle(sid); }));
  EXPECT_TRUE(t.models.problems().empty()) << t.models.problems()[0];

  Json last_parent, alpha_second;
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
  ASSERT_EQ(results.size(), 5u) << last_parent.dump();
  EXPECT_NE(results[0].find(R"("task_name":"/root/alpha","nickname":"alpha","sessionId":"s_)"), std::string::npos)
      << results[0];
  EXPECT_EQ(results[2], R"({"target":"/root/alpha","delivered":true})");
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

  auto tree = t.runtime().shared().hub.list(sid, "");
  ASSERT_EQ(tree["agents"].size(), 3u);
  EXPECT_EQ(tree["agents"][1]["agent_status"], "completed");
}

TEST(CollaborationTurns, InterruptingTheParentInterruptsItsChildren) {
  Harness t;
  t.runtime().set_desktop(true);
  std::string sid = t.start_session();
  t.models.push(
      parent(tool_call("p1", "spawn_agent", {{"task_name", "worker"}, {"message", "work"}, {"fork_turns", "none"}})));
  t.models.push(parent(tool_call("p2", "wait_agent", Json::object())));
  auto stall = child("/root/worker", chat_answer("never finished"));
  stall.stall_after = 20;
  t.models.push(stall);

  ASSERT_TRUE(t.turn_start(sid, "r1", "delegate").contains("result"));
  ASSERT_TRUE(t.models.wait_for_calls(3, std::chrono::seconds(20)));
  auto worker = t.runtime().shared().hub.target(sid, "worker");
  ASSERT_TRUE(worker);
  ASSERT_TRUE(wait_until([&] { return t.count("item/started") >= 1; }));
  t.send(R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(wait_until([&] { return t.idle(sid) && t.idle(worker->session); }));
  ASSERT_TRUE(t.wait_for("turn/completed", 2));
  for (const auto& e : t.events())
    if (e["method"] == "turn/completed") {
      EXPECT_EQ(e["params"]["error"], ctexts::kInterrupted) << e.dump();
    }
  // The hub records the child's end right after its session is freed.
  EXPECT_TRUE(wait_until([&] {
    return t.runtime().shared().hub.list(sid, "/root/worker")["agents"][0]["agent_status"] == "interrupted";
  }));
}

}  // namespace

namespace {

TEST(CollaborationTurns, AChildTakesTheStricterOfItsOwnAndItsParentsPolicy) {
  using tovira_app_server::approval::Policy;
  using tovira_app_server::turn::stricter;
  struct Case {
    Policy child, parent, want;
  };
  for (const auto& c : std::vector<Case>{{Policy::Bypass, Policy::Always, Policy::Always},
                                         {Policy::Auto, Policy::OnWrite, Policy::OnWrite},
                                         {Policy::Always, Policy::Auto, Policy::Always},
                                         {Policy::OnWrite, Policy::Never, Policy::Never},
                                         {Policy::Never, Policy::Bypass, Policy::Never},
                                         {Policy::Bypass, Policy::Bypass, Policy::Bypass}})
    EXPECT_EQ(stricter(c.child, c.parent), c.want);
}

}  // namespace
