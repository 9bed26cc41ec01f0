// The built-in e-mail plugin's page requests reach the runtime's table: the account is
// saved with its password sealed, read back only as set, and tested by uuid.
#include <gtest/gtest.h>

#include "agent_server/mail/desktop.hpp"
#include "agent_server/mail/texts.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

namespace rt = tovira_app_server::runtime;
namespace mtexts = tovira_app_server::mail::texts;
using runtime_test::Harness;
using runtime_test::Json;
using tovira_app_server::mail::desktop::kPluginUuid;

TEST(MailPluginRequests, SaveConfigAndTestThroughTheRuntime) {
  Harness h;
  rt::Runtime runtime = h.runtime();
  // Sends a request through decode and dispatch, as a complete JSON-RPC frame, and returns its
  // immediate response. It dereferences that response, so it suits only methods that answer at
  // once.
  auto frame = [&](const std::string& method, const Json& params) {
    return *runtime.requests()
                .dispatch(tovira_app_server::rpc::decode(
                    Json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump()))
                .response;
  };
  Json listed = frame("plugin/list", Json::object());
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_EQ(listed["result"]["plugins"][0]["uuid"], kPluginUuid);

  Json saved = frame("plugin/saveEmail",
                     {{"uuid", kPluginUuid}, {"changes", {{"address", "bob@example.org"}, {"password", "hunter2"}}}});
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  Json config = frame("plugin/config", {{"uuid", kPluginUuid}});
  ASSERT_TRUE(config.contains("result")) << config.dump();
  // The second field reports just that a value is set. The search below covers the entire
  // response, so the password may not turn up in another field either.
  EXPECT_EQ(config["result"]["fields"][1]["isSet"], true);
  EXPECT_EQ(config.dump().find("hunter2"), std::string::npos);

  Json foreign = frame("plugin/emailTest", {{"uuid", "someone-else"}});
  ASSERT_TRUE(foreign.contains("error")) << foreign.dump();
  // -32602 is JSON-RPC's code for invalid params. An unknown uuid uses it too, so the message is
  // what tells the cases apart.
  EXPECT_EQ(foreign["error"]["code"], -32602);
  EXPECT_EQ(foreign["error"]["message"], mtexts::kPluginNotFound);
  // A uuid of the wrong type gets the parameter message, not the one for an unknown plugin.
  Json bad = frame("plugin/emailTest", {{"uuid", 3}});
  EXPECT_EQ(bad["error"]["message"], mtexts::kInvalidParams);
}

}  // namespace
