// The WeChat sign-in methods through the runtime's real method table: answered off the
// server's loop, and a refusal is a -32603 error with the sign-in's own text.
#include <gtest/gtest.h>

#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/wechat/texts.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/support/server_harness.hpp"

namespace {

namespace rt = tovira_app_server::runtime;
namespace texts = tovira_app_server::channels::wechat::texts;
using Json = tovira::platform::json::Json;

TEST(WeChatLoginRequests, RefusalsAreInternalErrorsWithTheSignInText) {
  tovira::testing::ServerHarness h;
  auto attached = std::move(h.runtime()).builder().with_desktop_channels();
  ASSERT_FALSE(attached.failure) << *attached.failure;
  auto& runtime = attached.runtime;
  tovira::platform::async::Runtime executor{1, 1};
  auto call = [&](const std::string& method, const Json& params) {
    auto d = runtime.requests().dispatch(tovira_app_server::rpc::decode(
        Json({{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}}).dump()));
    EXPECT_TRUE(d.later) << method;
    if (!d.later) return Json();
    return executor.block_on((*d.later)(executor, {}));
  };
  Json refused = call("wechat/loginStart", Json{{"uuid", "not-wechat"}});
  EXPECT_EQ(refused["id"], 7);
  EXPECT_EQ(refused["error"]["code"], -32603);
  EXPECT_EQ(refused["error"]["message"], texts::kNoPlugin);
  Json expired = call("wechat/loginPoll", Json{{"uuid", "x"}, {"token", "nope"}});
  EXPECT_EQ(expired["error"]["code"], -32603);
  EXPECT_EQ(expired["error"]["message"], texts::kLoginExpired);
}

}  // namespace
