// The blocking part of an account token runs on the asynchronous runtime's blocking pool,
// and nowhere else: a model client without one refuses instead of blocking an io thread.
#include <gtest/gtest.h>

#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace json = tovira::platform::json;

cm::ChatModel account_model(const std::string& database) {
  auto spec = json::parse(
      R"({"serviceProfile":"chatgpt-plan","apiProtocol":"responses","baseUrl":"https://api.openai.com/v1"})");
  std::string reference = R"({"database":")" + database + R"(","providerId":4})";
  return cm::ChatModel::prepare(*spec, {}, reference, false, {}).value();
}

TEST(ModelBlockingPool, AccountTokenNeedsTheRuntimesPool) {
  tovira::testing::TempHome home;
  tovira::platform::async::Runtime runtime;
  auto model = account_model((home / "absent.db").string());
  auto without = runtime.block_on(model.link().access_token());
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), cm::texts::kNoBlockingPool);

  // Given the pool, the token is read there (and fails for its own reason: no such account).
  model.link().set_blocking_pool(&runtime);
  auto with = runtime.block_on(model.link().access_token());
  ASSERT_FALSE(with);
  EXPECT_NE(with.error().message(), cm::texts::kNoBlockingPool);
  runtime.shutdown();
}

}  // namespace
