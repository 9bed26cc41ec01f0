// Provider creates and updates: the ordered checks, what is stored, and the upgrade of
// tables written by older versions.
#include <gtest/gtest.h>

#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"
#include "tests/agent_server/providers/fixtures.hpp"

namespace {

namespace mutations = tovira_app_server::providers::mutations;
namespace texts = tovira_app_server::providers::texts;
namespace json = tovira::platform::json;
using provider_tests::J;
using provider_tests::Json;
using provider_tests::ProviderServer;

// Pins what a create must fill in by itself. A changed default, an extra column or a new time
// format shows up here first.
TEST(ProviderChanges, CreateWithOnlyANameStoresTheDefaults) {
  // A fresh server for each test, so the first stored row gets id 1. The update tests below rely
  // on that when they send "id":1.
  ProviderServer s;
  // The refusal text is empty when the request was accepted. ASSERT stops the test here because
  // the queries below need the row, and the save is also what brings the table into being: the
  // upgrade test can run its own CREATE TABLE on a fresh server.
  ASSERT_EQ(s.refusal("provider/create", J(R"({"name":"Only"})")), "");
  // quote() tells an empty string from NULL, which would otherwise both print as nothing: base_url
  // and api_key are stored as '' while model_metadata stays NULL. Comparing created_at with
  // updated_at gives 1 when both hold the same stamp, so the check does not depend on the clock.
  EXPECT_EQ(s.sql("SELECT id, name, type, quote(base_url), quote(api_key), models, enabled, revision, routing_mode, "
                  "api_protocol, model_overrides, capability_overrides, quote(model_metadata), created_at = updated_at "
                  "FROM providers"),
            "1|Only|openai-compatible|''|''|[]|1|1|auto|chat-completions|{}|{}|NULL|1\n");
  std::string created = s.sql("SELECT created_at FROM providers");
  // Checks the shape, since the value varies. A ten-character date such as 2025-01-31 puts the T
  // at index 10, and the +00:00 offset must sit right before the newline that ends the row.
  EXPECT_TRUE(created.find("+00:00\n") != std::string::npos && created.find('T') == 10) << created;
  // SQLite keeps the text of the CREATE TABLE statement, so this is an exact comparison: a
  // different column order or even different spacing fails it.
  EXPECT_EQ(s.sql("SELECT sql FROM sqlite_schema WHERE name='providers'"),
            "CREATE TABLE providers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, type TEXT NOT NULL, "
            "base_url TEXT NOT NULL, api_key TEXT, models TEXT, enabled INTEGER NOT NULL DEFAULT 1, revision INTEGER "
            "NOT NULL DEFAULT 1, routing_mode TEXT NOT NULL DEFAULT 'auto', api_protocol TEXT NOT NULL DEFAULT "
            "'chat-completions', model_overrides TEXT, capability_overrides TEXT, model_metadata TEXT, created_at "
            "DATETIME, updated_at DATETIME)\n");
}

// One row of the table below: a stored row (created first when given), a change, and the
// refusal text or the stored columns after it.
struct ChangeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // Sent as an ordinary provider/create that must succeed. It leaves one row with id 1 and
  // revision 1 for the change to act on.
  const char* create;  // params of a first create, or "" for none
  const char* method;
  // Any JSON value, not just an object. The array form is positional: index 0 is the id, then
  // name, type and base URL. A short array leaves the rest unset, while one of twelve entries is
  // refused.
  const char* params;
  // For example, local_rename_keeps_key expects "ollama||auto|chat-completions|1|2": no base URL,
  // a key still stored, and revision 2 because the create gave 1 and the update added one.
  const char* expected;  // refusal text, or the row as "type|base_url|routing_mode|api_protocol|key set|revision"
};

class Changes : public ::testing::TestWithParam<ChangeCase> {};

// One body serves both kinds of case. What the server answers, not a flag in the case, decides
// whether the expected text is read as a refusal or as a row.
TEST_P(Changes, Apply) {
  const auto& c = GetParam();
  ProviderServer s;
  // Looks at the first character, so "" means no earlier row. The pointer itself must never be
  // null.
  if (*c.create) {
    ASSERT_EQ(s.refusal("provider/create", J(c.create)), "");
  }
  std::string refused = s.refusal(c.method, J(c.params));
  // A wrong outcome cannot slip through either branch. An unexpected refusal is compared with a
  // row text and fails, and an unexpected success reaches the row query below, where no row prints
  // as a refusal text.
  if (!refused.empty()) {
    EXPECT_EQ(refused, c.expected);
    // A refused change is judged by its text alone; the stored row is not read.
    return;
  }
  // The newest row is the one under test, since a case creates at most one row before its change.
  // The key is reduced to 0 or 1, so the expected text does not depend on how it is stored.
  EXPECT_EQ(s.sql("SELECT type, base_url, routing_mode, api_protocol, api_key != '', revision FROM providers ORDER BY "
                  "id DESC LIMIT 1"),
            std::string(c.expected) + "\n");
}

// Empty strings mean different things on create and update. On create, an empty apiProtocol or
// routingMode counts as not given and the row stays auto. On update, an empty apiProtocol counts
// as given, so the mode turns manual while the protocol falls back to chat-completions, and an
// empty routingMode is refused. Key rules depend on the move: a local provider that changes
// address must send apiKey as "" to drop the old key, but a rename keeps it. The final lambda
// names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, Changes,
    ::testing::Values(
        ChangeCase{"not_a_record", "", "provider/create", R"("text")", texts::kBadChanges},
        ChangeCase{"name_not_text", "", "provider/create", R"({"name":3})", texts::kBadChanges},
        ChangeCase{"enabled_not_bool", "", "provider/create", R"({"name":"a","enabled":1})", texts::kBadChanges},
        ChangeCase{"models_not_strings", "", "provider/create", R"({"name":"a","models":["m",1]})", texts::kBadChanges},
        ChangeCase{"overrides_not_object", "", "provider/create", R"({"name":"a","modelOverrides":[]})",
                   texts::kBadChanges},
        ChangeCase{"array_too_long", "", "provider/create",
                   R"([null,"a",null,null,null,null,null,null,null,null,null,null])", texts::kBadChanges},
        ChangeCase{"array_form", "", "provider/create", R"([null,"a","ollama","http://127.0.0.1:11434/v1/"])",
                   "ollama|http://127.0.0.1:11434/v1|auto|chat-completions|0|1"},
        ChangeCase{"nulls_are_absent", "", "provider/create",
                   R"({"name":"a","type":null,"baseUrl":null,"apiKey":null,"models":null,"enabled":null,"unknown":1})",
                   "openai-compatible||auto|chat-completions|0|1"},
        ChangeCase{"no_name", "", "provider/create", R"({"type":"openai"})", texts::kNameRequired},
        ChangeCase{"blank_name", "", "provider/create", R"({"name":"   "})", texts::kNameRequired},
        ChangeCase{"update_without_id", R"({"name":"a"})", "provider/update", R"({"name":"b"})", texts::kBadId},
        ChangeCase{"update_zero_id", R"({"name":"a"})", "provider/update", R"({"id":0})", texts::kBadId},
        ChangeCase{"update_missing_row", R"({"name":"a"})", "provider/update", R"({"id":7,"name":"b"})",
                   texts::kNoSuchProvider},
        ChangeCase{"update_blank_name", R"({"name":"a"})", "provider/update", R"({"id":1,"name":" "})",
                   texts::kNameRequired},
        ChangeCase{"update_blank_type", R"({"name":"a","type":"openai"})", "provider/update", R"({"id":1,"type":"  "})",
                   "openai-compatible||auto|chat-completions|0|2"},
        ChangeCase{"base_url_trimmed", "", "provider/create",
                   R"({"name":"a","baseUrl":"  https://gw.example.com/v1///  "})",
                   "openai-compatible|https://gw.example.com/v1|auto|chat-completions|0|1"},
        ChangeCase{"bad_endpoint", "", "provider/create", R"({"name":"a","baseUrl":"https://gw.example.com/v1?x=1"})",
                   texts::kEndpointShape},
        ChangeCase{"local_needs_private_host", "", "provider/create",
                   R"({"name":"a","type":"ollama","baseUrl":"http://gw.example.com/v1"})", texts::kLocalNeedsHttps},
        ChangeCase{"update_keeps_base_url", R"({"name":"a","baseUrl":"http://gw.example.com"})", "provider/update",
                   R"({"id":1,"name":"b"})", "openai-compatible|http://gw.example.com|auto|chat-completions|0|2"},
        ChangeCase{"protocol_makes_manual", "", "provider/create", R"({"name":"a","apiProtocol":"responses"})",
                   "openai-compatible||manual|responses|0|1"},
        ChangeCase{"empty_protocol_on_create", "", "provider/create", R"({"name":"a","apiProtocol":""})",
                   "openai-compatible||auto|chat-completions|0|1"},
        ChangeCase{"empty_protocol_on_update", R"({"name":"a"})", "provider/update", R"({"id":1,"apiProtocol":""})",
                   "openai-compatible||manual|chat-completions|0|2"},
        ChangeCase{"bad_protocol", "", "provider/create", R"({"name":"a","apiProtocol":"grpc"})", texts::kBadProtocol},
        ChangeCase{"empty_mode_on_update", R"({"name":"a"})", "provider/update", R"({"id":1,"routingMode":""})",
                   texts::kBadRoutingMode},
        ChangeCase{"empty_mode_on_create", "", "provider/create", R"({"name":"a","routingMode":""})",
                   "openai-compatible||auto|chat-completions|0|1"},
        ChangeCase{"bad_mode", "", "provider/create", R"({"name":"a","routingMode":"Manual"})", texts::kBadRoutingMode},
        ChangeCase{"explicit_auto_with_protocol", "", "provider/create",
                   R"({"name":"a","routingMode":"auto","apiProtocol":"gemini"})", "openai-compatible||auto|gemini|0|1"},
        ChangeCase{"manual_is_kept", R"({"name":"a","apiProtocol":"gemini"})", "provider/update",
                   R"({"id":1,"name":"b"})", "openai-compatible||manual|gemini|0|2"},
        ChangeCase{"override_name", "", "provider/create", R"({"name":"a","modelOverrides":{" m":"responses"}})",
                   texts::kBadOverrideName},
        ChangeCase{"override_protocol", "", "provider/create", R"({"name":"a","modelOverrides":{"m":"grpc"}})",
                   texts::kBadProtocolOverride},
        ChangeCase{"override_protocol_type", "", "provider/create", R"({"name":"a","modelOverrides":{"m":1}})",
                   texts::kBadProtocolOverride},
        ChangeCase{"capability_name", "", "provider/create", R"({"name":"a","capabilityOverrides":{"":{}}})",
                   texts::kBadOverrideName},
        ChangeCase{"capability_value", "", "provider/create",
                   R"({"name":"a","capabilityOverrides":{"m":{"tools":"yes"}}})", texts::kBadCapabilities},
        // Subscription providers: their connection belongs to the account sign-in.
        ChangeCase{"create_subscription", "", "provider/create", R"({"name":"a","type":"chatgpt-plan"})",
                   texts::kSubscriptionManaged},
        ChangeCase{"become_subscription", R"({"name":"a"})", "provider/update", R"({"id":1,"type":"github-copilot"})",
                   texts::kSubscriptionManaged},
        // Local providers: moving them keeps no old key by accident.
        ChangeCase{"local_move_keeps_key", R"({"name":"a","type":"ollama","apiKey":"k"})", "provider/update",
                   R"({"id":1,"baseUrl":"http://127.0.0.1:9999/v1"})", texts::kLocalKeyClear},
        ChangeCase{"local_move_clears_key", R"({"name":"a","type":"ollama","apiKey":"k"})", "provider/update",
                   R"({"id":1,"baseUrl":"http://127.0.0.1:9999/v1","apiKey":""})",
                   "ollama|http://127.0.0.1:9999/v1|auto|chat-completions|0|2"},
        ChangeCase{"local_to_remote_keeps_key", R"({"name":"a","type":"lm-studio","apiKey":"k"})", "provider/update",
                   R"({"id":1,"type":"openai"})", texts::kLocalKeyClear},
        ChangeCase{"local_rename_keeps_key", R"({"name":"a","type":"ollama","apiKey":"k"})", "provider/update",
                   R"({"id":1,"name":"b"})", "ollama||auto|chat-completions|1|2"},
        ChangeCase{
            "token_plan_move",
            R"({"name":"a","type":"qwen-token-plan","baseUrl":"https://coding.dashscope.aliyuncs.com/apps/anthropic","apiKey":"sk-sp-1"})",
            "provider/update", R"({"id":1,"type":"qwen"})", texts::kTokenPlanKeyClear},
        ChangeCase{"token_plan_key", "", "provider/create", R"({"name":"a","type":"qwen","apiKey":"sk-sp-1234"})",
                   texts::kTokenPlanKey},
        ChangeCase{"token_plan_address", "", "provider/create",
                   R"({"name":"a","type":"qwen-token-plan","baseUrl":"https://coding.dashscope.aliyuncs.com/v1"})",
                   texts::kTokenPlanAddress},
        // Vertex AI: application default credentials, a fixed protocol, no key.
        ChangeCase{"vertex_no_url", "", "provider/create", R"({"name":"a","type":"vertex"})", texts::kVertexProject},
        ChangeCase{
            "vertex_bad_base", "", "provider/create",
            R"({"name":"a","type":"vertex-claude","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj/locations/us"})",
            texts::kVertexBase},
        ChangeCase{
            "vertex_with_key", "", "provider/create",
            R"({"name":"a","type":"vertex-claude","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj/locations/global","apiKey":"k"})",
            texts::kVertexKey},
        ChangeCase{
            "vertex_keeps_old_key", R"({"name":"a","apiKey":"k"})", "provider/update",
            R"({"id":1,"type":"vertex-claude","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj/locations/global"})",
            texts::kVertexKey},
        ChangeCase{
            "vertex_clears_key", R"({"name":"a","apiKey":"k"})", "provider/update",
            R"({"id":1,"type":"vertex-claude","apiKey":" ","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj/locations/global"})",
            "vertex-claude|https://aiplatform.googleapis.com/v1/projects/my-proj/locations/"
            "global|auto|chat-completions|0|2"},
        ChangeCase{
            "vertex_manual_protocol", "", "provider/create",
            R"({"name":"a","type":"vertex-claude","apiProtocol":"chat-completions","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj/locations/global"})",
            texts::kVertexProtocol},
        ChangeCase{
            "vertex_override_protocol", "", "provider/create",
            R"({"name":"a","type":"vertex","modelOverrides":{"m":"responses"},"baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj/locations/global/endpoints/openapi"})",
            texts::kVertexProtocol},
        ChangeCase{
            "vertex_ok", "", "provider/create",
            R"({"name":"a","type":"vertex","apiProtocol":"chat-completions","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj/locations/global/endpoints/openapi"})",
            "vertex|https://aiplatform.googleapis.com/v1/projects/my-proj/locations/global/endpoints/"
            "openapi|manual|chat-completions|0|1"}),
    [](const auto& info) { return std::string(info.param.name); });

// An update is partial: a field that is absent keeps its stored value, and a field that is present
// replaces it even when it is empty.
TEST(ProviderChanges, UpdateKeepsWhatItDoesNotGive) {
  ProviderServer s;
  // The values differ from the defaults on purpose of the check: with enabled false, an update
  // that fell back to the default of 1 would be noticed.
  ASSERT_EQ(s.refusal("provider/create", J(R"({"name":"a","type":"openai","apiKey":"k","enabled":false,
      "models":["x","X@5"],"modelOverrides":{"x":"responses"},"capabilityOverrides":{"x":{"tools":"supported"}}})")),
            "");
  // created_at is part of the snapshot, so it must survive updates too. updated_at is left out
  // because it may change.
  std::string before =
      s.sql("SELECT api_key, models, enabled, model_overrides, capability_overrides, created_at FROM providers");
  // The models "x" and "X@5" end up as the single lower-case entry "x@5", while the override keys
  // stay "x". The search runs from the bar after api_key to the bar before created_at, leaving the
  // stored form of the key and the time open.
  EXPECT_NE(before.find("|[\"x@5\"]|0|{\"x\":\"responses\"}|{\"x\":{\"tools\":\"supported\"}}|"), std::string::npos)
      << before;
  ASSERT_EQ(s.refusal("provider/update", J(R"({"id":1,"name":"b"})")), "");
  EXPECT_EQ(s.sql("SELECT api_key, models, enabled, model_overrides, capability_overrides, created_at FROM providers"),
            before);
  // A rename alone raises the revision from 1 to 2.
  EXPECT_EQ(s.sql("SELECT name, revision FROM providers"), "b|2\n");
  // An empty list and an empty object are real values here and clear what was stored, unlike an
  // absent field.
  ASSERT_EQ(s.refusal("provider/update", J(R"({"id":1,"enabled":true,"models":[],"modelOverrides":{}})")), "");
  EXPECT_EQ(s.sql("SELECT enabled, models, model_overrides, revision FROM providers"), "1|[]|{}|3\n");
}

// The account path creates the row, because a plain provider/create refuses this type. After that,
// giving a connection field at all is enough for a refusal.
TEST(ProviderChanges, SubscriptionRowsChangeOnlyNameEnabledModelsAndCapabilities) {
  ProviderServer s;
  const std::string account =
      R"({"client_id":"c","subject":"s","label":"me@example.com","id_token":"i","access_token":"a","refresh_token":"r","expires_at":1})";
  Json params = J(R"({"name":"ChatGPT","type":"chatgpt-plan"})");
  // The whole account record travels as JSON text inside one string field. Assigning it after
  // parsing avoids escaping its quotes in the literal above.
  params["apiKey"] = account;
  auto created = mutations::save_account_provider(s.database(), params, false);
  // Must come before the dereference below, which is only valid on success.
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["apiKeySet"], true);
  EXPECT_EQ(s.refusal("provider/update", J(R"({"id":1,"name":"Mine","enabled":false})")), "");
  EXPECT_EQ(s.refusal("provider/update", J(R"({"id":1,"models":["gpt-6-sol"],"capabilityOverrides":{}})")), "");
  // Some of these would change nothing, such as the type the row already has or an empty
  // modelOverrides, and are still refused. An empty capabilityOverrides was accepted just above.
  for (const char* change :
       {R"({"id":1,"baseUrl":"https://x.example.com"})", R"({"id":1,"apiKey":""})", R"({"id":1,"type":"chatgpt-plan"})",
        R"({"id":1,"apiProtocol":"responses"})", R"({"id":1,"routingMode":"auto"})", R"({"id":1,"modelOverrides":{}})",
        R"({"id":1,"type":"openai"})"})
    EXPECT_EQ(s.refusal("provider/update", J(change)), texts::kSubscriptionManaged) << change;
  // Revision 3 is the create plus the two accepted updates, so the seven refused ones wrote
  // nothing.
  EXPECT_EQ(s.sql("SELECT name, enabled, models, revision FROM providers"), "Mine|0|[\"gpt-6-sol\"]|3\n");
}

// Covers a table without revision, routing_mode and the override columns, first as it is read and
// then as the next save leaves it.
TEST(ProviderChanges, OlderTablesAreUpgradedOnTheNextSave) {
  ProviderServer s;
  // Has to run before any save, since the table must not exist yet. The five rows pair types with
  // protocols, including both '' and NULL, which the upgrade must keep apart.
  s.sql(
      "CREATE TABLE providers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, type TEXT NOT NULL, "
      "base_url TEXT NOT NULL, api_key TEXT, models TEXT, enabled INTEGER NOT NULL DEFAULT 1, api_protocol TEXT);"
      "INSERT INTO providers (name, type, base_url, api_key, models, enabled, api_protocol) VALUES "
      "('g','gemini','', 'plain-key', '[]', 1, ''),"
      "('o','openai','', '', '[\"gpt-4o\"]', 1, 'chat-completions'),"
      "('r','openai','', '', NULL, 1, 'responses'),"
      "('e','openai','', '', NULL, 1, ''),"
      "('n','openai','', '', NULL, 1, NULL);");
  // Before the upgrade the reader already derives the routing mode.
  Json before = s.result("provider/list", Json::object())["providers"];
  std::string modes;
  for (const auto& v : before) modes += v["routingMode"].get<std::string>() + ",";
  // The mode follows from type and protocol together. An empty protocol reads as manual for gemini
  // but auto for openai, chat-completions and NULL read as auto, and responses reads as manual.
  EXPECT_EQ(modes, "manual,auto,manual,auto,auto,");
  EXPECT_EQ(before[0]["apiKeySet"], true);  // a legacy plaintext key still reads

  // Creating an unrelated provider is enough to upgrade the table, and the old rows must come
  // through it.
  ASSERT_EQ(s.refusal("provider/create", J(R"({"name":"new"})")), "");
  // The derived modes are now stored and each old row starts at revision 1, but api_protocol is
  // untouched: '' and NULL remain as they were, and only the new row gets the default.
  EXPECT_EQ(s.sql("SELECT name, routing_mode, revision, quote(api_protocol) FROM providers ORDER BY id"),
            "g|manual|1|''\no|auto|1|'chat-completions'\nr|manual|1|'responses'\ne|auto|1|''\nn|auto|1|NULL\n"
            "new|auto|1|'chat-completions'\n");
  // The upgrade did not change how any row reads.
  Json after = s.result("provider/list", Json::object())["providers"];
  // Bounded by the earlier list because the later one also holds the new provider. The old rows
  // keep their positions, so equal indexes mean the same row.
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i]["routingMode"], before[i]["routingMode"]) << i;
  // The upgrade leaves the old key exactly as it was stored.
  EXPECT_EQ(s.sql("SELECT api_key FROM providers WHERE name='g'"), "plain-key\n");
}

}  // namespace
