// The OAuth manager against real parts: the sealed credential file in a temporary home,
// oidc-provider as the authorization server (discovery, registration, PKCE, refresh) with
// curl as the browser, and loopback servers for the answers oidc-provider never gives.
#include "agent_server/mcp/oauth_manager.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <thread>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/mcp/oauth_source.hpp"
#include "agent_server/mcp/oauth_state.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "agent_server/mcp/oauth_texts.hpp"
#include "agent_server/oauth_loopback/oauth_loopback.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/async/runtime.hpp"
#include "platform/url/url.hpp"
#include "tests/agent_server/mcp/oauth_support.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/request.hpp"

namespace {

namespace oauth = tovira_app_server::mcp::oauth;
namespace texts = oauth::texts;
namespace async = tovira::platform::async;
namespace credentials = tovira_app_server::credentials;
using oauth_test::AuthorizationServer;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;

// Drives the OAuth manager from begin() through the browser's redirect to bearer(), status() and
// logout(), and checks the states, the error texts and what lands in the credential file. The
// fixture holds one home, one runtime and one manager. sign_in() goes the whole way through the
// test server, while store() seals a ready record into the file before the manager is first asked,
// so that refreshes can be tested without a login. Short token lifetimes are run out with real
// pauses. The last test sends the same requests as JSON-RPC frames through the full runtime.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::filesystem::path& p, const std::string& content) {
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file can be read right after.
  std::ofstream(p, std::ios::binary) << content;
}

class OAuthManager : public ::testing::Test {
 protected:
  // Removes a master key variable inherited from the environment, so the tests work with
  // secret.key in the temporary home, which they look for and swap.
  void SetUp() override { ::unsetenv(credentials::kMasterKeyVariable); }
  std::filesystem::path file() const { return home.path() / "mcp-oauth.enc"; }
  tovira::platform::Result<oauth::Json> status(const std::string& url) { return manager.status(url); }
  tovira::platform::Result<oauth::Bearer> bearer(const std::string& url) {
    return runtime.block_on(manager.bearer(url));
  }
  // Sets the address alone and leaves the other login fields at their defaults. The call returns
  // once the authorization address is known, while the login itself is still waiting for the
  // browser.
  tovira::platform::Result<oauth::Json> begin(const std::string& url) {
    oauth::Login login;
    login.url = url;
    return runtime.block_on(manager.begin(login));
  }
  std::string state_of(const std::string& url) { return status(url).value()["state"].get<std::string>(); }
  void store(const std::map<std::string, oauth::Record>& records) {
    // Sealing for this path uses the key in the same folder, so the manager can open the result.
    // The call gives back the sealed text, and the write is done here.
    auto sealed = credentials::seal_credential(file(), oauth::encode_records(records), true);
    ASSERT_TRUE(sealed) << sealed.error();
    write_file(file(), *sealed);
  }
  // The login task withdraws its pending entry just after the browser has its page.
  void settle(const std::string& url) {
    // Polls for at most 250 × 20 ms = 5 s. Running out of time is no failure here; the caller's
    // next check of the state reports it.
    for (int i = 0; i < 250 && state_of(url) == texts::kAuthorizing; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Signs in to the test server's endpoint as a user in the browser would.
  void sign_in(const AuthorizationServer& server) {
    auto started = begin(server.resource());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["state"], texts::kAuthorizing);
    EXPECT_EQ(state_of(server.resource()), texts::kAuthorizing);
    auto page = oauth_test::follow((*started)["authorizationUrl"].get<std::string>(), home.path() / "cookies");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, texts::kPageDone);
    settle(server.resource());
    ASSERT_EQ(state_of(server.resource()), texts::kConnected)
        << tovira::platform::json::dump(status(server.resource()).value());
  }
  // Asks the protected endpoint itself, so a token is judged by the server and not by the
  // manager's own view of it.
  int resource_answer(const AuthorizationServer& server, const std::string& token) {
    return oauth_test::curl("-H " + oauth_test::quoted("Authorization: Bearer " + token) + " " +
                            oauth_test::quoted(server.resource()))
        .status;
  }

  tovira::testing::TempHome home;
  async::Runtime runtime;
  // Declared last because it is built from the home and the runtime; members are destroyed in
  // reverse order, so it also goes before them.
  oauth::Manager manager{home.path() / "mcp-oauth.enc", runtime};
};

TEST_F(OAuthManager, SignsInThroughTheBrowserAndHandsOutTheBearer) {
  // The tokens live an hour, so none is refreshed for its age and the one refresh counted below
  // comes from reject().
  AuthorizationServer server(3600);
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(resource_answer(server, "nothing"), 401);

  // A login nobody finishes ends at its time limit; stray requests to the callback (the
  // site icon, a forged state) are answered and cost it nothing but time.
  oauth::Settings quick;
  quick.login_limit = std::chrono::seconds(2);
  // A manager of its own in another folder keeps the short limit and the unfinished login away
  // from the fixture's manager and file.
  oauth::Manager waiting(home.path() / "other" / "mcp-oauth.enc", runtime, quick);
  oauth::Login login;
  login.url = server.resource();
  auto started = runtime.block_on(waiting.begin(login));
  ASSERT_TRUE(started) << started.error();
  auto query = tovira::platform::url::parse((*started)["authorizationUrl"].get<std::string>()).value().query().value();
  std::string redirect;
  for (const auto& [name, value] : tovira_app_server::oauth_loopback::parse_form(query))
    if (name == "redirect_uri") redirect = value;
  // The callback's path starts with /oauth/, so the cut leaves scheme, host and port of the
  // listener.
  auto origin = redirect.substr(0, redirect.find("/oauth/"));
  for (const std::string& stray : {origin + "/favicon.ico", redirect, redirect + "?state=forged&code=c"}) {
    auto answer = oauth_test::curl(oauth_test::quoted(stray));
    EXPECT_EQ(answer.status, 400) << stray;
    EXPECT_EQ(answer.body, texts::kPageInvalid) << stray;
  }
  // The stray requests did not end the login: a second begin() still finds it pending and is
  // turned away instead of replacing it.
  EXPECT_EQ(runtime.block_on(waiting.begin(login)).error(), texts::kBusy);
  EXPECT_EQ(waiting.status(server.resource()).value()["state"], texts::kAuthorizing);
  // Half a second past the 2 s limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto timed_out = waiting.status(server.resource()).value();
  EXPECT_EQ(timed_out["state"], texts::kNeedsLogin);
  EXPECT_EQ(timed_out["error"], texts::kTimeout);

  sign_in(server);
  // Every login without a configured client registers one of its own.
  EXPECT_EQ(server.stat("registrations"), 2);
  // The abandoned login has registered a client, but its address was never opened, so one code
  // stands against two registrations.
  EXPECT_EQ(server.stat("authorizationCodes"), 1);

  auto token = bearer(server.resource());
  ASSERT_TRUE(token) << token.error();
  EXPECT_TRUE(token->is_current());
  EXPECT_EQ(resource_answer(server, token->token()), 200);
  EXPECT_EQ(server.stat("refreshes"), 0);

  // Only sealed text reaches the disk, under the key beside the file, owner-only.
  std::string stored = read_file(file());
  EXPECT_TRUE(stored.starts_with("enc:v1:"));
  // The file must not hold the token in readable form.
  EXPECT_EQ(stored.find(token->token()), std::string::npos);
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "secret.key"));
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A 401 marks the token refused; the next bearer refreshes it.
  token->reject("Bearer resource_metadata=\"" + server.origin() + "/.well-known/oauth-protected-resource/mcp\"");
  EXPECT_FALSE(token->is_current());
  // Expired although most of the hour is left: a refusal by the server outweighs the stored end
  // time.
  EXPECT_EQ(state_of(server.resource()), texts::kExpired);
  EXPECT_EQ(manager.challenge(server.resource()).value_or(""),
            server.origin() + "/.well-known/oauth-protected-resource/mcp");
  auto renewed = bearer(server.resource());
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_NE(renewed->token(), token->token());
  EXPECT_EQ(server.stat("refreshes"), 1);
  EXPECT_EQ(state_of(server.resource()), texts::kConnected);

  // A second manager reads the same file.
  oauth::Manager again(file(), runtime);
  // This manager shares no memory with the first, so the refreshed token must have been written to
  // the file.
  EXPECT_EQ(again.status(server.resource()).value()["state"], texts::kConnected);

  auto out = manager.logout(server.resource());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(tovira::platform::json::dump(*out), R"({"disconnected":true})");
  EXPECT_EQ(state_of(server.resource()), texts::kNeedsLogin);
  EXPECT_EQ(bearer(server.resource()).error(), texts::kSignIn);
  // Logout also reaches tokens handed out earlier; their holders learn of it through is_current().
  EXPECT_FALSE(renewed->is_current());
  // The file is not deleted but sealed again around an empty object.
  auto plain = credentials::open_credential(file(), read_file(file()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{}");
}

// Idle local connections to the callback port are read side by side with the browser's
// own: its callback completes the login at once instead of after their read limits.
TEST_F(OAuthManager, IdleLocalConnectionsDoNotHoldBackTheBrowsersCallback) {
  AuthorizationServer server(3600);
  ASSERT_TRUE(server.ready());
  oauth::Settings limited;
  // Longer than the 10 s allowed below, so a slow callback fails on the time taken and not because
  // the login has run out.
  limited.login_limit = std::chrono::seconds(20);
  oauth::Manager m(home.path() / "idle" / "mcp-oauth.enc", runtime, limited);
  oauth::Login login;
  login.url = server.resource();
  auto started = runtime.block_on(m.begin(login));
  ASSERT_TRUE(started) << started.error();
  std::string address = (*started)["authorizationUrl"].get<std::string>();
  auto query = tovira::platform::url::parse(address).value().query().value();
  int port = 0;
  for (const auto& [name, value] : tovira_app_server::oauth_loopback::parse_form(query))
    if (name == "redirect_uri") port = tovira::platform::url::parse(value).value().port_or_default();
  // These connections send nothing and stay open until the browser has its page, so they are idle
  // during the whole sign-in.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 40u);
  // Only the browser's walk is timed; opening the forty connections is not part of it.
  auto before = std::chrono::steady_clock::now();
  auto page = oauth_test::follow(address, home.path() / "idle-cookies");
  auto took = std::chrono::steady_clock::now() - before;
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, texts::kPageDone);
  EXPECT_LT(took, std::chrono::seconds(10));
  // The same wait as settle(), which asks the fixture's manager and so cannot be used for this
  // one.
  for (int i = 0; i < 250 && m.status(server.resource()).value()["state"] == texts::kAuthorizing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(m.status(server.resource()).value()["state"], texts::kConnected);
}

TEST_F(OAuthManager, FiveWaitersShareOneRefresh) {
  // The token endpoint takes its time, so all five callers arrive while the refresh runs.
  AuthorizationServer server(5, 700);
  ASSERT_TRUE(server.ready());
  sign_in(server);
  auto first = bearer(server.resource());
  // Within 30 s of its end a token is refreshed before it is handed out.
  ASSERT_TRUE(first) << first.error();
  // Lets the 5 s lifetime run out completely.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  // Read only now, because the bearer() above has already refreshed once: a lifetime of 5 s lies
  // within the 30 s margin from the start.
  int before = server.stat("refreshes");
  std::vector<std::string> tokens(5);
  std::vector<std::thread> callers;
  // Each thread writes to its own slot, and the vector keeps its size, so the pointers stay valid
  // and no lock is needed.
  for (auto& slot : tokens)
    callers.emplace_back([&, out = &slot] {
      auto got = bearer(server.resource());
      *out = got ? got->token() : "error: " + got.error().message;
    });
  for (auto& t : callers) t.join();
  // One more request for five callers: those that arrive while the refresh runs wait for its
  // result.
  EXPECT_EQ(server.stat("refreshes"), before + 1);
  for (const auto& t : tokens) {
    EXPECT_EQ(t, tokens[0]);
    EXPECT_NE(t, first->token());
  }
  // Five equal error texts would pass the comparison above; the server's 200 shows that the shared
  // text is a working token.
  EXPECT_EQ(resource_answer(server, tokens[0]), 200);

  // A login that fails leaves the working record refreshable.
  auto started = begin(server.resource());
  ASSERT_TRUE(started) << started.error();
  std::string address = (*started)["authorizationUrl"].get<std::string>();
  auto query = tovira::platform::url::parse(address).value().query().value();
  std::string state, redirect;
  for (const auto& [name, value] : tovira_app_server::oauth_loopback::parse_form(query)) {
    if (name == "state") state = value;
    if (name == "redirect_uri") redirect = value;
  }
  // The denial carries the login's own state and the right issuer, so it is taken as the answer to
  // this login and not as a stray request.
  auto denied = oauth_test::curl(
      oauth_test::quoted(redirect + "?state=" + state + "&error=access_denied&iss=" + server.issuer()));
  EXPECT_EQ(denied.body, texts::kPageFailed);
  settle(server.resource());
  auto shown = status(server.resource()).value();
  // The failed attempt decides what is shown, although the earlier record is still there, as the
  // bearer() below proves.
  EXPECT_EQ(shown["state"], texts::kNeedsLogin);
  EXPECT_EQ(shown["error"], texts::kDenied);
  // Runs out the token of the earlier refresh, so the next bearer() has to use the stored refresh
  // token again.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  int refreshes = server.stat("refreshes");
  auto later = bearer(server.resource());
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(server.stat("refreshes"), refreshes + 1);
  EXPECT_EQ(resource_answer(server, later->token()), 200);
}

TEST_F(OAuthManager, RefusedRefreshIsFinalUntilSignedInAgain) {
  AuthorizationServer server(5);
  ASSERT_TRUE(server.ready());
  sign_in(server);
  // Switches the test server over, so that it refuses refreshes from here on.
  ASSERT_EQ(oauth_test::curl(oauth_test::quoted(server.origin() + "/refuse-refresh")).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  // The caller whose refresh fails gets the general request to sign in; the cause appears in the
  // status and in the next caller's error.
  EXPECT_EQ(bearer(server.resource()).error(), texts::kSignIn);
  auto shown = status(server.resource()).value();
  EXPECT_EQ(shown["state"], texts::kNeedsLogin);
  EXPECT_EQ(shown["error"], "OAuth 服务返回 HTTP 400");
  EXPECT_EQ(bearer(server.resource()).error(), "OAuth 服务返回 HTTP 400");
  // Two bearer() calls but one refused request: the second was answered from the remembered
  // failure without asking the server.
  EXPECT_EQ(server.stat("refused"), 1);
}

// An authorization server whose metadata answers are scripted.
struct ScriptedServer {
  LoopbackHttpServer http;
  // Plain http on a host that is not loopback. The rest of the metadata is acceptable, so a login
  // gets as far as the check of this address.
  std::string authorize = "http://auth.example/authorize";
  // The handlers keep `this` and build their answers on request, with the port that `http` listens
  // on, so the object must stay where it was made.
  ScriptedServer() {
    http.route("GET", "/mcp", [this](const RecordedRequest&) {
      return Reply::text(401, "").header(
          "WWW-Authenticate",
          "Bearer resource_metadata=\"" + http.url("/.well-known/oauth-protected-resource/mcp") + "\"");
    });
    http.route("GET", "/.well-known/oauth-protected-resource/mcp", [this](const RecordedRequest&) {
      return Reply::json(
          200, R"({"resource":")" + http.url("/mcp") + R"(","authorization_servers":[")" + http.base_url() + R"("]})");
    });
    http.route("GET", "/.well-known/oauth-authorization-server", [this](const RecordedRequest&) {
      return Reply::json(200, R"({"issuer":")" + http.base_url() + R"(","authorization_endpoint":")" + authorize +
                                  R"(","token_endpoint":")" + http.url("/token") + R"(","registration_endpoint":")" +
                                  http.url("/reg") + R"(","code_challenge_methods_supported":["S256"]})");
    });
  }
};

TEST_F(OAuthManager, AuthorizationAddressMustBeHttpsOrLoopback) {
  ScriptedServer server;
  auto started = begin(server.http.url("/mcp"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), texts::kNeedsHttps);
  auto shown = status(server.http.url("/mcp")).value();
  EXPECT_EQ(shown["state"], texts::kNeedsLogin);
  // begin() has already returned the error to its caller, and the status keeps none for a login
  // that never got under way.
  EXPECT_TRUE(shown["error"].is_null());
  // The address is checked before a client is registered, so the refused login leaves no
  // registration behind on the server.
  for (const auto& r : server.http.requests()) EXPECT_NE(r.path, "/reg");
}

TEST_F(OAuthManager, LoginStartsFromTheMetadataAddressOfAnEarlier401) {
  // The endpoint itself names nothing and the well-known places are empty: only the
  // address a connection's 401 reported leads to the authorization server.
  LoopbackHttpServer http;
  http.route("GET", "/meta", [&](const RecordedRequest&) {
    return Reply::json(
        200, R"({"resource":")" + http.url("/mcp") + R"(","authorization_servers":[")" + http.base_url() + R"("]})");
  });
  http.route("GET", "/.well-known/oauth-authorization-server", [&](const RecordedRequest&) {
    return Reply::json(200, R"({"issuer":")" + http.base_url() +
                                R"(","authorization_endpoint":"http://auth.example/authorize","token_endpoint":")" +
                                http.url("/token") + R"(","code_challenge_methods_supported":["S256"]})");
  });
  http.route("GET", "/mcp", [](const RecordedRequest&) { return Reply::text(200, "{}"); });
  std::string url = http.url("/mcp");

  oauth::Record r;
  r.resource = url;
  r.clientId = "c";
  r.tokenEndpoint = http.url("/token");
  r.tokenAuth = "none";
  // No end time is set, and a record without one counts as connected, so bearer() hands this token
  // out without a refresh.
  r.accessToken = "a";
  store({{url, r}});
  // /mcp answers 200 without a challenge and the well-known place for the resource has no route,
  // so discovery ends at a 404.
  EXPECT_EQ(begin(url).error(), "OAuth 服务返回 HTTP 404");
  auto token = bearer(url);
  ASSERT_TRUE(token) << token.error();
  // The manager remembers this address for the endpoint, and the next begin(), otherwise the same
  // call as before, starts from it.
  token->reject("Bearer error=\"invalid_token\", resource_metadata=\"" + http.url("/meta") + "\"");
  // The login now reaches the authorization server's metadata, whose http address it refuses.
  EXPECT_EQ(begin(url).error(), texts::kNeedsHttps);
}

TEST_F(OAuthManager, CancelDuringPreparationWithdrawsTheLogin) {
  LoopbackHttpServer http;
  http.route("GET", "/mcp", [](const RecordedRequest&) {
    Reply r = Reply::text(401, "");
    // Holds the answer back, so begin() stays in its first request until it is cancelled.
    r.stall_before_head = true;
    return r;
  });
  std::string url = http.url("/mcp");
  // begin() blocks this thread, so the cancel has to come from another one.
  std::thread canceller([&] {
    // Once the request has arrived the login is certainly pending; an earlier cancel could find
    // nothing to withdraw.
    http.wait_for_requests(1, std::chrono::seconds(10));
    EXPECT_EQ(state_of(url), texts::kAuthorizing);
    manager.cancel(url + "?x");  // not an endpoint: nothing happens
    manager.cancel(url);
  });
  EXPECT_EQ(begin(url).error(), texts::kCancelled);
  canceller.join();
  // A cancelled login leaves no error in the status, unlike one that was denied or timed out.
  EXPECT_EQ(tovira::platform::json::dump(status(url).value()),
            R"({"state":"needs_login","error":null,"expiresAt":null})");
  // The server sees the client close its connection, so the request in progress was dropped and
  // not left to run on.
  EXPECT_TRUE(http.wait_for_client_closes(1, std::chrono::seconds(5)));
}

TEST_F(OAuthManager, ARefreshOvertakenByLogoutIsDiscarded) {
  LoopbackHttpServer tokens;
  tokens.route("POST", "/token", [](const RecordedRequest&) {
    // A valid answer, held back for 800 ms, which leaves room for the logout between the request
    // and the token.
    Reply r = Reply::json(200, R"({"access_token":"late","token_type":"Bearer","expires_in":3600})");
    r.head_delay = std::chrono::milliseconds(800);
    return r;
  });
  // Nothing calls this address; it serves as the key of the record, and only the token endpoint is
  // contacted.
  std::string url = "http://127.0.0.1:9/mcp";
  oauth::Record r;
  r.resource = url;
  r.clientId = "c";
  r.tokenEndpoint = tokens.url("/token");
  r.tokenAuth = "none";
  r.accessToken = "stale";
  r.refreshToken = "r";
  // Ended a second ago, so bearer() must refresh before it can hand anything out.
  r.expiresAt = oauth::now() - 1;
  store({{url, r}});
  std::string seen;
  std::thread waiter([&] {
    auto got = bearer(url);
    seen = got ? got->token() : got.error().message;
  });
  // Makes sure the refresh is under way before the logout; in the other order there would be no
  // record left to refresh.
  ASSERT_TRUE(tokens.wait_for_requests(1, std::chrono::seconds(10)));
  ASSERT_TRUE(manager.logout(url));
  // `seen` is written by the waiter, so it may be read only after the join.
  waiter.join();
  EXPECT_EQ(seen, texts::kSignIn);
  EXPECT_EQ(state_of(url), texts::kNeedsLogin);
  // The late token must not bring the record back: the file still holds the empty object written
  // by the logout.
  EXPECT_EQ(credentials::open_credential(file(), read_file(file())).value(), "{}");
}

TEST_F(OAuthManager, PassingRefreshFailuresAreTriedAgainAfterAPause) {
  LoopbackHttpServer tokens;
  std::atomic<int> calls{0};
  tokens.route("POST", "/token", [&](const RecordedRequest&) {
    // The first request fails with a 503, and the later ones get a token.
    if (calls.fetch_add(1) == 0) return Reply::text(503, "busy");
    return Reply::json(200, R"({"access_token":"fresh","token_type":"Bearer","expires_in":3600})");
  });
  std::string url = "http://127.0.0.1:9/mcp";
  oauth::Record r;
  r.resource = url;
  r.clientId = "c";
  r.tokenEndpoint = tokens.url("/token");
  r.tokenAuth = "none";
  r.accessToken = "stale";
  r.refreshToken = "r";
  r.expiresAt = oauth::now() - 1;
  store({{url, r}});

  EXPECT_EQ(bearer(url).error(), texts::kSignIn);
  auto shown = status(url).value();
  // Expired and not needs_login: a 503 leaves the record in use for another try, while the 400 of
  // a refused refresh ends it until the next login.
  EXPECT_EQ(shown["state"], texts::kExpired);
  EXPECT_EQ(shown["error"], "OAuth 服务返回 HTTP 503");
  // Within the pause nothing is sent.
  EXPECT_EQ(bearer(url).error(), "OAuth 服务返回 HTTP 503");
  // Still one request after two bearer() calls, so the second got the remembered error.
  EXPECT_EQ(calls.load(), 1);
  // The extra 200 ms puts the next call clearly past the pause.
  std::this_thread::sleep_for(std::chrono::seconds(oauth::kFirstRetry) + std::chrono::milliseconds(200));
  auto got = bearer(url);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->token(), "fresh");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(state_of(url), texts::kConnected);
  // The resource goes along in form encoding. With tokenAuth "none" the client names itself in the
  // body and sends no secret.
  auto body = tokens.requests().back().body;
  EXPECT_EQ(body, "grant_type=refresh_token&refresh_token=r&resource=http%3A%2F%2F127.0.0.1%3A9%2Fmcp&client_id=c");
}

TEST_F(OAuthManager, CredentialFileReading) {
  const std::string url = "https://mcp.example/mcp";
  // No file: nothing is created.
  EXPECT_EQ(tovira::platform::json::dump(status(url).value()),
            R"({"state":"needs_login","error":null,"expiresAt":null})");
  EXPECT_FALSE(std::filesystem::exists(file()));

  oauth::Record r;
  r.resource = url;
  r.clientId = "c";
  r.tokenEndpoint = "https://auth.example/token";
  r.tokenAuth = "none";
  r.accessToken = "a";
  // Already over by the time a status is read, so kExpired below means that the file was opened
  // and the record understood.
  r.expiresAt = oauth::now();
  auto sealed = credentials::seal_credential(file(), oauth::encode_records({{url, r}}), true).value();
  auto sealed_text = [&](const std::string& plain) {
    return credentials::seal_credential(file(), plain, true).value();
  };

  struct Case {
    const char* name;
    std::function<void()> write;
    std::string expected;  // an error text, or a state
  };
  // A link or a file one byte over the limit is not read at all (kFileRead); a file that is read
  // but not sealed, or has an incomplete record, is a format error. One bad record spoils the
  // whole file: "k" is not the address asked for, yet the status fails. Without an end time a
  // record counts as connected, and with an empty access token it needs a login even though its
  // other fields are there.
  const std::vector<Case> cases = {
      {"plain json",
       [&] {
         write_file(file(), oauth::encode_records({{url, r}}));
       },
       texts::kFileFormat},
      {"blank lines around", [&] { write_file(file(), "\n\n" + sealed + "\n"); }, texts::kExpired},
      {"symbolic link",
       [&] {
         write_file(home.path() / "elsewhere", sealed);
         std::filesystem::create_symlink(home.path() / "elsewhere", file());
       },
       texts::kFileRead},
      {"too large", [&] { write_file(file(), std::string(oauth::kMaxFileBytes + 1, 'x')); }, texts::kFileRead},
      {"no access token",
       [&] {
         write_file(file(),
                    sealed_text(R"({"k":{"resource":"k","clientId":"c","tokenEndpoint":"t","tokenAuth":"none"}})"));
       },
       texts::kFileFormat},
      {"optional fields absent",
       [&] {
         write_file(file(), sealed_text(R"({")" + url +
                                        R"(":{"resource":"k","clientId":"c","tokenEndpoint":"t",)"
                                        R"("tokenAuth":"none","accessToken":"a"}})"));
       },
       texts::kConnected},
      {"empty access token",
       [&] {
         write_file(file(), sealed_text(R"({")" + url +
                                        R"(":{"resource":"k","clientId":"c","tokenEndpoint":"t",)"
                                        R"("tokenAuth":"none","accessToken":"","expiresAt":99}})"));
       },
       texts::kNeedsLogin},
  };
  for (const auto& c : cases) {
    // Removes the link itself after the symbolic link case; otherwise the next write would follow
    // it into the file elsewhere.
    std::filesystem::remove(file());
    c.write();
    // A new manager for each case, so nothing read in the case before can answer for this one.
    oauth::Manager fresh(file(), runtime);
    auto got = fresh.status(url);
    std::string seen = got ? (*got)["state"].get<std::string>() : got.error().message;
    EXPECT_EQ(seen, c.expected) << c.name;
  }

  // Sealed under another key: refused until the key is back.
  write_file(file(), sealed);
  std::string key = read_file(home.path() / "secret.key");
  // Replaces the key while the sealed file stays as it is, so only the key can be the reason for
  // the refusal.
  write_file(home.path() / "secret.key", std::string(64, '1'));
  oauth::Manager other(file(), runtime);
  EXPECT_EQ(other.status(url).error(), texts::kFileOpen);
  write_file(home.path() / "secret.key", key);
  // The same manager succeeds now, so it did not hold on to the failed reading.
  EXPECT_EQ(other.status(url).value()["state"], texts::kExpired);
  EXPECT_EQ(other.status(url).value()["expiresAt"], r.expiresAt);
}

TEST_F(OAuthManager, LoginParams) {
  using oauth::Json;
  auto login = oauth::Manager::parse_login(
      Json::parse(R"({"url":"https://m.example/mcp","clientId":" c ","redirectPort":8123,"other":1})"));
  ASSERT_TRUE(login);
  // Blanks around the client id are kept as given, and the unknown member `other` is passed over.
  EXPECT_EQ(login->clientId, " c ");
  EXPECT_EQ(login->redirectPort, 8123);
  // 65536 is one past the largest port; a wrong type in a field, or a list in place of the object,
  // gives the same error.
  for (const char* bad :
       {R"({"url":null})", R"({"redirectPort":65536})", R"({"redirectPort":-1})", R"({"scope":3})", R"([])"})
    EXPECT_EQ(oauth::Manager::parse_login(Json::parse(bad)).error(), texts::kBadLogin) << bad;
}

}  // namespace

namespace {

// The running program's road: the page's frames reach the runtime, which finds the saved
// row in mcp-servers.json, and the reply carries the address the desktop opens.
TEST(OAuthRuntime, PageRequestsSignInASavedServer) {
  ::unsetenv(credentials::kMasterKeyVariable);
  AuthorizationServer server(3600);
  ASSERT_TRUE(server.ready());
  tovira::testing::TempHome home;
  async::Runtime executor;
  tovira_app_server::runtime::Runtime runtime =
      tovira_app_server::runtime::Runtime::create(home.path(), home.path() / "sessions.db")
          .builder()
          .with_executor(executor)
          .with_mcp_config(home.path() / "mcp-servers.json");
  // The frames differ only in the method; the address is the same in each, and the reply comes
  // back as parsed JSON.
  auto send = [&](const std::string& method) {
    oauth::Json frame = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", {{"url", server.resource()}}}};
    return tovira::testing::answer_frame(runtime, tovira::platform::json::dump(frame), &executor);
  };
  // No configuration file has been written yet, so the login is refused before any server is
  // contacted.
  auto refused = send("mcp/oauth/login");
  EXPECT_EQ(refused["error"]["code"], -32603);
  EXPECT_EQ(refused["error"]["message"], "请先保存启用 OAuth 的 MCP 服务配置");

  // Written after the runtime was created and found by the next request, which needs no restart to
  // see it.
  write_file(home.path() / "mcp-servers.json", R"([{"id":"m1","name":"Docs","transport":"http","url":")" +
                                                   server.resource() + R"(","oauth":true,"enabled":true}])");
  auto started = send("mcp/oauth/login");
  ASSERT_TRUE(started.contains("result")) << tovira::platform::json::dump(started);
  EXPECT_EQ(started["result"]["state"], "authorizing");
  auto page = oauth_test::follow(started["result"]["authorizationUrl"].get<std::string>(), home.path() / "jar");
  EXPECT_EQ(page.body, texts::kPageDone);
  std::string state;
  // Takes the state anew on each turn through the same frames a page would send, for at most about
  // 5 s of pauses.
  for (int i = 0; i < 250 && (state = send("mcp/oauth/status")["result"]["state"]) == texts::kAuthorizing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(state, texts::kConnected);
  // Beside the database, under the same key as every other sealed value.
  EXPECT_TRUE(std::filesystem::exists(home.path() / "mcp-oauth.enc"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "secret.key"));
  auto token = executor.block_on(runtime.sign_in().mcp_oauth()->bearer(server.resource()));
  ASSERT_TRUE(token) << token.error();

  // The MCP client's connections take the same token through the bearer seam.
  auto source = tovira_app_server::mcp::oauth::bearer_source(*runtime.sign_in().mcp_oauth());
  auto held = executor.block_on(source->bearer(server.resource()));
  ASSERT_TRUE(held) << held.error();
  // Both ways lead to the same stored token: with an hour to live it is not refreshed between the
  // two calls.
  EXPECT_EQ((*held)->access_token(), token->token());
  EXPECT_TRUE((*held)->is_current());

  // Interrupting all work ends the sign-ins: no token is handed out any more.
  runtime.turns().interrupt_all();
  EXPECT_FALSE(token->is_current());
  EXPECT_FALSE((*held)->is_current());
  // Logout still answers as usual after the interruption.
  EXPECT_EQ(send("mcp/oauth/logout")["result"], oauth::Json({{"disconnected", true}}));
}

}  // namespace
