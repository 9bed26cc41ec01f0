// ChatGPT account sign-in and sign-out through the bridge request, against our own
// authorization service on 127.0.0.1 (its own signing keys, one-time codes, rotating
// refresh tokens) and a real application database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/providers/chatgpt_signin.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/providers/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/agent_server/providers/fixtures.hpp"
#include "tests/support/fake_auth_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/request.hpp"

namespace {

namespace chatgpt = tovira_app_server::providers::chatgpt;
namespace texts = tovira_app_server::providers::texts;
namespace async = tovira::platform::async;
namespace http = tovira::platform::http;
namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
using provider_tests::EnvGuard;
using provider_tests::J;
using tovira::testing::FakeAuthServer;
using Json = tovira::platform::json::Json;

// What the browser got back for one address. Status 0 with an empty body means that the fetch
// itself failed.
struct Page {
  int status = 0;
  std::string body;
};

// Fetches one address with a fresh client. The ten-second limit keeps a callback port that does
// not answer from blocking the thread that join_browser waits for.
Page visit(const std::string& url) {
  auto client = http::Client::create().value();
  http::Request r;
  r.url = url;
  r.total_timeout = std::chrono::seconds(10);
  auto got = client.fetch(std::move(r));
  if (!got) return {};
  return {got->status, got->body};
}

// Whether the TCP port listens on 127.0.0.1 only (read from the kernel's socket table).
std::vector<std::string> listen_addresses(int port) {
  std::vector<std::string> out;
  // Both tables are read so that a listener on a wildcard or an IPv6 address also appears, as an
  // extra entry in the result.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

int port_of(const std::string& redirect) { return std::stoi(redirect.substr(redirect.rfind(':') + 1)); }

// Gives each test its own home, database path, authorization service and async runtime. A test
// calls connect or run, which blocks until the reply is there, while a simulated browser works on
// other threads; join_browser then makes its records ready to read.
class SignIn : public ::testing::Test {
 protected:
  EnvGuard master_{"TOVIRA_MASTER_KEY", std::nullopt};
  tovira::testing::TempHome home_;
  std::filesystem::path db_ = home_ / "tovira.db";
  FakeAuthServer auth_;
  async::Runtime rt_{2};

  // What the test's browser did.
  struct Browser {
    // Guards the lists below while browser threads append to them. The tests read the lists
    // without the lock, which is sound once join_browser has returned.
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<FakeAuthServer::Visit> visits;
    std::vector<Page> pages;
    std::vector<std::string> listeners;  // addresses the callback port listened on
    // One thread for each opened address. Each has to be joined before this list is destroyed,
    // because destroying a joinable std::thread ends the process.
    std::vector<std::thread> threads;
  };
  // Shared, because each opener and each browser thread keeps its own reference to the record.
  std::shared_ptr<Browser> browser_ = std::make_shared<Browser>();

  // The threads use auth_ through a plain pointer, so they must end before the members are
  // destroyed. After join_browser the list is empty and nothing is joined twice.
  ~SignIn() override {
    for (auto& t : browser_->threads) t.join();
  }

  // Points the sign-in at the local authorization service. The limit is how long it waits for the
  // callback; tests shorten it to reach the time-out or to bound a slow run.
  chatgpt::Service service(std::chrono::seconds limit = std::chrono::seconds(30)) {
    chatgpt::Service s;
    s.auth_origin = auth_.origin();
    s.api_base = "https://api.example.test/v1";
    s.callback_limit = limit;
    return s;
  }

  // A browser that visits the authorization page, then the addresses `script` gives it.
  using Script = std::function<std::vector<std::string>(const FakeAuthServer::Visit&)>;
  // Returns an opener that only starts a thread and comes back at once. The sign-in is thus free
  // to serve the callback that this thread will request.
  chatgpt::Opener browser(Script script = {}) {
    auto b = browser_;
    FakeAuthServer* auth = &auth_;
    return [b, auth, script](const std::string& url) -> std::expected<void, std::string> {
      // Held until the thread is in the list. The new thread takes the same mutex later, for its
      // records, and waits at most until this opener returns.
      std::lock_guard lock(b->mutex);
      b->opened.push_back(url);
      b->threads.emplace_back([b, auth, script, url] {
        auto v = auth->authorize(url);
        {
          // The listening addresses are read before any target is visited, because the port is
          // closed once the sign-in has its answer.
          std::lock_guard lock(b->mutex);
          b->visits.push_back(v);
          for (auto& a : listen_addresses(port_of(v.query["redirect_uri"]))) b->listeners.push_back(a);
        }
        // Without a script the browser behaves well and visits just the callback that the service
        // handed out.
        std::vector<std::string> targets = script ? script(v) : std::vector<std::string>{v.callback};
        // The targets are visited one after another, so pages[i] belongs to the i-th target of a
        // single sign-in. The lock is taken after the fetch, not across it.
        for (const auto& t : targets) {
          Page p = visit(t);
          std::lock_guard lock(b->mutex);
          b->pages.push_back(p);
        }
      });
      return {};
    };
  }

  // The request as the request table runs it, its answer in the reply envelope. A sign-out
  // without an integer provider id is refused by the table before it gets here.
  Json run(const std::string& method, const Json& params, chatgpt::Opener open, chatgpt::Service s) {
    return rt_.block_on(request(rt_, db_, method, params, std::move(open), std::move(s)));
  }
  // The arguments are taken by value, since a coroutine may be suspended after its caller's
  // temporaries are gone. The runtime is the exception and must outlive the task.
  static tovira::platform::async::Task<Json> request(tovira::platform::async::Runtime& runtime,
                                                     std::optional<std::filesystem::path> database, std::string method,
                                                     Json params, chatgpt::Opener open, chatgpt::Service s) {
    std::optional<tovira_app_server::rpc::Answer<Json>> answer;
    if (method == "provider/chatgpt/connect") {
      answer = co_await chatgpt::connect_request(runtime, std::move(database), std::move(params), std::move(open),
                                                 std::move(s));
    } else {
      // A missing id, a fraction such as 1.5 and a string such as "1" all give no integer here and
      // take the refusal path.
      auto id = json::as_i64(params.value("providerId", Json()));
      if (!id) {
        // The request table's own refusal, before any sign-out is asked.
        auto table = tovira_app_server::runtime::Runtime::create(std::filesystem::temp_directory_path(), database);
        // This reply comes complete from a real request table, so it is returned as it is and not
        // wrapped in an envelope a second time.
        co_return tovira::testing::request(table, method, params);
      }
      answer = co_await chatgpt::disconnect_request(runtime, std::move(database), *id, std::move(s));
    }
    // The envelope gets the fixed id 7, which is why whole replies compared in the tests contain
    // "id":7.
    co_return tovira_app_server::rpc::answer_envelope(Json(7), std::move(*answer));
  }
  Json connect(const Json& params, chatgpt::Opener open, chatgpt::Service s) {
    return run("provider/chatgpt/connect", params, std::move(open), std::move(s));
  }
  Json connect(const Json& params) { return connect(params, browser(), service()); }

  // An empty string means that the reply had no error, so a comparison with an expected text also
  // fails when the request unexpectedly succeeds.
  static std::string error_of(const Json& reply) {
    return reply.contains("error") ? reply["error"]["message"].get<std::string>() : std::string();
  }
  // Returns the column as stored, still sealed. The connection is opened anew on each call, so the
  // value is what other connections have committed by then.
  std::string stored(int64_t id) {
    auto conn = sqlite::Connection::open(db_, sqlite::Open::ReadOnly).value();
    auto st = conn.prepare("SELECT api_key FROM providers WHERE id=?").value();
    MUST(st.bind(1, id));
    MUST(st.step());
    return st.text(0);
  }
  // The row's change counter. The sign-out tests compare it before and after to show that the
  // record was written exactly once.
  int64_t revision(int64_t id) {
    auto conn = sqlite::Connection::open(db_, sqlite::Open::ReadOnly).value();
    auto st = conn.prepare("SELECT revision FROM providers WHERE id=?").value();
    MUST(st.bind(1, id));
    MUST(st.step());
    return st.i64(0);
  }
  // A failed first sign-in may leave no database file, or a file without the table. Both count as
  // zero providers instead of failing on a read-only open or on the query.
  int64_t provider_count() {
    if (!std::filesystem::exists(db_)) return 0;
    auto conn = sqlite::Connection::open(db_, sqlite::Open::ReadOnly).value();
    auto st = conn.prepare("SELECT count(*) FROM sqlite_master WHERE name='providers'").value();
    MUST(st.step());
    if (st.i64(0) == 0) return 0;
    auto c = conn.prepare("SELECT count(*) FROM providers").value();
    MUST(c.step());
    return c.i64(0);
  }
  // Opens the sealed column and decodes the record. A value that cannot be opened or decoded makes
  // value() throw, which fails the test.
  chatgpt::Account account(int64_t id) { return chatgpt::decode_account(db_, stored(id)).value(); }
  // The reply of connect can arrive before the browser thread has noted its page, so this comes
  // before reading browser_. The list is emptied because joining the same thread again would
  // throw.
  void join_browser() {
    for (auto& t : browser_->threads) t.join();
    browser_->threads.clear();
  }
};

// The whole good path at once: what the reply shows, what the row holds, what the authorization
// page was asked, and what the browser saw at the end.
TEST_F(SignIn, NewProviderIsSavedSealedAndTheBrowserIsTold) {
  Json reply = connect(Json::object({{"model", "  gpt-5.1-codex  "}}));
  ASSERT_TRUE(reply.contains("result")) << json::dump(reply);
  join_browser();
  int64_t id = reply["result"]["id"].get<int64_t>();
  EXPECT_EQ(reply["result"]["name"], "ChatGPT · me@example.com");
  EXPECT_EQ(reply["result"]["type"], "chatgpt-plan");
  EXPECT_EQ(json::dump(reply).find("access-"), std::string::npos);  // no token reaches the page

  // The sealed text is checked first for readable tokens, then opened through account to see that
  // the right ones are inside.
  std::string sealed = stored(id);
  EXPECT_TRUE(sealed.starts_with("enc:v1:"));
  EXPECT_EQ(sealed.find("refresh-"), std::string::npos);
  auto a = account(id);
  EXPECT_EQ(a.client_id, "oaiapp_test_client");
  EXPECT_EQ(a.subject, "user-1");
  EXPECT_EQ(a.label, "me@example.com");
  EXPECT_FALSE(a.id_token.empty());
  EXPECT_TRUE(a.access_token.starts_with("access-"));
  // Refresh tokens rotate, so the saved one has to be among those that the service still accepts.
  EXPECT_TRUE(auth_.live_refresh_tokens().contains(a.refresh_token));

  ASSERT_EQ(browser_->visits.size(), 1u);
  auto& q = browser_->visits[0].query;
  // A first sign-in has no client id of its own yet and sends this general one. The id stored
  // above is the one that came back from the service.
  EXPECT_EQ(q["client_id"], "dynamic_agent_client");
  EXPECT_EQ(q["agent_name_hint"], "Tovira");
  EXPECT_FALSE(q.contains("id_token_hint"));
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["scope"], std::string(chatgpt::kScope));
  EXPECT_EQ(q["resource"], "https://api.example.test/v1");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // An S256 challenge is a SHA-256 digest of 32 bytes in base64url without padding: 256 bits at 6
  // bits a character need 43 characters. The state and the nonce have the same length.
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  EXPECT_EQ(q["state"].size(), 43u);
  EXPECT_EQ(q["nonce"].size(), 43u);
  EXPECT_NE(q["state"], q["nonce"]);
  EXPECT_TRUE(q["ext_agent_host_id"].starts_with("urn:uuid:"));
  // The address is rebuilt from its own port, so the scheme, the host and the path are fixed and
  // the port number alone may vary.
  EXPECT_EQ(q["redirect_uri"], "http://127.0.0.1:" + std::to_string(port_of(q["redirect_uri"])) + "/auth/callback");
  // Looks at the raw address, because the query map is already decoded and no longer shows that
  // the spaces between the scopes were sent as plus signs.
  EXPECT_NE(browser_->opened[0].find("scope=openid+profile+email"), std::string::npos);
  // The callback port listened on the loopback address alone.
  EXPECT_EQ(browser_->listeners, std::vector<std::string>{"0100007F"});
  ASSERT_EQ(browser_->pages.size(), 1u);
  EXPECT_EQ(browser_->pages[0].status, 200);
  EXPECT_EQ(browser_->pages[0].body, texts::kPageDone);
  // The listener is gone once the sign-in ended.
  EXPECT_TRUE(listen_addresses(port_of(q["redirect_uri"])).empty());
}

// Requests that do not belong to this sign-in get an error page but must not end it, or any local
// program could cancel a sign-in by calling the port.
TEST_F(SignIn, StrayRequestsAndAWrongStateAreRefusedAndTheWaitGoesOn) {
  auto script = [](const FakeAuthServer::Visit& v) {
    std::string base = v.query.at("redirect_uri");
    std::string origin = base.substr(0, base.find("/auth/callback"));
    std::string wrong = v.callback;
    // Skips the six characters of "state=" and replaces the 43 of the value with as many others,
    // so the request has the right shape and fails on the value alone.
    wrong.replace(wrong.find("state=") + 6, 43, std::string(43, 'A'));
    // In order: another path, the right code with a wrong state, the right code without a state,
    // and last the real callback.
    return std::vector<std::string>{origin + "/favicon.ico", wrong, base + "?code=" + v.code, v.callback};
  };
  Json reply = connect(Json::object({{"model", "gpt-5"}}), browser(script), service());
  ASSERT_TRUE(reply.contains("result")) << json::dump(reply);
  join_browser();
  ASSERT_EQ(browser_->pages.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(browser_->pages[i].status, 400);
    EXPECT_EQ(browser_->pages[i].body, texts::kPageBadCallback);
  }
  EXPECT_EQ(browser_->pages[3].body, texts::kPageDone);
  // Two of the refused requests carried the real code. A single exchange shows that they were
  // turned away before the code was used.
  EXPECT_EQ(auth_.code_exchanges(), 1);
}

// Idle local connections to the callback port (another program, a pre-connecting browser)
// are read side by side with the browser's own: its callback completes the sign-in at once.
TEST_F(SignIn, IdleLocalConnectionsDoNotHoldBackTheCallback) {
  // The sockets are opened on the browser thread and closed by the test, so the list is shared
  // between the two.
  auto idle = std::make_shared<std::vector<int>>();
  auto script = [idle](const FakeAuthServer::Visit& v) {
    int port = port_of(v.query.at("redirect_uri"));
    // The connections are made before the callback is visited and send nothing, so all of them are
    // already waiting when the real request arrives.
    for (int i = 0; i < 40; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) idle->push_back(fd);
    }
    return std::vector<std::string>{v.callback};
  };
  auto started = std::chrono::steady_clock::now();
  // The limit of 20 seconds is twice the time allowed below, so a sign-in that got through only by
  // sitting out the limit would be noticed.
  Json reply = connect(Json::object({{"model", "gpt-5"}}), browser(script), service(std::chrono::seconds(20)));
  auto took = std::chrono::steady_clock::now() - started;
  join_browser();
  // Closed after the join, so the connections stay idle for the whole sign-in and no other thread
  // still uses the list.
  for (int fd : *idle) ::close(fd);
  // Had some connections failed, the quick answer would prove less, so all 40 must have been open.
  EXPECT_EQ(idle->size(), 40u);
  ASSERT_TRUE(reply.contains("result")) << json::dump(reply);
  ASSERT_EQ(browser_->pages.size(), 1u);
  EXPECT_EQ(browser_->pages[0].body, texts::kPageDone);
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Each case breaks one step after the browser has come back. The request must give that step's
// message, the browser must see the failure page, and no provider may be saved.
TEST_F(SignIn, FailuresAfterTheCallbackStoreNothing) {
  // Empty knobs leave the service in its normal state, and an empty callback lets the browser
  // visit the real one, so a case names just what it changes.
  struct Case {
    std::string name;
    std::function<void(FakeAuthServer::Knobs&)> knobs;
    std::function<std::string(const FakeAuthServer::Visit&)> callback;
    std::string error;
  };
  // The client id is bad when it is too short (3 bytes), too long (7 + 250 = 257 bytes) or absent,
  // and all three give the same message. The forced 503 status appears in its message as text.
  std::vector<Case> cases = {
      {"error field",
       {},
       [](const FakeAuthServer::Visit& v) { return v.callback + "&error=access_denied"; },
       texts::kNotAuthorized},
      {"no code",
       {},
       [](const FakeAuthServer::Visit& v) {
         return v.query.at("redirect_uri") + "?state=" + v.query.at("state") + "&client_id=oaiapp_test_client";
       },
       texts::kNoCode},
      {"short client id", [](FakeAuthServer::Knobs& k) { k.client_id = "abc"; }, {}, texts::kNoClientId},
      {"long client id",
       [](FakeAuthServer::Knobs& k) { k.client_id = "oaiapp_" + std::string(250, 'x'); },
       {},
       texts::kNoClientId},
      {"no client id", [](FakeAuthServer::Knobs& k) { k.send_client_id = false; }, {}, texts::kNoClientId},
      {"foreign signing key",
       [](FakeAuthServer::Knobs& k) { k.sign_with_foreign_key = true; },
       {},
       texts::kIdentityFailed},
      {"other audience",
       [](FakeAuthServer::Knobs& k) { k.audience = "oaiapp_someone_else"; },
       {},
       texts::kIdentityFailed},
      {"no scope", [](FakeAuthServer::Knobs& k) { k.scope = "openid email"; }, {}, texts::kNoScope},
      {"token service refuses",
       [](FakeAuthServer::Knobs& k) { k.token_status = 503; },
       {},
       tovira_app_server::providers::fill(texts::kAuthStatus, "503")},
  };
  for (const auto& c : cases) {
    // Starts from default knobs in each round, so a fault set for one case does not carry over
    // into the next.
    FakeAuthServer::Knobs k;
    if (c.knobs) c.knobs(k);
    auth_.set_knobs(k);
    auto cb = c.callback;
    Script script;
    if (cb) script = [cb](const FakeAuthServer::Visit& v) { return std::vector<std::string>{cb(v)}; };
    Json reply = connect(Json::object({{"model", "gpt-5"}}), browser(script), service());
    join_browser();
    EXPECT_EQ(error_of(reply), c.error) << c.name;
    // Pages pile up over the cases, so the last one belongs to this case. The list has to be
    // non-empty before back() may be called.
    ASSERT_FALSE(browser_->pages.empty()) << c.name;
    EXPECT_EQ(browser_->pages.back().body, texts::kPageFailed) << c.name;
    // Counted after each case rather than once at the end, so that the case that left a row is
    // named.
    EXPECT_EQ(provider_count(), 0) << c.name;
  }
}

// An address of 254 bytes is used as the label; one more byte and the label falls back to
// "ChatGPT" while the sign-in still succeeds.
TEST_F(SignIn, TheLabelIsTheEmailUpTo254Bytes) {
  for (std::size_t size : {std::size_t(254), std::size_t(255)}) {
    auto k = auth_.knobs();
    // "@a.com" takes 6 bytes, so size - 6 letters before it make an address of exactly the wanted
    // length: 248 + 6 = 254.
    k.email = std::string(size - 6, 'm') + "@a.com";
    auth_.set_knobs(k);
    Json reply = connect(J(R"({"model":"gpt-5"})"));
    ASSERT_TRUE(reply.contains("result")) << json::dump(reply);
    join_browser();
    std::string label = account(reply["result"]["id"].get<int64_t>()).label;
    EXPECT_EQ(label, size == 254 ? k.email : std::string("ChatGPT")) << size;
    // With the fallback label the provider is named "ChatGPT · ChatGPT".
    EXPECT_EQ(reply["result"]["name"], "ChatGPT · " + label);
  }
}

TEST_F(SignIn, AReplayedCodeIsRefused) {
  ASSERT_TRUE(connect(Json::object({{"model", "gpt-5"}})).contains("result"));
  join_browser();
  std::string spent = browser_->visits.at(0).code;
  // The callback uses the state of the new sign-in, so it passes the state check, and the used
  // code is the one thing wrong with it.
  auto replay = [spent](const FakeAuthServer::Visit& v) {
    return std::vector<std::string>{v.query.at("redirect_uri") + "?state=" + v.query.at("state") + "&code=" + spent +
                                    "&client_id=oaiapp_test_client"};
  };
  Json reply = connect(Json::object({{"model", "gpt-5"}}), browser(replay), service());
  join_browser();
  // The refusal comes from the token service, so its status 400 is what the message carries.
  EXPECT_EQ(error_of(reply), tovira_app_server::providers::fill(texts::kAuthStatus, "400"));
  // The one row is from the first sign-in; the replay neither added a second nor removed it.
  EXPECT_EQ(provider_count(), 1);
}

TEST_F(SignIn, RequestChecksComeBeforeAnyPortIsOpened) {
  int opened = 0;
  // Counts its calls and reports success without visiting anything, so a request that got past the
  // checks would show up in the counter.
  chatgpt::Opener count = [&](const std::string&) -> std::expected<void, std::string> {
    ++opened;
    return {};
  };
  // The model may not be missing, empty, blank, split by a space, non-ASCII or 161 characters
  // long. A provider id that is zero, negative or a fraction gets the same message as a bad model.
  for (Json params : {J(R"({})"), J(R"({"model":""})"), J(R"({"model":"  "})"), J(R"({"model":"gpt 5"})"),
                      J(R"({"model":"gpt-é"})"), Json::object({{"model", std::string(161, 'a')}}),
                      J(R"({"providerId":0})"), J(R"({"providerId":-3})"), J(R"({"providerId":2.5})")}) {
    EXPECT_EQ(error_of(connect(params, count, service())), texts::kBadModelId) << json::dump(params);
  }
  EXPECT_EQ(opened, 0);
  // The existing account is read first; with no database yet, its opener's text.
  EXPECT_EQ(error_of(connect(J(R"({"providerId":7})"), count, service())), texts::kOpenFailed);
  EXPECT_EQ(opened, 0);
  // An opener can fail, and its own text then becomes the error of the request.
  chatgpt::Opener broken = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string(texts::kOpenBrowser));
  };
  EXPECT_EQ(error_of(connect(J(R"({"model":"gpt-5"})"), broken, service())), texts::kOpenBrowser);
}

TEST_F(SignIn, NoCallbackEndsWithATimeOutAndFreesThePort) {
  std::string seen;
  // Keeps the address but visits nothing, like a user who closes the browser window.
  chatgpt::Opener silent = [&](const std::string& url) -> std::expected<void, std::string> {
    seen = url;
    return {};
  };
  Json reply = connect(J(R"({"model":"gpt-5"})"), silent, service(std::chrono::seconds(1)));
  EXPECT_EQ(error_of(reply), texts::kSignInTimeout);
  auto q = seen.find("redirect_uri=");
  ASSERT_NE(q, std::string::npos);
  std::string port = seen.substr(q + std::string("redirect_uri=http%3A%2F%2F127.0.0.1%3A").size());
  port = port.substr(0, port.find('%'));
  EXPECT_TRUE(listen_addresses(std::stoi(port)).empty());
}

// A sign-in with a provider id renews that row in place, and only for the ChatGPT account it
// already belongs to.
TEST_F(SignIn, SigningInAgainRenewsTheSameAccount) {
  Json first = connect(J(R"({"model":"gpt-5"})"));
  ASSERT_TRUE(first.contains("result"));
  join_browser();
  int64_t id = first["result"]["id"].get<int64_t>();
  auto before = account(id);

  Json again = connect(Json::object({{"providerId", id}}));
  ASSERT_TRUE(again.contains("result")) << json::dump(again);
  join_browser();
  // Visit 0 was the first sign-in. The second one sends the stored client id and the old identity
  // token as a hint, in place of the general client id and the agent name.
  auto& q = browser_->visits.at(1).query;
  EXPECT_EQ(q["client_id"], "oaiapp_test_client");
  EXPECT_EQ(q["id_token_hint"], before.id_token);
  EXPECT_FALSE(q.contains("agent_name_hint"));
  auto after = account(id);
  EXPECT_NE(after.access_token, before.access_token);
  EXPECT_EQ(provider_count(), 1);

  // Another ChatGPT account picked in the browser is refused and changes nothing.
  auto k = auth_.knobs();
  k.subject = "user-2";
  auth_.set_knobs(k);
  // The sealed text is compared as a whole, so rewriting the row at all with different text would
  // be noticed, not just a change of account.
  std::string kept = stored(id);
  EXPECT_EQ(error_of(connect(Json::object({{"providerId", id}}))), texts::kOtherAccount);
  join_browser();
  EXPECT_EQ(stored(id), kept);
}

TEST_F(SignIn, TwoSignInsAtOnceEachKeepTheirOwnPort) {
  // Hands the first sign-in's address to the test thread. Waiting on its future ensures that the
  // first sign-in has reached its opener before the second one starts.
  std::promise<std::string> first_url;
  chatgpt::Opener hold = [&](const std::string& url) -> std::expected<void, std::string> {
    first_url.set_value(url);
    return {};
  };
  // connect blocks until the callback comes, so the first sign-in needs a thread of its own while
  // the test runs the second.
  auto first = std::async(std::launch::async, [&] { return connect(J(R"({"model":"gpt-a"})"), hold, service()); });
  std::string held = first_url.get_future().get();
  Json second = connect(J(R"({"model":"gpt-b"})"));
  ASSERT_TRUE(second.contains("result")) << json::dump(second);
  // The second sign-in has finished by now, and the first must still be waiting: a callback
  // completes the sign-in whose port it came to and no other.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  (void)browser()(held);  // now the first one's browser comes back
  Json done = first.get();
  ASSERT_TRUE(done.contains("result")) << json::dump(done);
  join_browser();
  // The second sign-in visited its page first, so it is visit 0 here and the held one is visit 1.
  EXPECT_NE(browser_->visits.at(0).query["redirect_uri"], browser_->visits.at(1).query["redirect_uri"]);
  EXPECT_EQ(provider_count(), 2);
}

// A busy database holds the sign-out's write back; meanwhile the only io thread keeps
// serving other tasks, because the write waits on the blocking pool, not on that thread.
TEST_F(SignIn, SignOutWaitsForABusyDatabaseOffTheIoThread) {
  // All tokens are empty, so there is nothing to revoke and no request is made. What remains of
  // the sign-out is its database work, which this test is about.
  chatgpt::Account signed_out{"oaiapp_c", "user-1", "me", "", "", "", 0};
  Json save = Json::object({{"name", "c"},
                            {"type", "chatgpt-plan"},
                            {"baseUrl", "https://api.example.test/v1"},
                            {"apiProtocol", "responses"},
                            {"apiKey", signed_out.to_text()},
                            {"models", Json::array({"gpt-5"})}});
  auto saved = tovira_app_server::providers::mutations::save_account_provider(db_, save, false);
  ASSERT_TRUE(saved) << saved.error();
  int64_t id = (*saved)["id"].get<int64_t>();
  int64_t rev = revision(id);

  // BEGIN IMMEDIATE takes SQLite's write lock at once and keeps it until the ROLLBACK below, so
  // the sign-out's write cannot go through in between.
  auto writer = sqlite::Connection::open(db_, sqlite::Open::ReadWrite).value();
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
  async::Runtime one(1);
  std::atomic<int> ticks{0};
  // A tick every 5 ms, 1000 times, lasts at least 5 seconds. The ticker therefore cannot run out
  // within the 3 seconds the test watches it.
  one.spawn([&ticks]() -> async::Task<void> {
    for (int i = 0; i < 1000; ++i) {
      co_await async::sleep(std::chrono::milliseconds(5));
      ticks.fetch_add(1);
    }
  });
  chatgpt::Service s = service();
  // block_on holds its calling thread until the reply is there, so it runs on a separate one and
  // leaves this thread to watch the ticks and release the lock.
  auto reply = std::async(std::launch::async, [&] {
    return one.block_on(request(one, db_, "provider/chatgpt/disconnect", Json::object({{"providerId", id}}), {}, s));
  });
  // Well inside the database's busy timeout, the io thread must have run the ticker on.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Twenty ticks take about a tenth of a second on a free io thread. The time limit ends the loop
  // if the thread is stuck.
  while (ticks.load() < 20 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read before the lock is released, so ticks made after the ROLLBACK cannot hide a stall.
  int seen = ticks.load();
  ASSERT_TRUE(writer.exec("ROLLBACK"));
  EXPECT_GE(seen, 20) << "the io thread stalled behind the busy database";
  Json out = reply.get();
  EXPECT_EQ(json::dump(out), R"({"jsonrpc":"2.0","id":7,"result":{"revoked":true}})");
  // The delayed write went through exactly once after the lock was released.
  EXPECT_EQ(revision(id), rev + 1);
}

TEST_F(SignIn, SignOutRevokesAndClears) {
  Json first = connect(J(R"({"model":"gpt-5"})"));
  ASSERT_TRUE(first.contains("result"));
  join_browser();
  int64_t id = first["result"]["id"].get<int64_t>();
  // Taken before the sign-out, because the record no longer holds it afterwards.
  std::string refresh = account(id).refresh_token;
  int64_t rev = revision(id);

  Json out = run("provider/chatgpt/disconnect", Json::object({{"providerId", id}}), {}, service());
  EXPECT_EQ(json::dump(out["result"]), R"({"revoked":true})");
  // Exactly one revocation is sent, and it names the refresh token.
  EXPECT_EQ(auth_.revoked(), std::vector<std::string>{refresh});
  // The client id and the subject stay in the record while the tokens and the expiry go, so a
  // later sign-in can still be tied to the same account.
  auto cleared = account(id);
  EXPECT_EQ(cleared.client_id, "oaiapp_test_client");
  EXPECT_EQ(cleared.subject, "user-1");
  EXPECT_TRUE(cleared.id_token.empty() && cleared.access_token.empty() && cleared.refresh_token.empty());
  EXPECT_EQ(cleared.expires_at, 0);
  // Even without tokens the record is stored sealed, not as plain text.
  EXPECT_TRUE(stored(id).starts_with("enc:v1:"));
  EXPECT_EQ(revision(id), rev + 1);

  // Nothing left to revoke: no request, revoked true.
  out = run("provider/chatgpt/disconnect", Json::object({{"providerId", id}}), {}, service());
  EXPECT_EQ(json::dump(out["result"]), R"({"revoked":true})");
  // Still one, so the repeated sign-out did not contact the service again.
  EXPECT_EQ(auth_.revoked().size(), 1u);

  // After sign-out, a new sign-in on the provider sends neither hint.
  ASSERT_TRUE(connect(Json::object({{"providerId", id}})).contains("result"));
  join_browser();
  EXPECT_FALSE(browser_->visits.back().query.contains("id_token_hint"));
  EXPECT_FALSE(browser_->visits.back().query.contains("agent_name_hint"));

  // A refused revocation still clears the record.
  auto k = auth_.knobs();
  k.revoke_status = 400;
  auth_.set_knobs(k);
  out = run("provider/chatgpt/disconnect", Json::object({{"providerId", id}}), {}, service());
  // The reply is a result and not an error: the caller learns that the service refused, while the
  // local tokens are gone all the same.
  EXPECT_EQ(json::dump(out["result"]), R"({"revoked":false})");
  EXPECT_TRUE(account(id).refresh_token.empty());
}

// Covers two kinds of competing writer: one that holds the accounts lock, for which the sign-out
// waits, and one that ignores it, which the sign-out has to notice before it writes.
TEST_F(SignIn, SignOutWaitsForTheAccountsLockAndRefusesARowChangedMeanwhile) {
  Json first = connect(J(R"({"model":"gpt-5"})"));
  ASSERT_TRUE(first.contains("result"));
  join_browser();
  int64_t id = first["result"]["id"].get<int64_t>();

  // Holds the same lock file that the sign-out uses for this database, as another account
  // operation would.
  auto lock = chatgpt::lock_accounts(chatgpt::accounts_lock_path(db_)).value();
  auto pending = std::async(std::launch::async, [&] {
    return run("provider/chatgpt/disconnect", Json::object({{"providerId", id}}), {}, service());
  });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Nothing was revoked yet, so the lock is taken before the service is asked and not just before
  // the row is written.
  EXPECT_TRUE(auth_.revoked().empty());
  { auto released = std::move(lock); }
  EXPECT_EQ(json::dump(pending.get()["result"]), R"({"revoked":true})");

  // Another writer (one that does not take the lock) replaces the record while the
  // revocation is on its way: the sign-out refuses to overwrite it.
  ASSERT_TRUE(connect(Json::object({{"providerId", id}})).contains("result"));
  join_browser();
  // Made from the current record with its tokens, so the row can still be opened later and its
  // refresh token checked.
  std::string replacement = tovira_app_server::credentials::seal_credential(db_, account(id).to_text(), false).value();
  // Stands in for the authorization service. Its handler runs during the revocation, that is,
  // after the sign-out has read the record and before it clears it.
  tovira::testing::LoopbackHttpServer racing;
  racing.route("POST", "/api/accounts/oauth/revoke", [&](const tovira::testing::RecordedRequest&) {
    auto conn = sqlite::Connection::open(db_, sqlite::Open::ReadWrite).value();
    // A plain UPDATE that leaves the revision as it was, so the changed key text itself has to
    // reveal the other writer.
    MUST(conn.execute("UPDATE providers SET api_key=? WHERE id=?", replacement, id));
    return tovira::testing::Reply::json(200, "{}");
  });
  chatgpt::Service s = service();
  s.auth_origin = racing.base_url();
  EXPECT_EQ(error_of(run("provider/chatgpt/disconnect", Json::object({{"providerId", id}}), {}, s)),
            texts::kSignOutChanged);
  // The other writer's value is still there unchanged, and its tokens were not cleared.
  EXPECT_EQ(stored(id), replacement);
  EXPECT_FALSE(account(id).refresh_token.empty());
}

TEST_F(SignIn, SignOutRequestChecks) {
  // These ids are not integers, so the request table answers them and the sign-out itself is not
  // started.
  for (Json params : {J(R"({})"), J(R"({"providerId":1.5})"), J(R"({"providerId":"1"})")}) {
    Json out = run("provider/chatgpt/disconnect", params, {}, service());
    EXPECT_EQ(error_of(out), texts::kBadId);
    EXPECT_EQ(out["error"]["code"], -32602);
  }
  ASSERT_TRUE(connect(J(R"({"model":"gpt-5"})")).contains("result"));
  join_browser();
  // An integer id without a matching row passes the table's check and is refused by the sign-out
  // with a message of its own.
  EXPECT_EQ(error_of(run("provider/chatgpt/disconnect", J(R"({"providerId":99})"), {}, service())),
            texts::kNoAccountRow);
  // An unreachable service: not revoked, cleared all the same.
  chatgpt::Service away = service();
  // Port 1 on the loopback address is expected to have no listener, so the connection fails at
  // once and the test need not wait for a time-out.
  away.auth_origin = "http://127.0.0.1:1";
  Json out = run("provider/chatgpt/disconnect", J(R"({"providerId":1})"), {}, away);
  EXPECT_EQ(json::dump(out["result"]), R"({"revoked":false})");
  EXPECT_TRUE(account(1).access_token.empty());
}

TEST_F(SignIn, WithoutADatabaseNothingIsAsked) {
  // The opener is left empty, since the request has to be refused before there is an address to
  // open.
  Json out = rt_.block_on(
      request(rt_, std::nullopt, "provider/chatgpt/connect", Json::object({{"model", "m"}}), {}, service()));
  EXPECT_EQ(error_of(out), texts::kNoDatabase);
}

// The second call must return the stored id rather than make a new one, so the authorization
// service sees the same host at each sign-in.
TEST_F(SignIn, HostIdIsMadeOnceAndKept) {
  std::string a = chatgpt::host_id(db_).value();
  EXPECT_EQ(chatgpt::host_id(db_).value(), a);
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters, which makes 45
  // with the 9 of "urn:uuid:".
  EXPECT_EQ(a.size(), std::string("urn:uuid:").size() + 36);
}

}  // namespace

namespace {

// The running application serves the sign-out from its request loop.
TEST(SignOutInTheApplication, TheExecutableAnswersIt) {
  std::filesystem::path exe = std::filesystem::path(TOVIRA_BINARY_DIR) / "desktop" / "tovira";
  // The test depends on another build target, so it is skipped rather than failed when that was
  // not built.
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << "the tovira executable is not built";
  EnvGuard master("TOVIRA_MASTER_KEY", std::nullopt);
  tovira::testing::TempHome home;
  // The program is started below with HOME set to this directory and is given no database path, so
  // the file has to lie where the program looks by itself.
  std::filesystem::path db = home / ".tovira" / "tovira.db";
  // A signed-out account: nothing to revoke, so no request leaves the machine.
  chatgpt::Account signed_out{"oaiapp_c", "user-1", "me", "", "", "", 0};
  Json save = Json::object({{"name", "c"},
                            {"type", "chatgpt-plan"},
                            {"baseUrl", std::string(chatgpt::kApiBase)},
                            {"apiProtocol", "responses"},
                            {"apiKey", signed_out.to_text()},
                            {"models", Json::array({"gpt-5"})}});
  // Writes the row through the normal save, which also creates the database and the master key
  // beside it that the program will need to open the record.
  auto saved = tovira_app_server::providers::mutations::save_account_provider(db, save, false);
  ASSERT_TRUE(saved) << saved.error();
  std::string frame = R"({"jsonrpc":"2.0","id":5,"method":"provider/chatgpt/disconnect","params":{"providerId":)" +
                      std::to_string((*saved)["id"].get<int64_t>()) + "}}";
  // The input stays open until the reply is out (at most a minute): the end of input ends the
  // server, and a slow start (a sanitizer build) must not turn into a shutdown mid-request.
  std::string reply = tovira::testing::shell_quote((home.path() / "reply").string());
  // The loop checks every 0.1 seconds, at most 600 times, whether the reply file has content. env
  // -i starts the program with HOME and PATH alone, so settings of the calling shell do not reach
  // it, and its error output is dropped to keep the compared text clean.
  std::string out = tovira::testing::run_command(
      "(printf '%s\\n' " + tovira::testing::shell_quote(frame) + "; i=0; while [ ! -s " + reply +
      " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done) | env -i HOME=" +
      tovira::testing::shell_quote(home.path().string()) + " PATH=/usr/bin:/bin " +
      tovira::testing::shell_quote(exe.string()) + " --stdio > " + reply + " 2>/dev/null; cat " + reply);
  // Compares the complete standard output, so any extra line printed by the program in --stdio
  // mode also fails the test.
  EXPECT_EQ(out, "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"revoked\":true}}\n");
}

}  // namespace
