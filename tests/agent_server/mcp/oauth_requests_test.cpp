// The page's sign-in requests reach the manager only for a saved server with OAuth on.
#include "agent_server/mcp/oauth_requests.hpp"

#include <gtest/gtest.h>

#include "agent_server/mcp/oauth_texts.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace oauth = tovira_app_server::mcp::oauth;
namespace texts = oauth::texts;
using oauth::Json;

// Status, logout and login run against one manager, and each answer is flattened to a string,
// either the dumped result or the error text, so that both kinds fit one table. The lookup that
// login is given records the keys it is asked for, which lets the end of the test tell a request
// refused early from one that got as far as the saved configuration.
TEST(OAuthRequests, EachRequestOfTheServerItNames) {
  tovira::testing::TempHome home;
  tovira::platform::async::Runtime runtime;
  oauth::Manager manager(home.path() / "mcp-oauth.enc", runtime);
  std::vector<std::string> asked;
  // Answering false makes a well-formed login end in kNotSaved, so the table never starts a real
  // sign-in.
  oauth::SavedServer saved = [&](const std::string& key) -> tovira::platform::Result<bool> {
    asked.push_back(key);
    return false;
  };
  auto run = [&](std::string_view method, const char* params) {
    Json given = Json::parse(params);
    // A method that is neither status nor logout falls through to login, the one call here that
    // needs the runtime to wait for it and that takes the lookup.
    auto got = method == "mcp/oauth/status"   ? oauth::oauth_status(manager, given)
               : method == "mcp/oauth/logout" ? oauth::oauth_logout(manager, given)
                                              : runtime.block_on(oauth::oauth_login(manager, given, saved));
    return got ? tovira::platform::json::dump(*got) : got.error();
  };
  struct Case {
    const char* method;
    const char* params;
    std::string expected;
  };
  const Case cases[] = {
      {"mcp/oauth/status", R"({"url":"https://mcp.example/mcp"})",
       R"({"state":"needs_login","error":null,"expiresAt":null})"},
      {"mcp/oauth/status", R"({"url":"http://mcp.example/mcp"})", texts::kNeedsHttps},
      {"mcp/oauth/status", R"({})", oauth::kNoUrl},
      {"mcp/oauth/logout", R"({})", oauth::kNoUrl},
      {"mcp/oauth/login", R"({})", oauth::kNoUrl},
      {"mcp/oauth/logout", R"({"url":"https://mcp.example/mcp"})", R"({"disconnected":true})"},
      {"mcp/oauth/login", R"({"url":"https://MCP.example/mcp"})", oauth::kNotSaved},
      {"mcp/oauth/login", R"({"url":"http://mcp.example/mcp"})", texts::kNeedsHttps},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.method, c.params), c.expected) << c.method << " " << c.params;
  // The configuration is asked with the canonical key.
  EXPECT_EQ(asked, std::vector<std::string>{"https://mcp.example/mcp"});
  // With a lookup that says yes, the refusal can't be kNotSaved; it comes from redirectPort being
  // the string "80" instead of a number.
  oauth::SavedServer yes = [](const std::string&) -> tovira::platform::Result<bool> { return true; };
  auto bad = runtime.block_on(
      oauth::oauth_login(manager, Json::parse(R"({"url":"https://mcp.example/mcp","redirectPort":"80"})"), yes));
  EXPECT_EQ(bad.error(), texts::kBadLogin);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "mcp-oauth.enc"));
}

TEST(OAuthRequests, SavedRowsWithOAuthOverHttp) {
  auto rows = Json::parse(R"([
    {"id":"a","transport":"stdio","oauth":true,"url":"https://a.example/mcp"},
    {"id":"b","transport":"http","oauth":false,"url":"https://b.example/mcp"},
    {"id":"c","transport":"http","oauth":true,"enabled":false,"url":"HTTPS://C.example:443/mcp"},
    {"id":"d","transport":"http","oauth":true,"url":"https://d.example/mcp?x"}
  ])");
  EXPECT_FALSE(oauth::has_oauth_row(rows, "https://a.example/mcp"));
  EXPECT_FALSE(oauth::has_oauth_row(rows, "https://b.example/mcp"));
  EXPECT_TRUE(oauth::has_oauth_row(rows, "https://c.example/mcp"));
  EXPECT_FALSE(oauth::has_oauth_row(rows, "https://d.example/mcp"));
  // Rows that are not an array count as no match, not as an error.
  EXPECT_FALSE(oauth::has_oauth_row(Json::object(), "https://c.example/mcp"));
}

}  // namespace
