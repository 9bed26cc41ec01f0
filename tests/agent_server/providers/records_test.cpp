// Reading provider rows and the provider list, including rows that older versions or
// other writers left behind.
#include <gtest/gtest.h>

#include "agent_server/common/shown.hpp"
#include "agent_server/common/texts.hpp"
#include "agent_server/providers/list.hpp"
#include "agent_server/providers/provider.hpp"
#include "agent_server/providers/texts.hpp"
#include "tests/agent_server/providers/fixtures.hpp"

namespace {

namespace providers = tovira_app_server::providers;
namespace texts = tovira_app_server::providers::texts;
namespace json = tovira::platform::json;
using provider_tests::J;
using provider_tests::Json;
using provider_tests::ProviderServer;

// Ends with a semicolon so that INSERT statements can be appended straight to it. Ids come from
// AUTOINCREMENT, so rows in a fresh table are numbered from 1 in the order they are inserted.
constexpr const char* kModernTable =
    "CREATE TABLE providers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, type TEXT NOT NULL, "
    "base_url TEXT NOT NULL, api_key TEXT, models TEXT, enabled INTEGER NOT NULL DEFAULT 1, revision INTEGER NOT NULL "
    "DEFAULT 1, routing_mode TEXT NOT NULL DEFAULT 'auto', api_protocol TEXT NOT NULL DEFAULT 'chat-completions', "
    "model_overrides TEXT, capability_overrides TEXT, model_metadata TEXT, created_at DATETIME, updated_at DATETIME);";

// Listing only reads: with no database it answers an empty list and must not leave a file behind.
// The file check has to come before the first sql call, which writes to that database.
TEST(ProviderList, MissingDatabaseOrTableIsEmpty) {
  ProviderServer s;
  EXPECT_EQ(json::dump(s.call("provider/list", Json::object())),
            R"({"jsonrpc":"2.0","id":1,"result":{"providers":[]}})");
  EXPECT_FALSE(std::filesystem::exists(s.database()));
  s.sql("CREATE TABLE unrelated (x)");
  // Now the file exists but holds no providers table, which also counts as no providers rather
  // than as a failed read.
  EXPECT_EQ(json::dump(s.result("provider/list", Json::object())), R"({"providers":[]})");
}

TEST(ProviderList, UnopenableDatabaseFails) {
  ProviderServer s;
  std::filesystem::create_directories(s.database());  // a directory where the file should be
  // Named, with what stands where the file belongs.
  EXPECT_EQ(s.refusal("provider/list", Json::object()),
            tovira_app_server::common::Shown(tovira_app_server::common::texts::kStoreCannotOpen)
                .with(s.database().string())
                .with(tovira_app_server::common::Shown(tovira_app_server::common::texts::kStoreIsDirectory))
                .text());
  // SQLite creates an absent file by default when it opens one, so open has to refuse that;
  // otherwise a mere read would leave an empty database behind.
  EXPECT_EQ(providers::open(s.database().parent_path() / "absent.db").error(), texts::kOpenFailed);
  EXPECT_FALSE(std::filesystem::exists(s.database().parent_path() / "absent.db"));
}

TEST(ProviderList, RowsAsOtherWritersLeftThem) {
  ProviderServer s;
  // Each row carries its own oddity, and the checks below address rows by insert position: view(0)
  // is 'nullproto' with id 1, view(6) is 'vertex' with id 7.
  s.sql(
      std::string(kModernTable) +
      "INSERT INTO providers (name, type, base_url, api_key, models, enabled, api_protocol, model_metadata, "
      "model_overrides, capability_overrides) VALUES "
      "('nullproto', 'openai-compatible', '', '', NULL, 1, 'chat-completions', 'not json', '{bad', NULL),"
      "('mixed', 'openai-compatible', '', '   ', '[\"a\", 3]', 7, 'chat-completions', NULL, NULL, NULL),"
      "('ollama', 'ollama', '', NULL, '[\"m\",\"M#vision@9\",\"m@4\"]', 1, 'chat-completions', NULL, NULL, NULL),"
      "('sealed', 'openai', '', 'enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', '[]', 0, 'chat-completions', NULL, "
      "NULL, NULL),"
      "('future', 'openai', '', 'enc:v2:xyz', '[]', 1, 'chat-completions', NULL, NULL, NULL),"
      "('chatgpt', 'chatgpt-plan', '', "
      "'{\"client_id\":\"c\",\"subject\":\"s\",\"label\":\"l\",\"id_token\":\"\",\"access_token\":\"\",\"refresh_"
      "token\":\"\",\"expires_at\":0}', '[]', 1, 'responses', NULL, NULL, NULL),"
      "('vertex', 'vertex', 'https://aiplatform.googleapis.com/v1/projects/abcdef/locations/global/endpoints/openapi', "
      "'', '[]', 1, 'chat-completions', NULL, NULL, NULL);");
  Json list = s.result("provider/list", Json::object())["providers"];
  ASSERT_EQ(list.size(), 7u) << json::dump(list);
  auto view = [&](std::size_t i) -> const Json& { return list[i]; };
  // Text that does not parse, here '{bad', reads as an empty object just as the NULL beside it
  // does, so damaged overrides do not cost the user the whole row.
  EXPECT_EQ(view(0)["modelOverrides"], Json::object());
  EXPECT_EQ(view(0)["capabilityOverrides"], Json::object());
  // One entry that is not a string empties the whole list: '["a", 3]' gives [] and not ["a"], and
  // no routes follow from it.
  EXPECT_EQ(view(1)["models"], Json::array());
  EXPECT_EQ(view(1)["modelRoutes"], Json::object());
  EXPECT_EQ(view(1)["apiKeySet"], false);  // spaces only
  EXPECT_EQ(view(1)["enabled"], true);     // any non-zero value
  EXPECT_EQ(view(2)["apiKeySet"], false);
  EXPECT_EQ(view(2)["apiKeyOptional"], true);
  EXPECT_EQ(view(2)["defaultBaseUrl"], "http://127.0.0.1:11434/v1");
  EXPECT_EQ(json::dump(view(2)["models"]), R"(["m","M#vision@9","m@4"])");  // as stored
  // Routes are keyed by the bare name, without the # and @ parts, and case counts: "m" and "m@4"
  // share one route while "M#vision@9" gets its own, so three models make two routes.
  ASSERT_EQ(view(2)["modelRoutes"].size(), 2u);                             // "m" once, "M" once
  EXPECT_EQ(view(3)["apiKeySet"], true);  // sealed under a key nobody has: stored, though it cannot be opened
  EXPECT_EQ(view(3)["enabled"], false);
  EXPECT_EQ(view(4)["apiKeySet"], true);   // sealed in a form this version cannot open
  // The column holds non-empty JSON, but its three tokens are empty strings. For this type the
  // account's content decides, not whether the column has text.
  EXPECT_EQ(view(5)["apiKeySet"], false);  // signed out
  EXPECT_EQ(view(5)["apiProtocol"], "responses");
  // The row has no key, yet apiKeyOptional stays false: signing in through Google Cloud is
  // reported by its own flag, unlike ollama, which reports its key as optional.
  EXPECT_EQ(view(6)["googleCloudAuth"], true);
  EXPECT_EQ(view(6)["apiKeyOptional"], false);
  // No stored credential or cached metadata ever reaches the page.
  std::string text = json::dump(list);
  // "enc:" would betray rows 3 and 4, "client_id" the account in row 5, and "not json" the cached
  // metadata of row 0.
  for (const char* secret : {"enc:", "client_id", "not json", "model_metadata"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// This table has no routing_mode, revision or override columns, so the reader must supply those
// values itself instead of failing on a column that is not there.
TEST(ProviderList, TablesFromBeforeRoutingModesAndRevisions) {
  ProviderServer s;
  s.sql(
      "CREATE TABLE providers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL, base_url TEXT, "
      "api_key TEXT, models TEXT, enabled INTEGER, api_protocol TEXT);"
      "INSERT INTO providers VALUES (1,'g','gemini',NULL,NULL,NULL,1,''),"
      "(2,'o','openai','','','[]',1,'chat-completions'),(3,'r','openai','','','[]',1,'responses'),"
      "(4,'c','claude','','','[]',1,NULL),(5,'n','openai','','','[]',1,NULL);");
  Json list = s.result("provider/list", Json::object())["providers"];
  ASSERT_EQ(list.size(), 5u) << json::dump(list);
  std::string modes, protocols;
  for (const auto& v : list) {
    modes += v["routingMode"].get<std::string>() + " ";
    protocols += v["apiProtocol"].get<std::string>() + " ";
  }
  // The mode is derived from type and stored protocol. The openai rows are auto with
  // 'chat-completions' or NULL and manual with 'responses'; the gemini and claude rows are manual
  // although they show chat-completions.
  EXPECT_EQ(modes, "manual auto manual manual auto ");
  EXPECT_EQ(protocols, "chat-completions chat-completions responses chat-completions chat-completions ");

  auto conn = providers::open(s.database()).value();
  auto record = providers::find(conn, 3).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->revision, 1);
  EXPECT_TRUE(record->manual_routing);
  // An unknown id is not an error: the outer value() succeeds and the optional inside it is empty.
  EXPECT_FALSE(providers::find(conn, 99).value());
}

TEST(ProviderList, OneUnreadableRowFailsTheWholeList) {
  // Columns without a declared type keep whatever storage class a writer gave them.
  const std::string loose =
      "CREATE TABLE providers (id INTEGER PRIMARY KEY, name, type, base_url, api_key, models, enabled);";
  // Declared types would hide several of these cases: an INTEGER column stores 1.0 as 1, and a
  // TEXT column stores 5 as '5'. In the first case the readable row comes first and still must not
  // be listed alone.
  struct Case {
    const char* name;
    std::string setup;
  } cases[] = {
      {"number in base_url",
       loose + "INSERT INTO providers VALUES (1,'a','openai','',NULL,NULL,1),(2,'b','openai',5,NULL,NULL,1)"},
      {"real in api_key", loose + "INSERT INTO providers VALUES (1,'a','openai','',1.5,NULL,1)"},
      {"null name", loose + "INSERT INTO providers VALUES (1,NULL,'openai','',NULL,NULL,1)"},
      {"number as type", loose + "INSERT INTO providers VALUES (1,'a',3,'',NULL,NULL,1)"},
      {"text enabled", loose + "INSERT INTO providers VALUES (1,'a','openai','',NULL,NULL,'yes')"},
      {"real enabled", loose + "INSERT INTO providers VALUES (1,'a','openai','',NULL,NULL,1.0)"},
      {"null enabled", loose + "INSERT INTO providers VALUES (1,'a','openai','',NULL,NULL,NULL)"},
      {"invalid utf8", loose + "INSERT INTO providers VALUES (1,'a','openai','',NULL,X'FF',1)"},
      {"missing enabled column",
       "CREATE TABLE providers (id INTEGER PRIMARY KEY, name TEXT, type TEXT);"
       "INSERT INTO providers VALUES (1,'a','openai')"},
  };
  for (const auto& c : cases) {
    // Each case creates its own providers table, so it needs a fresh database.
    ProviderServer s;
    s.sql(c.setup);
    // All causes give the same code and message, so c.name is what tells the failing case apart.
    EXPECT_EQ(json::dump(s.call("provider/list", Json::object())),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"读取模型服务配置失败"}})")
        << c.name;
  }
  // The same table with readable values lists fine: only the bad value was at fault.
  ProviderServer s;
  // NULL is readable in base_url, api_key and models, whereas the cases above show that it is not
  // in name or enabled.
  s.sql(loose + "INSERT INTO providers VALUES (1,'a','openai',NULL,NULL,NULL,1)");
  EXPECT_EQ(s.result("provider/list", Json::object())["providers"].size(), 1u);
}

// SQLite does not convert a BLOB stored in a TEXT column, so even the declared table can hold one.
// Valid UTF-8 bytes are taken as text; the X'FF' case above is refused because its byte is not.
TEST(ProviderList, BlobTextIsReadAsUtf8) {
  ProviderServer s;
  s.sql(std::string(kModernTable) +
        "INSERT INTO providers (name,type,base_url,models,enabled) VALUES (CAST('blob name' AS BLOB),'openai','',"
        "CAST('[\"m\"]' AS BLOB),1)");
  Json list = s.result("provider/list", Json::object())["providers"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "blob name");
  EXPECT_EQ(list[0]["models"], J(R"(["m"])"));
}

}  // namespace
