// Params that are missing, of the wrong kind, or empty where an address or an id is required
// are invalid params (-32602) on every request that reads them itself: the engine test, the
// WeChat sign-in, the discovery of an unsaved provider's models, the MCP sign-in, the ChatGPT
// sign-in and the stored history; an empty value is refused with the same code and text as a
// missing one. What a well-formed request meets further on (no such engine, an unsaved
// server, a session id that names no session, the empty one included) stays the service's own
// failure (-32603).
#include <gtest/gtest.h>

#include "agent_server/channels/texts.hpp"
#include "agent_server/channels/wechat/texts.hpp"
#include "agent_server/common/texts.hpp"
#include "agent_server/mcp/oauth_requests.hpp"
#include "agent_server/mcp/oauth_texts.hpp"
#include "agent_server/providers/texts.hpp"
#include "agent_server/search/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/support/request.hpp"
#include "tests/support/server_harness.hpp"

namespace {

namespace json = tovira::platform::json;
namespace rt = tovira_app_server::runtime;
using json::Json;

constexpr int kInvalidParams = -32602;
constexpr int kInternal = -32603;

struct Case {
  const char* method;
  const char* params;
  int code;
  std::string message;
};

TEST(BadParams, AreInvalidParamsOnEveryRequestThatReadsThemItself) {
  namespace search = tovira_app_server::search::texts;
  namespace wechat = tovira_app_server::channels::wechat::texts;
  namespace oauth = tovira_app_server::mcp::oauth;
  namespace providers = tovira_app_server::providers::texts;
  const std::string no_plugin(wechat::kNoPlugin), expired(wechat::kLoginExpired);
  const Case cases[] = {
      {"search/test", R"({})", kInvalidParams, search::kBadProbe},
      {"search/test", R"(null)", kInvalidParams, search::kBadProbe},
      {"search/test", R"({"id":1})", kInvalidParams, search::kBadProbe},
      {"search/test", R"({"id":"1","query":"q"})", kInvalidParams, search::kBadProbe},
      {"search/test", R"({"id":1.5,"query":"q"})", kInvalidParams, search::kBadProbe},
      {"search/test", R"({"id":1,"query":7})", kInvalidParams, search::kBadProbe},
      {"search/test", R"([1])", kInvalidParams, search::kBadProbe},
      {"search/test", R"({"id":0,"query":"q"})", kInvalidParams, search::kBadId},
      {"search/test", R"([-3,"q"])", kInvalidParams, search::kBadId},
      {"wechat/loginStart", R"({})", kInvalidParams, no_plugin},
      {"wechat/loginStart", R"({"uuid":""})", kInvalidParams, no_plugin},
      {"wechat/loginStart", R"({"uuid":5})", kInvalidParams, no_plugin},
      {"wechat/loginStart", R"({"uuid":"p","connectionId":5})", kInvalidParams,
       tovira_app_server::channels::texts::kMissingParam},
      {"wechat/loginPoll", R"({})", kInvalidParams, no_plugin},
      {"wechat/loginPoll", R"({"uuid":"p"})", kInvalidParams, expired},
      {"wechat/loginPoll", R"({"uuid":"p","token":7})", kInvalidParams, expired},
      {"provider/discover", R"({})", kInvalidParams, providers::kBadEndpoint},
      {"provider/discover", R"({"baseUrl":5})", kInvalidParams, providers::kBadEndpoint},
      {"provider/discover", R"({"baseUrl":""})", kInvalidParams, providers::kBadEndpoint},
      {"provider/discover", R"({"baseUrl":"  ","apiKey":"k"})", kInvalidParams, providers::kBadEndpoint},
      {"provider/discover", R"({"baseUrl":"https://a.example/v1","type":5})", kInvalidParams, providers::kBadChanges},
      {"provider/discover", R"({"baseUrl":"https://a.example/v1","apiKey":[]})", kInvalidParams,
       providers::kBadChanges},
      {"provider/discover", R"({"baseUrl":"https://a.example/v1","apiProtocol":1})", kInvalidParams,
       providers::kBadChanges},
      {"mcp/oauth/status", R"({})", kInvalidParams, oauth::kNoUrl},
      {"mcp/oauth/status", R"({"url":5})", kInvalidParams, oauth::kNoUrl},
      {"mcp/oauth/status", R"({"url":""})", kInvalidParams, oauth::kNoUrl},
      {"mcp/oauth/logout", R"({"url":""})", kInvalidParams, oauth::kNoUrl},
      {"mcp/oauth/login", R"({"url":""})", kInvalidParams, oauth::kNoUrl},
      {"mcp/oauth/logout", R"({})", kInvalidParams, oauth::kNoUrl},
      {"mcp/oauth/logout", R"({"url":[]})", kInvalidParams, oauth::kNoUrl},
      {"mcp/oauth/login", R"({})", kInvalidParams, oauth::kNoUrl},
      {"mcp/oauth/login", R"({"url":"https://mcp.example/mcp","redirectPort":"80"})", kInvalidParams,
       oauth::texts::kBadLogin},
      {"mcp/oauth/login", R"({"url":"https://mcp.example/mcp","clientId":5})", kInvalidParams, oauth::texts::kBadLogin},
      {"provider/chatgpt/connect", R"({})", kInvalidParams, providers::kBadModelId},
      {"provider/chatgpt/connect", R"({"model":""})", kInvalidParams, providers::kBadModelId},
      {"provider/chatgpt/connect", R"({"model":"   "})", kInvalidParams, providers::kBadModelId},
      {"provider/chatgpt/connect", R"({"model":5})", kInvalidParams, providers::kBadModelId},
      {"provider/chatgpt/connect", R"({"providerId":0,"model":"has space"})", kInvalidParams, providers::kBadModelId},
      {"session/history", R"({})", kInvalidParams, tovira_app_server::common::texts::kInvalidParams},
      {"session/history", R"({"sessionId":5})", kInvalidParams, tovira_app_server::common::texts::kInvalidParams},
      // Well-formed requests keep the service's own failures.
      {"search/test", R"({"id":9,"query":"q"})", kInternal, ""},
      {"wechat/loginStart", R"({"uuid":"not-wechat"})", kInternal, no_plugin},
      {"wechat/loginPoll", R"({"uuid":"p","token":"nope"})", kInternal, expired},
      {"mcp/oauth/login", R"({"url":"https://mcp.example/mcp"})", kInternal, oauth::kNotSaved},
      {"mcp/oauth/status", R"({"url":"http://mcp.example/mcp"})", kInternal, oauth::texts::kNeedsHttps},
      {"provider/discover", R"({"baseUrl":"http://a.example/v1","apiKey":"k"})", kInternal, providers::kNeedsHttps},
      {"session/history", R"({"sessionId":""})", kInternal, tovira_app_server::common::texts::kNoSuchSession},
      {"session/history", R"({"sessionId":"s_missing"})", kInternal, tovira_app_server::common::texts::kNoSuchSession},
  };

  tovira::testing::ServerHarness h;
  tovira::platform::async::Runtime executor{2, 2};
  auto attached = rt::Runtime(h.runtime())
                      .builder()
                      .with_executor(executor)
                      .with_mcp_config(h.temp().path() / "mcp-servers.json")
                      .with_desktop_channels();
  ASSERT_FALSE(attached.failure) << *attached.failure;
  const rt::Runtime runtime = std::move(attached.runtime);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    Json envelope = tovira::testing::request(runtime, c.method, *json::parse(c.params), &executor);
    ASSERT_TRUE(envelope.contains("error")) << envelope.dump();
    EXPECT_EQ(envelope["error"]["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(envelope["error"]["message"], c.message);
    }
  }
}

}  // namespace
