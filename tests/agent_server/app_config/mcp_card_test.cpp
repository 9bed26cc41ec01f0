// The MCP server card on its own: the confirmed form turned into a stored row, and the
// card made from a proposal.
#include "agent_server/app_config/mcp_card.hpp"

#include <gtest/gtest.h>

#include "agent_server/app_config/mcp_texts.hpp"

namespace {

namespace json = tovira::platform::json;
namespace mcp_card = tovira_app_server::app_config::mcp_card;
namespace texts = tovira_app_server::app_config::mcp_texts;
using Json = tovira::platform::json::Json;

// Turns a confirmed form, a proposal or stored rows into JSON and checks what mcp_card makes of
// them: a row to store, a card to show, a list, or an error text. form() starts from a complete
// 13-key http answer and applies a test's overrides; stdio_form() puts a stdio base under the
// overrides and passes the result on to form(). failure() reduces a draft result to one string, so
// a table of cases can compare it. The tests share no state: each passes its own stored rows in
// and reads only what comes back.
Json form(Json changes = Json::object()) {
  Json values = {{"label", " Files "},
                 {"transport", "http"},
                 {"url", "https://mcp.example/api?x=1"},
                 {"command", ""},
                 {"args", "[]"},
                 {"env", ""},
                 {"headers", ""},
                 {"import", ""},
                 {"oauthClientId", ""},
                 {"oauthScope", ""},
                 {"oauthRedirectPort", ""},
                 {"oauth", false},
                 {"enabled", false}};
  for (const auto& [k, v] : changes.items()) {
    // A null override means "leave this key out", which is how a form with 12 keys is made. It
    // also means a key holding JSON null cannot be built through this helper.
    if (v.is_null())
      values.erase(k);
    else
      values[k] = v;
  }
  // The fields sit one level down, under "values", so a test that edits a finished form has to
  // write to form["values"][key].
  return Json::object({{"values", values}});
}

Json stdio_form(Json changes = Json::object()) {
  // The arguments travel as JSON text inside a string, not as an array. The url is emptied because
  // form() would otherwise supply its http address.
  Json base = {{"transport", "stdio"}, {"url", ""}, {"command", "npx"}, {"args", R"(["-y","server"])"}};
  // A null is stored in base here and erased only when form() walks it, so null removes a key for
  // stdio forms as well.
  for (const auto& [k, v] : changes.items()) base[k] = v;
  return form(base);
}

// The row id is fixed to m_1, the id of the stored rows that are passed in here.
std::string failure(const std::optional<Json>& stored, const Json& answer) {
  auto row = mcp_card::draft(stored, answer, "m_1");
  return row ? std::string("ok") : row.error().message;
}

// Each case changes one thing in a form that is otherwise accepted, so the message can be traced
// to that change. The last port cases mark the edges: 65536 is one above the largest port, and a
// sign without digits is no number.
TEST(McpCardDraft, RefusesBadFormsWithTheirMessage) {
  Json extra = form();
  extra["values"]["more"] = "x";
  struct Case {
    const char* what;
    Json answer;
    const char* message;
  } cases[] = {
      {"a 14th key", extra, texts::kBadForm},
      {"a missing key", form({{"oauthScope", nullptr}}), texts::kBadForm},
      {"enabled as text", form({{"enabled", "true"}}), texts::kBadForm},
      {"empty arguments", stdio_form({{"args", ""}}), texts::kBadArgs},
      {"a number argument", stdio_form({{"args", "[1]"}}), texts::kBadArgs},
      {"a minus port", form({{"oauthRedirectPort", "-1"}}), texts::kBadPort},
      {"a lone plus", form({{"oauthRedirectPort", "+"}}), texts::kBadPort},
      {"port overflow", form({{"oauthRedirectPort", "65536"}}), texts::kBadPort},
      {"port letters", form({{"oauthRedirectPort", "80a"}}), texts::kBadPort},
      {"env not JSON", stdio_form({{"env", "{"}}), texts::kBadCredentialJson},
      {"env with a number", stdio_form({{"env", R"({"A":1})"}}), texts::kBadStringMap},
      {"oauth on stdio", stdio_form({{"oauth", true}}), texts::kOauthHttpOnly},
      {"user in url", form({{"url", "https://u@mcp.example/"}}), texts::kBadUrl},
      {"password in url", form({{"url", "https://:p@mcp.example/"}}), texts::kBadUrl},
      {"fragment in url", form({{"url", "https://mcp.example/#a"}}), texts::kBadUrl},
      {"ftp url", form({{"url", "ftp://mcp.example/"}}), texts::kBadUrl},
      {"other transport", form({{"transport", "ws"}}), texts::kNoTransport},
      {"stdio without command", stdio_form({{"command", " "}}), texts::kNoTransport},
      {"blank label", form({{"label", "  "}}), texts::kNoName},
      {"import not JSON", form({{"import", "{"}}), texts::kBadImport},
      {"import an array", form({{"import", "[]"}}), texts::kBadImport},
      {"import two servers", form({{"import", R"({"mcpServers":{"a":{"command":"x"},"b":{"command":"y"}}})"}}),
       texts::kOneImport},
      {"import a number url", form({{"import", R"({"url":5})"}}), texts::kBadEndpoint},
      {"import a text port", form({{"import", R"({"url":"https://a.example/","oauthRedirectPort":"80"})"}}),
       texts::kBadImportOauth},
      {"import a negative port", form({{"import", R"({"url":"https://a.example/","oauthRedirectPort":-1})"}}),
       texts::kBadImportOauth},
      {"import a fractional port", form({{"import", R"({"url":"https://a.example/","oauthRedirectPort":1.5})"}}),
       texts::kBadImportOauth},
  };
  // EXPECT keeps the loop going after a mismatch, and c.what tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(failure(std::nullopt, c.answer), c.message) << c.what;
}

TEST(McpCardDraft, BuildsTheRowAndKeepsUncoveredKeys) {
  // The url equals the one in form(), so the stored headers may stay. "extra" is no form field and
  // has to survive the merge untouched.
  Json stored = {{"id", "m_1"},
                 {"label", "old"},
                 {"transport", "http"},
                 {"url", "https://mcp.example/api?x=1"},
                 {"headers", {{"Authorization", "Bearer s"}}},
                 {"extra", 7}};
  // The port is text in the form and a number in the row: "+8123" is accepted and stored as 8123.
  auto row = mcp_card::draft(stored, form({{"oauth", true}, {"oauthRedirectPort", "+8123"}, {"enabled", true}}), "m_1");
  ASSERT_TRUE(row) << row.error();
  // The form sends " Files "; the surrounding blanks are trimmed before storing.
  EXPECT_EQ((*row)["label"], "Files");
  EXPECT_EQ((*row)["extra"], 7);
  EXPECT_EQ((*row)["oauthRedirectPort"], 8123);
  EXPECT_EQ((*row)["headers"], stored["headers"]) << "an empty field keeps the stored headers";
  // Neither the row nor the form gave any env, and the result is an empty object instead of a
  // missing key.
  EXPECT_EQ((*row)["env"], Json::object());
  EXPECT_EQ((*row)["oauth"], true);

  auto fresh = mcp_card::draft(std::nullopt, form(), "m_2");
  ASSERT_TRUE(fresh);
  // An empty port field is stored as 0, and the text "[]" becomes a real empty array.
  EXPECT_EQ((*fresh)["oauthRedirectPort"], 0);
  EXPECT_EQ((*fresh)["args"], Json::array());
}

// Stored credentials stay only while the endpoint is the same: the url for http, the command
// together with its arguments for stdio. Once it differs, an empty credential field is refused and
// the user has to type the credentials again or clear them.
TEST(McpCardDraft, CredentialsDoNotFollowANewEndpointUnseen) {
  Json http = {{"id", "m_1"},
               {"label", "a"},
               {"transport", "http"},
               {"url", "https://mcp.example/api?x=1"},
               {"headers", {{"X-Key", "k"}}}};
  EXPECT_EQ(failure(http, form({{"url", "https://other.example/"}})), texts::kRetypeCredentials);
  // "{}" is an explicit answer and clears the headers, unlike "", which means "keep what is
  // stored" and is refused for a new url.
  auto cleared = mcp_card::draft(http, form({{"url", "https://other.example/"}, {"headers", "{}"}}), "m_1");
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)["headers"], Json::object());

  Json stdio = {{"id", "m_1"},
                {"label", "a"},
                {"transport", "stdio"},
                {"command", "npx"},
                {"args", {"-y", "server"}},
                {"env", {{"TOKEN", "t"}}}};
  // The argument text in the form parses to the same array as the stored one, so nothing counts as
  // changed and TOKEN may stay.
  EXPECT_EQ(failure(stdio, stdio_form()), "ok");
  // One changed argument is enough, even with the same command, because it can make npx run
  // another program.
  EXPECT_EQ(failure(stdio, stdio_form({{"args", R"(["-y","other"])"}})), texts::kRetypeCredentials);
  EXPECT_EQ(failure(stdio, stdio_form({{"command", "node"}})), texts::kRetypeCredentials);
  // Typing an env lifts the refusal, and the typed value "n" replaces the stored "t".
  auto retyped = mcp_card::draft(stdio, stdio_form({{"command", "node"}, {"env", R"({"TOKEN":"n"})"}}), "m_1");
  ASSERT_TRUE(retyped);
  EXPECT_EQ((*retyped)["env"], Json::object({{"TOKEN", "n"}}));

  // Switching transport drops the other transport's credentials.
  auto to_http = mcp_card::draft(stdio, form(), "m_1");
  // The env field is empty here too, yet the change is accepted: the stored TOKEN is dropped, so
  // nothing has to be typed again.
  ASSERT_TRUE(to_http) << to_http.error();
  EXPECT_EQ((*to_http)["env"], Json::object());
}

TEST(McpCardDraft, ImportsOneServer) {
  // The imported server wins over the rest of the form, which still says http and "Files". The key
  // under mcpServers becomes the label, the presence of a command makes it stdio, and " npx " is
  // trimmed.
  auto wrapped = mcp_card::draft(
      std::nullopt, form({{"import", R"({"mcpServers":{"fs server":{"command":" npx ","args":["-y","fs"]}}})"}}),
      "m_1");
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ((*wrapped)["label"], "fs server");
  EXPECT_EQ((*wrapped)["transport"], "stdio");
  EXPECT_EQ((*wrapped)["command"], "npx");
  EXPECT_EQ((*wrapped)["args"], Json::array({"-y", "fs"}));

  // A server object without the mcpServers wrapper is accepted too; its url makes it http.
  auto bare = mcp_card::draft(
      std::nullopt,
      form({{"headers", R"({"A":"typed"})"}, {"import", R"({"url":"https://i.example/mcp","headers":{"B":"imp"}})"}}),
      "m_1");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ((*bare)["transport"], "http");
  // Imported headers replace the typed ones as a whole. A merge would have kept "A" beside "B".
  EXPECT_EQ((*bare)["headers"], Json::object({{"B", "imp"}}));
}

// Credential fields are refused by their name, so even an empty env object fails. The target is
// checked as well: delete and login need one, and it has to be among the rows, which hold m_1 but
// not m_9.
TEST(McpCardPrepare, RefusesWhatTheModelMayNotPropose) {
  std::vector<Json> rows = {Json{{"id", "m_1"}, {"label", "a"}, {"transport", "http"}, {"url", "https://a.example/"}}};
  struct Case {
    const char* op;
    std::optional<std::string> target;
    Json values;
    const char* message;
  } cases[] = {
      {"save", std::nullopt, {{"headers", {{"A", "b"}}}}, texts::kUnknownField},
      {"save", std::nullopt, {{"env", Json::object()}}, texts::kUnknownField},
      {"save", std::nullopt, {{"enabled", true}}, texts::kUnknownField},
      {"save", std::nullopt, {{"oauthClientId", "x"}}, texts::kUnknownField},
      {"save", std::nullopt, {{"args", {1}}}, texts::kUnknownField},
      {"test", "m_1", {{"label", "x"}}, texts::kUnknownField},
      {"delete", std::nullopt, Json::object(), texts::kMissingId},
      {"login", std::nullopt, Json::object(), texts::kMissingId},
      {"enable", "m_9", Json::object(), texts::kNotFound},
      {"install", "m_1", Json::object(), texts::kBadOperation},
  };
  for (const Case& c : cases) {
    auto card = mcp_card::prepare(rows, c.op, c.target, c.values, "s", "t", 0);
    // Stop here before error() is read from a result that holds a card.
    ASSERT_FALSE(card) << c.op;
    EXPECT_EQ(card.error(), c.message) << c.op;
  }
  // An empty array passes, which shows that {1} above was refused for its number element and not
  // because args may not be proposed.
  EXPECT_TRUE(mcp_card::prepare(rows, "save", std::nullopt, {{"args", Json::array()}}, "s", "t", 0));
}

TEST(McpCardPrepare, ANewServerCardStartsDisabledWithoutCredentials) {
  auto card = mcp_card::prepare({}, "save", std::nullopt, {{"label", "files"}}, "s", "t", 1000);
  ASSERT_TRUE(card) << card.error();
  EXPECT_TRUE((*card)["targetId"].is_null());
  EXPECT_TRUE((*card)["targetName"].is_null());
  // Without a target there is no row to describe, so the revision is that of JSON null.
  EXPECT_EQ((*card)["revision"], mcp_card::revision(Json()));
  EXPECT_EQ((*card)["revision"].get<std::string>().size(), 43u);
  // The last argument of prepare is the starting point of the expiry: 1000 gives 1,741,000.
  EXPECT_EQ((*card)["expiresAt"], 1000 + 1'740'000);
  // Indexing by key makes the checks independent of field order. A repeated key would collapse
  // into one entry, so a size of 13 also proves 13 different keys.
  std::map<std::string, Json> by_key;
  for (const Json& f : (*card)["fields"]) by_key[f["key"].get<std::string>()] = f;
  EXPECT_EQ(by_key.size(), 13u);
  EXPECT_EQ(by_key["label"]["value"], "files");
  EXPECT_EQ(by_key["transport"]["value"], "http");
  // Arguments are shown as JSON text, the same shape in which the form sends them back.
  EXPECT_EQ(by_key["args"]["value"], "[]");
  EXPECT_EQ(by_key["enabled"]["value"], false);
  EXPECT_EQ(by_key["oauthRedirectPort"]["value"], "");
  EXPECT_EQ(by_key["env"]["isSet"], false);
  EXPECT_EQ(by_key["headers"]["isSet"], false);
}

TEST(McpCardPrepare, ShowsStoredValuesAndWhatAStdioRowRuns) {
  Json row = {{"id", "m_1"},          {"label", "fs"},
              {"transport", "stdio"}, {"command", "npx"},
              {"args", {"-y", "fs"}}, {"env", {{"TOKEN", "s3cr3t-value"}}},
              {"enabled", "yes"},     {"oauthRedirectPort", 8123}};
  auto card = mcp_card::prepare({row}, "save", "m_1", Json::object(), "s", "t", 0);
  ASSERT_TRUE(card);
  std::map<std::string, Json> by_key;
  for (const Json& f : (*card)["fields"]) by_key[f["key"].get<std::string>()] = f;
  EXPECT_EQ(by_key["oauthRedirectPort"]["value"], "8123");
  // The stored "yes" is not a boolean and is shown as false.
  EXPECT_EQ(by_key["enabled"]["value"], false);
  EXPECT_EQ(by_key["env"]["isSet"], true);
  EXPECT_EQ(by_key["env"]["value"], "");
  // The whole card is searched as text, so the value would be found under whatever key it
  // appeared.
  EXPECT_EQ(json::dump(*card).find("s3cr3t-value"), std::string::npos) << "no credential value reaches the page";

  auto test = mcp_card::prepare({row}, "test", "m_1", Json::object(), "s", "t", 0);
  ASSERT_TRUE(test);
  EXPECT_EQ((*test)["runs"]["command"], "npx");
  EXPECT_EQ((*test)["runs"]["args"], Json::array({"-y", "fs"}));
  // Only the names of the environment variables are shown, never their values.
  EXPECT_EQ((*test)["runs"]["env"], Json::array({"TOKEN"}));
  // The revision depends on the stored row alone, so it can be compared with one computed from
  // that row later.
  EXPECT_EQ((*test)["revision"], mcp_card::revision(row));

  // A port of 0 is shown as an empty field. draft() turns an empty field back into 0, so opening
  // and confirming a card leaves the port as it was.
  Json zero = row;
  zero["oauthRedirectPort"] = 0;
  auto zero_card = mcp_card::prepare({zero}, "save", "m_1", Json::object(), "s", "t", 0);
  for (const Json& f : (*zero_card)["fields"]) {
    if (f["key"] == "oauthRedirectPort") {
      EXPECT_EQ(f["value"], "");
    }
  }
}

TEST(McpCardList, SaysOnlyWhetherCredentialsAreSet) {
  // Row "a" has empty headers but one env entry, which is enough to count as set. Row "b" has
  // neither key.
  std::vector<Json> rows = {
      Json{{"id", "a"},
           {"label", "A"},
           {"transport", "stdio"},
           {"headers", Json::object()},
           {"env", {{"K", "v"}}},
           {"command", "secret-command"}},
      Json{{"id", "b"}, {"label", "B"}, {"transport", "http"}, {"oauth", true}, {"enabled", true}}};
  Json listed = mcp_card::list(rows);
  EXPECT_EQ(listed[0]["credentialsSet"], true);
  EXPECT_EQ(listed[1]["credentialsSet"], false);
  EXPECT_EQ(listed[1]["oauth"], true);
  // A row without "enabled" yields null and not false.
  EXPECT_TRUE(listed[0]["enabled"].is_null());
  EXPECT_EQ(json::dump(listed).find("secret-command"), std::string::npos);
}

}  // namespace
