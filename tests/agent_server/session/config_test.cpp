/*
 * Table-driven checks of how a stored JSON record becomes a session configuration. A row pairs a
 * record with the five values expected from it, and the parameterised test parses the text,
 * converts it and compares them one by one. A separate test covers a record that is not an object,
 * where the conversion returns an error instead of defaults.
 */
#include "agent_server/session/config.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace {

namespace session = tovira_app_server::session;
namespace approval = tovira_app_server::approval;
namespace json = tovira::platform::json;

struct ConfigCase {
  const char* name;
  const char* stored;
  // Empty for a policy text that is not recognised. A missing, empty or non-text policy is a
  // different case and reads as OnWrite.
  std::optional<approval::Policy> policy;
  bool code_mode;
  bool app_config;
  bool disable_sandbox;
  bool sandbox_network;
};

class StoredConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(StoredConfig, ReadsWithDefaults) {
  const auto& c = GetParam();
  auto config = session::SessionConfig::from_json(json::parse(c.stored).value());
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->approval_policy, c.policy);
  EXPECT_EQ(config->code_mode, c.code_mode);
  EXPECT_EQ(config->enable_app_config, c.app_config);
  EXPECT_EQ(config->disable_sandbox, c.disable_sandbox);
  EXPECT_EQ(config->sandbox_network, c.sandbox_network);
}

constexpr auto kOnWrite = approval::Policy::OnWrite;

// The "switches" row sets each switch to the opposite of its default, so a key that was not read
// would show. A value of the wrong type, such as "yes", 0 or null, counts as absent and leaves the
// default.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredConfig,
    ::testing::Values(
        ConfigCase{"empty", "{}", kOnWrite, false, true, false, true},
        ConfigCase{"empty_policy", R"({"approvalPolicy":""})", kOnWrite, false, true, false, true},
        ConfigCase{"policy_not_text", R"({"approvalPolicy":3})", kOnWrite, false, true, false, true},
        ConfigCase{"unknown_policy", R"({"approvalPolicy":"sometimes"})", std::nullopt, false, true, false, true},
        ConfigCase{"never", R"({"approvalPolicy":"never"})", approval::Policy::Never, false, true, false, true},
        ConfigCase{"switches",
                   R"({"codeMode":true,"enableAppConfig":false,"disableSandbox":true,"sandboxNetwork":false})",
                   kOnWrite, true, false, true, false},
        ConfigCase{"switches_not_boolean",
                   R"({"codeMode":"yes","enableAppConfig":0,"disableSandbox":null,"sandboxNetwork":"no"})", kOnWrite,
                   false, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoredConfig, RefusesARecordThatIsNoMap) {
  auto config = session::SessionConfig::from_json(json::parse("[]").value());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "invalid type: sequence, expected a map");
}

}  // namespace
