// The sign-in's URL rules, keys, challenge reading, authorization address, client
// authentication and token answers: the parts that need no network.
#include "agent_server/mcp/oauth_flow.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "agent_server/mcp/oauth_texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/url/url.hpp"

namespace {

namespace oauth = tovira_app_server::mcp::oauth;
namespace flow = oauth::flow;
namespace texts = oauth::texts;

// Calls the sign-in's functions on values in memory and compares the exact result or error text.
// The tests cover the steps of a login: URL rules and keys, well-known addresses, the challenge of
// a 401, client authentication, the authorization address with its nonces, the token answer and
// the issuer named by the callback. Tables pair an input with its outcome, and a null pointer in
// them stands for the outcome that has no text to compare. No state passes from one test to
// another.
TEST(OAuthUrls, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://mcp.example/mcp", nullptr},
      {"  https://mcp.example/mcp\n", nullptr},
      {"http://127.0.0.5:8080/mcp", nullptr},
      {"http://localhost/mcp", nullptr},
      {"http://LOCALHOST/mcp", nullptr},
      {"http://[::1]/mcp", nullptr},
      {"http://mcp.example/mcp", texts::kNeedsHttps},
      {"http://[::ffff:127.0.0.1]/", texts::kNeedsHttps},
      {"http://10.0.0.1/mcp", texts::kNeedsHttps},
      {"https://user@mcp.example/mcp", texts::kNeedsHttps},
      {"https://user:pw@mcp.example/mcp", texts::kNeedsHttps},
      {"https://mcp.example/#", texts::kNeedsHttps},
      {"https://mcp.example/#x", texts::kNeedsHttps},
      {"mcp.example/mcp", texts::kBadUrl},
      {"", texts::kBadUrl},
  };
  for (const auto& c : cases) {
    auto got = flow::safe_url(c.input);
    if (c.error) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error(), c.error) << c.input;
    } else {
      EXPECT_TRUE(got) << c.input << ": " << (got ? "" : got.error());
    }
  }
}

TEST(OAuthUrls, ResourceAndIssuerKeys) {
  EXPECT_EQ(flow::resource_key("https://mcp.example").value(), "https://mcp.example");
  // Scheme and host are lowered and the default port and the lone "/" dropped, so this spelling
  // and the one above give one key.
  EXPECT_EQ(flow::resource_key("HTTPS://MCP.Example:443/").value(), "https://mcp.example");
  EXPECT_EQ(flow::resource_key("https://mcp.example/mcp/").value(), "https://mcp.example/mcp/");
  // An issuer key loses the trailing slash that a resource key keeps: /mcp/ and /mcp are two
  // resources but one issuer.
  EXPECT_EQ(flow::issuer_key("https://mcp.example/mcp/").value(), "https://mcp.example/mcp");
  EXPECT_EQ(flow::resource_key("https://mcp.example/mcp?x=1").error(), texts::kQuery);
  // A bare "?" is refused like a full query, so the check looks for the query's presence and not
  // its content.
  EXPECT_EQ(flow::resource_key("https://mcp.example/mcp?").error(), texts::kQuery);
  EXPECT_EQ(flow::resource_key("mcp.example").error(), texts::kBadUrl);
}

TEST(OAuthUrls, WellKnownPlaces) {
  auto server = flow::safe_url("https://mcp.example/api/mcp/").value();
  // `inserted` puts the well-known part between host and path and drops the trailing slash:
  // /api/mcp/ ends up as /api/mcp behind it.
  EXPECT_EQ(flow::well_known(server, "oauth-protected-resource", flow::Placement::inserted).href(),
            "https://mcp.example/.well-known/oauth-protected-resource/api/mcp");
  auto root = flow::safe_url("https://mcp.example/").value();
  // A root path adds nothing, not even a slash at the end.
  EXPECT_EQ(flow::well_known(root, "oauth-protected-resource", flow::Placement::inserted).href(),
            "https://mcp.example/.well-known/oauth-protected-resource");
  auto issuer = flow::safe_url("https://auth.example/tenant?q=1").value();
  // The issuer's query is left out of the well-known address.
  EXPECT_EQ(flow::well_known(issuer, "oauth-authorization-server", flow::Placement::inserted).href(),
            "https://auth.example/.well-known/oauth-authorization-server/tenant");
  // `appended` keeps the issuer's path in front, so /tenant comes before /.well-known here and
  // after it in the case above.
  EXPECT_EQ(flow::well_known(issuer, "openid-configuration", flow::Placement::appended).href(),
            "https://auth.example/tenant/.well-known/openid-configuration");
}

TEST(OAuthChallenge, FirstBearerValueDecides) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Headers headers;
    std::map<std::string, std::string> expected;
  };
  // Header names, the scheme and parameter names are matched without regard to case, and other
  // schemes or headers are passed over. The result holds resource_metadata and scope; `error` in
  // the first case is left out. An unquoted value ends at the blank, so scope=a b gives "a", while
  // a quoted one keeps its blanks and may be empty. A value with a control character does not
  // count, and the next Bearer header is read instead.
  const Case cases[] = {
      {{{"WWW-Authenticate", R"(Bearer error="invalid_token", resource_metadata="https://mcp.example/meta")"},
        {"WWW-Authenticate", R"(Bearer resource_metadata="https://other.example/meta")"}},
       {{"resource_metadata", "https://mcp.example/meta"}}},
      {{{"www-authenticate", R"(Basic realm="x")"},
        {"WWW-Authenticate", "bearer RESOURCE_METADATA=https://a/m,scope=x"}},
       {{"resource_metadata", "https://a/m"}, {"scope", "x"}}},
      {{{"WWW-Authenticate", R"(Bearer scope="a b c")"}}, {{"scope", "a b c"}}},
      {{{"WWW-Authenticate", R"(Bearer scope="")"}}, {{"scope", ""}}},
      {{{"WWW-Authenticate", "Bearer scope=a b"}}, {{"scope", "a"}}},
      {{{"WWW-Authenticate", "Bearer"}}, {}},
      {{{"WWW-Authenticate", "Bearer scope=\x01x"}, {"WWW-Authenticate", "Bearer scope=ok"}}, {{"scope", "ok"}}},
      {{{"Content-Type", "Bearer scope=x"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(flow::challenge_params(c.headers), c.expected);
}

TEST(OAuthRequest, TokenEndpointAuthentication) {
  flow::AuthorizationServer post;
  // This server lists both methods, while `plain` below lists none.
  post.token_endpoint_auth_methods_supported = {"client_secret_basic", "client_secret_post"};
  flow::AuthorizationServer plain;
  struct Case {
    std::optional<std::string> registered;
    std::string secret;
    const flow::AuthorizationServer* server;
    const char* expected;  // nullptr: refused
  };
  // A registered method decides whatever the server lists, and "none" holds even when there is a
  // secret. Basic without a secret, an unknown method and an empty name are refused; an empty name
  // is not the same as no name. With nothing registered, no secret means "none", and a secret goes
  // by client_secret_post where the server lists it, even after basic, or else by
  // client_secret_basic.
  const Case cases[] = {
      {"none", "s", &plain, "none"},
      {"client_secret_post", "s", &plain, "client_secret_post"},
      {"client_secret_basic", "s", &plain, "client_secret_basic"},
      {"client_secret_basic", "", &plain, nullptr},
      {"private_key_jwt", "s", &plain, nullptr},
      {"", "", &plain, nullptr},
      {std::nullopt, "", &post, "none"},
      {std::nullopt, "s", &post, "client_secret_post"},
      {std::nullopt, "s", &plain, "client_secret_basic"},
  };
  for (const auto& c : cases) {
    auto got = flow::token_auth(c.registered, c.secret, *c.server);
    if (c.expected)
      EXPECT_EQ(got.value(), c.expected);
    else
      EXPECT_EQ(got.error(), texts::kAuthMethod);
  }
}

TEST(OAuthRequest, AuthorizationAddressKeepsForeignPairsFirst) {
  // The endpoint's own scope gives way to the pair of that name. Its state goes too, although no
  // pair replaces it, so dropping is not limited to the names passed in. The tenant stays, in
  // front.
  auto endpoint = flow::safe_url("https://auth.example/authorize?tenant=t1&scope=old&state=x").value();
  flow::Pairs pairs{{"response_type", "code"}, {"client_id", "a b"}, {"scope", "read write"}};
  EXPECT_EQ(flow::authorization_url(endpoint, pairs),
            "https://auth.example/authorize?tenant=t1&response_type=code&client_id=a+b&scope=read+write");
}

TEST(OAuthRequest, NoncesAndChallenge) {
  auto a = flow::nonce().value();
  auto b = flow::nonce().value();
  // 32 bytes in base64url without padding take this length: 256 bits at 6 per character, rounded
  // up.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Python's hashlib and base64 give the same for this verifier.
  EXPECT_EQ(flow::code_challenge("dBjftJeZ4CVP-mJ0kDNuUpUbUXBQ8aCAqiCiITfXm6Q"),
            "4C8c436Bf5JIAjWj-yjrzbC0qOYkgbNOwsD5DfFW0ak");
}

TEST(OAuthRequest, BasicCredentialsAreFormEncodedFirst) {
  // The parts are encoded before they are joined, so the colon inside the secret becomes %3A and
  // the one bare colon left separates id from secret.
  EXPECT_EQ(flow::basic_credentials("a b", "x:y"), "Basic " + tovira::platform::base64::encode("a+b:x%3Ay"));
}

TEST(OAuthToken, AnswersAppliedToTheRecord) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: applied
    const char* access;
    const char* refresh;
    bool expires;
  };
  // An applied answer without a usable refresh_token (missing, null or empty) keeps r1, and an
  // expires_in that is missing, null or 0 leaves no end time. token_type ignores case but not a
  // trailing blank. kBadToken stands for well-formed JSON with an unusable value: another type, a
  // blank token, a line break in it, a negative lifetime. kFormat stands for the wrong shape: a
  // fraction or string as lifetime, a repeated key, no access_token, text after the object.
  const Case cases[] = {
      {R"({"access_token":"t1","token_type":"Bearer","expires_in":3600,"refresh_token":"r2"})", nullptr, "t1", "r2",
       true},
      {R"({"access_token":"t 2","token_type":"bEaReR"})", nullptr, "t 2", "r1", false},
      {R"({"access_token":"t3","token_type":"bearer","refresh_token":"","expires_in":0})", nullptr, "t3", "r1", false},
      {R"({"access_token":"t4","token_type":"bearer","refresh_token":null,"expires_in":null})", nullptr, "t4", "r1",
       false},
      {R"({"access_token":"t","token_type":"mac"})", texts::kBadToken, "old", "r1", true},
      {R"({"access_token":"t","token_type":"bearer "})", texts::kBadToken, "old", "r1", true},
      {R"({"access_token":"   ","token_type":"bearer"})", texts::kBadToken, "old", "r1", true},
      {R"({"access_token":"a\nb","token_type":"bearer"})", texts::kBadToken, "old", "r1", true},
      {R"({"access_token":"t","token_type":"bearer","expires_in":-1})", texts::kBadToken, "old", "r1", true},
      {R"({"access_token":"t","token_type":"bearer","expires_in":1.5})", texts::kFormat, "old", "r1", true},
      {R"({"access_token":"t","token_type":"bearer","expires_in":"60"})", texts::kFormat, "old", "r1", true},
      {R"({"access_token":"t","access_token":"u","token_type":"bearer"})", texts::kFormat, "old", "r1", true},
      {R"({"token_type":"bearer"})", texts::kFormat, "old", "r1", true},
      {R"({"access_token":"t","token_type":"bearer"} x)", texts::kFormat, "old", "r1", true},
  };
  for (const auto& c : cases) {
    // Starts with every checked field filled, so a refused answer that touched one would show, and
    // so would an applied answer that failed to clear the old end time.
    oauth::Record record;
    record.accessToken = "old";
    record.refreshToken = "r1";
    record.expiresAt = 1;
    auto applied = flow::apply_token(c.body, record);
    if (c.error) {
      ASSERT_FALSE(applied) << c.body;
      EXPECT_EQ(applied.error(), c.error) << c.body;
    } else {
      EXPECT_TRUE(applied) << c.body;
    }
    EXPECT_EQ(record.accessToken, c.access) << c.body;
    EXPECT_EQ(record.refreshToken, c.refresh) << c.body;
    // Compares only whether an end is set, since its value depends on the clock.
    EXPECT_EQ(record.expiresAt != 0, c.expires) << c.body;
  }
  // Added to the current time this lifetime would pass the 64-bit range, so the end has to stop at
  // the largest value.
  oauth::Record longest;
  ASSERT_TRUE(
      flow::apply_token(R"({"access_token":"t","token_type":"bearer","expires_in":9223372036854775807})", longest));
  EXPECT_EQ(longest.expiresAt, std::numeric_limits<std::int64_t>::max());
}

TEST(OAuthCallback, IssuerCheck) {
  flow::Authorization a;
  a.issuer = "https://auth.example";
  // A server that announces the parameter must send it, so a callback without an issuer is
  // refused.
  a.iss_parameter_supported = true;
  EXPECT_FALSE(flow::valid_callback_issuer(a, std::nullopt));
  // Host case and a trailing slash make no difference, as in issuer_key(); text that is no URL
  // counts as a mismatch.
  EXPECT_TRUE(flow::valid_callback_issuer(a, "https://AUTH.example/"));
  EXPECT_FALSE(flow::valid_callback_issuer(a, "https://other.example"));
  EXPECT_FALSE(flow::valid_callback_issuer(a, "not a url"));
  // Without the announcement a missing issuer passes, but one that is present still has to match.
  a.iss_parameter_supported = false;
  EXPECT_TRUE(flow::valid_callback_issuer(a, std::nullopt));
  EXPECT_FALSE(flow::valid_callback_issuer(a, "https://other.example"));
}

}  // namespace
