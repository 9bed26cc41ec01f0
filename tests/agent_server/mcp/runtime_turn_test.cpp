// Turns of a session with an MCP server through the real runtime, counted at the scripted
// model server: exactly one model request per round (nothing sent ahead to be thrown away,
// and once the session's connection is pooled the first request leaves ahead with the
// server's tools), the server file read only when it changed, and "session/toolsUpdated"
// sent only when the tools or their status changed.
#include <gtest/gtest.h>

#include <thread>

#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/texts.hpp"
#include "tests/agent_server/mcp/support.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

namespace json = tovira::platform::json;
namespace mcp = tovira_app_server::mcp;
using mcp_test::Json;
using tovira::testing::ScriptedReply;

class McpRuntimeTurns : public ::testing::Test {
 protected:
  void TearDown() override { t.runtime().turns().interrupt_all(); }

  std::string start_session() {
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", "on-write"}};
    Json r = t.send(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/start"}, {"params", params}}));
    return r["result"]["sessionId"];
  }
  // A turn of two rounds: a call of the read-only lookup tool, then the answer.
  void turn_with_one_call(const std::string& session) {
    ++turns_;
    std::string lookup = mcp::function_name("sdk", "Scripted", "lookup", mcp::Redactor());
    t.models.push(
        ScriptedReply::sse(tovira::testing::tool_stream("c" + std::to_string(turns_), lookup, R"({"word":"pear"})")));
    t.models.push(ScriptedReply::sse(runtime_test::chat_answer("done")));
    ASSERT_TRUE(t.turn_start(session, "r" + std::to_string(turns_), "look it up").contains("result"));
    ASSERT_TRUE(t.wait_for("turn/completed", turns_, 60));
    Json closing = t.last("turn/completed");
    EXPECT_EQ(closing["params"].value("error", Json()), Json()) << closing.dump();
  }
  // The server file, written and then left alone long enough to count as settled.
  void write_rows(const Json& rows) {
    ASSERT_TRUE(t.runtime().stores().mcp_config()->write(rows));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  static bool offers(const tovira::testing::ModelCall& call, const std::string& name) {
    Json body = call.json();
    return body["tools"].dump().find(name) != std::string::npos;
  }

  runtime_test::Harness t;
  std::size_t turns_ = 0;
};

TEST_F(McpRuntimeTurns, OneModelRequestPerRoundAndNoticesOnlyOfChanges) {
  auto config = t.runtime().stores().mcp_config();
  write_rows(Json::array({mcp_test::sdk_row("sdk", "Scripted", "tok-rt-0123456789", t.h.temp().path() / "sdk.log")}));
  std::string lookup = mcp::function_name("sdk", "Scripted", "lookup", mcp::Redactor());
  std::string session = start_session();

  // The first turn connects: nothing may leave before the mount.
  std::size_t reads = config->file_reads();
  turn_with_one_call(session);
  auto calls = t.models.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(offers(calls[0], lookup));
  EXPECT_EQ(t.count("session/toolsUpdated"), 1u);
  EXPECT_EQ(config->file_reads(), reads + 1);

  // The next turns find the connection pooled: their first request leaves ahead, with the
  // server's tools, and is the one the round uses. Nothing changed: no notice, no read.
  for (int i = 0; i < 3; ++i) {
    turn_with_one_call(session);
    calls = t.models.calls();
    ASSERT_EQ(calls.size(), 4u + 2 * i);
    EXPECT_TRUE(offers(calls[calls.size() - 2], lookup));
  }
  EXPECT_EQ(t.count("session/toolsUpdated"), 1u);
  EXPECT_EQ(config->file_reads(), reads + 1);

  // A change of the file is read once and, since it changes what the page sees (a broken
  // row's failure), told once.
  write_rows(Json::array({mcp_test::sdk_row("sdk", "Scripted", "tok-rt-0123456789", t.h.temp().path() / "sdk.log"),
                          Json{{"id", "broken"}, {"label", "Broken"}, {"transport", "stdio"}, {"enabled", true}}}));
  std::size_t before = t.models.calls().size();
  turn_with_one_call(session);
  EXPECT_EQ(t.models.calls().size(), before + 2);
  EXPECT_EQ(t.count("session/toolsUpdated"), 2u);
  Json status = t.last("session/toolsUpdated")["params"]["mcpStatus"];
  EXPECT_EQ(status, Json::object({{"Broken", mcp::texts::kCommandEmpty}, {"Scripted", ""}})) << status.dump();
  EXPECT_EQ(config->file_reads(), reads + 2);
  // Each result reached the model.
  Json last = t.models.calls().back().json();
  EXPECT_NE(last["messages"].dump().find("found pear"), std::string::npos);
}

}  // namespace
