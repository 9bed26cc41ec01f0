// The Feishu transport's open-platform calls against a loopback server: the checks of one
// call (status, size, body, `code`) with their texts, and the tenant token's cache (reuse
// until a minute before expiry, one refresh for two callers, refusal of bad tokens).
#include <gtest/gtest.h>

#include "agent_server/channels/feishu/feishu.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/http.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/scripted_agent.hpp"

namespace {

namespace feishu = tovira_app_server::channels::feishu;
namespace async = tovira::platform::async;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;

// Members are built in declaration order and destroyed in reverse, so the executor exists before
// the agent that takes it and outlives the transport.
struct Api {
  LoopbackHttpServer server;
  async::Runtime executor{1, 1};
  feishu::Transport transport{tovira_app_server::channels::Store(std::filesystem::path("/nonexistent/app.db")),
                              std::make_shared<tovira::testing::ScriptedAgent>(executor)};
  feishu::Bot bot{"p", "c", "n", "cli_app", "s3cret"};
  Api() {
    transport.client = *tovira::platform::http::shared_client();
    // Set after construction, before the first call, so token requests go to the loopback server.
    // `token_calls` compares the whole path, so a doubled or missing slash would leave its count
    // at zero.
    transport.services.api_base = server.base_url() + "/";
  }
  tovira::platform::Result<feishu::Json> call(const std::string& path) {
    tovira::platform::http::Request r;
    r.url = server.url(path);
    // Blocks the test thread until the coroutine has finished, so tests read the result as a plain
    // value.
    return executor.block_on(transport.request(std::move(r)));
  }
  tovira::platform::Result<std::string> token() { return executor.block_on(transport.access_token(bot)); }
  // Counts over the server's whole record, so the expected numbers in a test add up from one phase
  // to the next. Each comparison adds 0 or 1.
  std::size_t token_calls() {
    std::size_t n = 0;
    for (auto& r : server.requests()) n += r.path == "/open-apis/auth/v3/tenant_access_token/internal";
    return n;
  }
};

TEST(FeishuRequests, OneCallCountsOnlyWithStatus200AndCode0) {
  Api a;
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // empty: the call succeeds
  };
  // The body `{"code":0}` is 10 bytes, so this padding brings it to exactly 1048576. Trailing
  // spaces keep the JSON valid, which leaves size as the only reason the next case can fail.
  std::string cap(1048576 - 10, ' ');
  std::vector<Case> cases = {
      {"ok", Reply::json(200, R"({"code":0,"data":1})"), ""},
      {"exactly the cap", Reply::json(200, R"({"code":0})" + cap), ""},
      {"a byte over the cap", Reply::json(200, R"({"code":0})" + cap + " "), "飞书消息服务响应过大"},
      {"201", Reply::json(201, R"({"code":0})"), "飞书消息服务返回 HTTP 201"},
      {"refused", Reply::json(200, R"({"code":10003,"msg":"bad"})"), "飞书拒绝了请求（10003）"},
      {"code as text", Reply::json(200, R"({"code":"0"})"), "飞书消息服务响应格式无效"},
      {"code as fraction", Reply::json(200, R"({"code":0.5})"), "飞书消息服务响应格式无效"},
      {"no JSON", Reply::text(200, "<html>"), "飞书消息服务响应格式无效"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string path = "/c" + std::to_string(i);
    // Each case has its own path and the handler owns a copy of its reply, so an earlier route
    // can't answer for a later case.
    a.server.route("GET", path, [reply = cases[i].reply](const RecordedRequest&) { return reply; });
    auto got = a.call(path);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(got) << cases[i].name << ": " << got.error();
    } else {
      // A fatal check, because `error()` on the next line needs a failed result.
      ASSERT_FALSE(got) << cases[i].name;
      EXPECT_EQ(got.error(), cases[i].error) << cases[i].name;
    }
  }
  // Comes last: `/c0` succeeded above and its route still answers the same, so the new error can
  // only come from the cancellation.
  a.transport.cancel.cancel();
  auto stopped = a.call("/c0");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "飞书连接已停止");
}

TEST(FeishuRequests, TheTenantTokenIsCachedUntilAMinuteBeforeItExpires) {
  Api a;
  std::atomic<int> expire{7200};
  std::string token = "t-1";
  // The handler reads `token` and `expire` by reference, so assigning them changes the next reply
  // without a new route. The token is pasted in unescaped.
  a.server.route("POST", "/open-apis/auth/v3/tenant_access_token/internal", [&](const RecordedRequest&) {
    return Reply::json(
        200, R"({"code":0,"tenant_access_token":")" + token + R"(","expire":)" + std::to_string(expire.load()) + "}");
  });
  ASSERT_EQ(a.token(), "t-1");
  EXPECT_EQ(a.token(), "t-1");
  EXPECT_EQ(a.token_calls(), 1u);
  EXPECT_EQ(a.server.requests()[0].body, R"({"app_id":"cli_app","app_secret":"s3cret"})");

  // Two callers at once with an empty cache share one refresh.
  a.executor.block_on(a.transport.forget_token());
  // The closure is a temporary that lives until the end of this statement. `block_on` returns only
  // when the coroutine is done, so the captured references stay valid throughout.
  int both = a.executor.block_on([&]() -> async::Task<int> {
    async::JoinSet<tovira::platform::Result<std::string>> set(a.executor);
    set.spawn(a.transport.access_token(a.bot));
    set.spawn(a.transport.access_token(a.bot));
    int ok = 0;
    // An empty `r` means the set is drained. `*r` is one caller's result and `**r` its token.
    while (auto r = co_await set.join_next())
      if (*r && **r == "t-1") ++ok;
    co_return ok;
  }());
  EXPECT_EQ(both, 2);
  EXPECT_EQ(a.token_calls(), 2u);

  // Valid for less than a minute: used once and fetched again.
  expire = 30;
  // Without this the token cached for 7200 seconds would still be served and the 30-second one
  // never requested.
  a.executor.block_on(a.transport.forget_token());
  EXPECT_TRUE(a.token());
  EXPECT_TRUE(a.token());
  // Two fetches from before plus one for each of the two calls.
  EXPECT_EQ(a.token_calls(), 4u);

  struct Bad {
    std::string token;
    int expire;
    std::string error;
  };
  // 86401 is one second over a day, and 8193 one character over the length accepted at the end.
  // `a\\nb` reaches the server's JSON as the escape `\n`, so the parsed token contains a line
  // break.
  for (const auto& b : std::vector<Bad>{{"t", 0, "飞书租户令牌有效期无效"},
                                        {"t", 86401, "飞书租户令牌有效期无效"},
                                        {"", 7200, "飞书没有返回有效的租户令牌"},
                                        {std::string(8193, 'a'), 7200, "飞书没有返回有效的租户令牌"},
                                        {"a\\nb", 7200, "飞书没有返回有效的租户令牌"}}) {
    token = b.token;
    expire = b.expire;
    // No `forget_token` is needed here: the 30-second token left in the cache is already too close
    // to expiry to be reused.
    auto got = a.token();
    ASSERT_FALSE(got) << b.token.size();
    EXPECT_EQ(got.error(), b.error);
  }
  // The longest accepted token, fetched right after five refusals, shows that a refused one
  // neither stays cached nor blocks the next fetch.
  token = std::string(8192, 'a');
  expire = 7200;
  EXPECT_EQ(a.token()->size(), 8192u);
}

}  // namespace
