// A turn calls a tool of an HTTP MCP server that demands OAuth (tests/support/oauth: the
// oidc-provider authorization server in front of an MCP server on the SDK): before sign-in
// the turn names the server in its MCP status; after the page's sign-in, with curl as the
// browser, the call carries the bearer and its result comes back with the token masked;
// once the short-lived token has expired, the next turn refreshes it and the call works on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/oauth_manager.hpp"
#include "agent_server/mcp/oauth_texts.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "tests/agent_server/mcp/oauth_support.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/request.hpp"

namespace {

namespace mcp = tovira_app_server::mcp;
namespace json = tovira::platform::json;
using runtime_test::chat_answer;
using runtime_test::Json;
using tovira::testing::ScriptedReply;

class OAuthTurn : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(tovira_app_server::credentials::kMasterKeyVariable); }

  Json oauth_request(const std::string& method) {
    Json frame = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", {{"url", server.resource()}}}};
    return tovira::testing::answer_frame(t.runtime(), json::dump(frame), &t.executor_);
  }
  // A turn whose model calls `tool` once (when `calls`) and then answers.
  void turn(const std::string& session, bool calls) {
    std::string request = "r" + std::to_string(++turns);
    first_call = t.models.calls().size();
    if (calls) {
      // A request sent ahead of the mount lacks the server's tools: it is answered and
      // dropped. The call goes to the request that defines them, the answer to the one that
      // carries its result.
      std::string defined = R"("name":")" + tool + R"(","description")";
      std::string id = "c" + std::to_string(turns);
      ScriptedReply ahead = ScriptedReply::sse(chat_answer("ahead"));
      ScriptedReply call = ScriptedReply::sse(tovira::testing::tool_stream(id, tool, "{}"));
      ScriptedReply answer = ScriptedReply::sse(chat_answer("done"));
      ahead.unless = call.when = defined;
      call.unless = answer.when = R"("tool_call_id":")" + id + "\"";
      t.models.push({ahead, call, answer});
    } else {
      t.models.push(ScriptedReply::sse(chat_answer("done")));
    }
    ASSERT_TRUE(t.turn_start(session, request, "who am I").contains("result"));
    ASSERT_TRUE(t.wait_for("turn/completed", turns, 60));
  }
  // The text of this turn's tool result as the model got it.
  std::string last_result() {
    auto calls = t.models.calls();
    if (calls.empty()) return "";
    Json body = calls.back().json();
    std::string out;
    for (const Json& m : body["messages"])
      if (m.value("role", "") == "tool") out = m["content"].get<std::string>();
    return out;
  }
  Json last_status() {
    Json status;
    for (const Json& e : t.events())
      if (e.value("method", "") == "session/toolsUpdated") status = e["params"]["mcpStatus"];
    return status;
  }
  std::string token() {
    auto held = t.executor_.block_on(t.runtime().sign_in().mcp_oauth()->bearer(server.resource()));
    return held ? held->token() : "";
  }

  oauth_test::AuthorizationServer server{5};  // tokens live 5 s
  runtime_test::Harness t;
  std::string tool = mcp::function_name("docs", "Docs", "whoami", mcp::Redactor());
  std::size_t turns = 0, first_call = 0;
};

TEST_F(OAuthTurn, ACallCarriesTheBearerAndARefreshedTokenKeepsWorking) {
  ASSERT_TRUE(server.ready());
  Json row = {{"id", "docs"},  {"label", "Docs"}, {"transport", "http"}, {"url", server.resource()},
              {"oauth", true}, {"enabled", true}};
  ASSERT_TRUE(t.runtime().stores().mcp_config()->write(Json::array({row})));
  std::string session = t.start_session();

  // Not signed in: nothing is mounted, and the status says why. The tools are those the
  // request sent ahead of the mount carries, so it stands: one model request, no other.
  turn(session, false);
  EXPECT_EQ(t.models.calls().size(), 1u);
  EXPECT_TRUE(t.models.problems().empty()) << t.models.problems().front();
  Json status = last_status();
  ASSERT_TRUE(status.contains("Docs")) << status.dump();
  EXPECT_NE(status["Docs"], "") << status.dump();
  EXPECT_EQ(server.stat("toolCalls"), 0);

  Json started = oauth_request("mcp/oauth/login");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  auto page =
      oauth_test::follow(started["result"]["authorizationUrl"].get<std::string>(), t.h.temp().path() / "cookies");
  EXPECT_EQ(page.body, mcp::oauth::texts::kPageDone);
  std::string state;
  for (int i = 0;
       i < 250 && (state = oauth_request("mcp/oauth/status")["result"]["state"]) == mcp::oauth::texts::kAuthorizing;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(state, mcp::oauth::texts::kConnected);
  std::string first = token();
  ASSERT_FALSE(first.empty());

  turn(session, true);
  EXPECT_EQ(last_status(), Json::object({{"Docs", ""}}));
  EXPECT_EQ(last_result(), "account=tester token=[REDACTED]");
  EXPECT_EQ(server.stat("toolCalls"), 1);
  int refreshes = server.stat("refreshes");

  // The token expires; the pooled connection with it is closed, and the next turn's
  // connection takes a refreshed one.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  turn(session, true);
  EXPECT_EQ(last_result(), "account=tester token=[REDACTED]");
  EXPECT_EQ(server.stat("toolCalls"), 2);
  EXPECT_EQ(server.stat("refreshes"), refreshes + 1);
  std::string second = token();
  EXPECT_NE(second, first);
  for (const Json& e : t.events()) {
    std::string text = e.dump();
    EXPECT_EQ(text.find(first), std::string::npos);
    EXPECT_EQ(text.find(second), std::string::npos);
  }
  t.runtime().turns().interrupt_all();
}

}  // namespace
