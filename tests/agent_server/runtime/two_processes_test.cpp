// Two servers on one home folder at once, as the desktop and a second start run: a list of MCP
// servers read before the other process saved its own is refused instead of dropping that
// server, and a turn refused because the session runs in the other process says so (a run left
// by a process that stopped still says it is left to check).
#include <gtest/gtest.h>

#include "agent_server/mcp/texts.hpp"
#include "agent_server/turn/texts.hpp"
#include "tests/agent_server/runtime/stdio_child.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;
namespace json = tovira::platform::json;

// One request and its answer.
Json ask(Child& child, int id, const std::string& method, const Json& params) {
  Json frame = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  child.send(json::dump(frame) + "\n");
  auto got = child.replies(1);
  return got.empty() ? Json() : got[0];
}

Json row(const std::string& id) {
  return {{"id", id},
          {"label", id},
          {"transport", "http"},
          {"url", "http://127.0.0.1:9/" + id},
          {"enabled", false},
          {"headers", Json::object()}};
}

std::vector<std::string> ids(const Json& answer) {
  std::vector<std::string> out;
  for (const Json& r : answer["result"]["servers"]) out.push_back(r.value("id", ""));
  return out;
}

TEST(TwoProcesses, AServerListReadBeforeTheOtherProcessSavedIsRefusedNotWrittenOver) {
  tovira::testing::TempHome home;
  Child a(home.path()), b(home.path());
  Json read_a = ask(a, 1, "mcp/read", Json::object());
  Json read_b = ask(b, 1, "mcp/read", Json::object());
  ASSERT_TRUE(read_a.contains("result")) << read_a.dump();
  // The second process saves a server of its own over the list it read.
  Json saved_b =
      ask(b, 2, "mcp/write", {{"servers", {row("from-b")}}, {"expectedServers", read_b["result"]["servers"]}});
  ASSERT_EQ(ids(saved_b), std::vector<std::string>{"from-b"}) << saved_b.dump();
  // The first saves over the list it read before that: refused, and the other's server stays.
  Json stale = ask(a, 2, "mcp/write", {{"servers", {row("from-a")}}, {"expectedServers", read_a["result"]["servers"]}});
  EXPECT_EQ(stale["error"]["code"], -32602) << stale.dump();
  EXPECT_EQ(stale["error"]["message"], tovira_app_server::mcp::texts::kListChanged);
  Json again = ask(a, 3, "mcp/read", Json::object());
  EXPECT_EQ(ids(again), std::vector<std::string>{"from-b"});
  // Read again, its own server joins the other's.
  Json both = ask(a, 4, "mcp/write",
                  {{"servers", {row("from-b"), row("from-a")}}, {"expectedServers", again["result"]["servers"]}});
  EXPECT_EQ(ids(both), (std::vector<std::string>{"from-b", "from-a"})) << both.dump();
  // A save without the list it read replaces the list, as it always has.
  Json plain = ask(b, 3, "mcp/write", {{"servers", {row("only")}}});
  EXPECT_EQ(ids(plain), std::vector<std::string>{"only"}) << plain.dump();
}

TEST(TwoProcesses, ATurnRefusedBecauseTheOtherProcessRunsTheSessionSaysSo) {
  Harness t;
  Child a(t.h.temp().path()), b(t.h.temp().path());
  Json model = {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}};
  Json started = ask(a, 1, "session/start", {{"model", model}});
  std::string sid = started["result"].value("sessionId", "");
  ASSERT_FALSE(sid.empty()) << started.dump();
  // The first process's turn waits on its model.
  ScriptedReply slow = ScriptedReply::sse(chat_answer("answered after a while"));
  slow.head_delay = std::chrono::seconds(4);
  t.models.push(slow);
  Json running = ask(a, 2, "turn/start", {{"sessionId", sid}, {"requestId", "r1"}, {"text", "take your time"}});
  ASSERT_TRUE(running.contains("result")) << running.dump();
  ASSERT_TRUE(t.models.wait_for_calls(1, std::chrono::seconds(20)));

  Json refused = ask(b, 1, "turn/start", {{"sessionId", sid}, {"requestId", "r2"}, {"text", "me too"}});
  EXPECT_EQ(refused["error"]["code"], -32602) << refused.dump();
  EXPECT_EQ(refused["error"]["message"], tovira_app_server::turn::texts::kRunningElsewhere);

  // Killed mid-turn, the first process leaves a run to check: that is what the next start hears.
  ::kill(a.pid, SIGKILL);
  a.wait();
  Json left = ask(b, 2, "turn/start", {{"sessionId", sid}, {"requestId", "r3"}, {"text", "and now"}});
  EXPECT_EQ(left["error"]["message"], tovira_app_server::turn::texts::kRunningLeft) << left.dump();
}

}  // namespace
