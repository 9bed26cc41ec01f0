// ChatGPT account tokens against a loopback sign-in service and a real providers table.
#include "agent_server/chat_model/chatgpt_access.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "agent_server/chat_model/texts.hpp"
#include "agent_server/credentials/credentials.hpp"
#include "agent_server/providers/chatgpt.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace texts = cm::texts;
namespace sqlite = tovira::platform::sqlite;
namespace json = tovira::platform::json;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;
using Json = tovira::platform::json::Json;

// The clock counts milliseconds, while the stored expires_at values count seconds. The tests
// therefore write expiries as 1700000000 plus an offset.
constexpr tovira::platform::time::Millis kNow = 1700000000000;  // Unix seconds 1700000000
constexpr const char* kMasterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Gives a test its own database file under a temporary home. home must stay declared before db,
// because db's initializer uses it.
struct AccountDb {
  tovira::testing::TempHome home;
  std::filesystem::path db = home / "tovira.db";

  // The key enters the environment before account() seals anything, and the destructor takes it
  // out again. Two of these alive at once would share that one variable, and the first to go would
  // remove it for both.
  AccountDb() {
    ::setenv("TOVIRA_MASTER_KEY", kMasterKey, 1);
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate).value();
    MUST(conn.exec(
        "CREATE TABLE providers (id INTEGER PRIMARY KEY, name TEXT, type TEXT, api_key TEXT, enabled INTEGER, "
        "revision INTEGER)"));
  }
  ~AccountDb() { ::unsetenv("TOVIRA_MASTER_KEY"); }

  // Returns the sealed text of a record without storing it; insert() does that. An empty access
  // argument also empties the refresh token, which gives the signed-out record used in Refusals.
  std::string account(int64_t expires_at, const std::string& access = "old-access") {
    Json a = Json::object();
    a["client_id"] = "app_client";
    a["subject"] = "user-1";
    a["label"] = "me@example.com";
    a["id_token"] = "";
    a["access_token"] = access;
    // The space is deliberate: it shows up as "old+refresh" in the form body, so the refresh test
    // also covers the encoding.
    a["refresh_token"] = access.empty() ? "" : "old refresh";
    a["expires_at"] = expires_at;
    return tovira_app_server::credentials::seal_credential(db, json::dump(a), false).value();
  }
  // Passing std::nullopt leaves the revision column out of the INSERT, so the row holds NULL
  // instead of a number.
  void insert(int64_t id, const std::string& stored, int enabled = 1, std::optional<int64_t> revision = 1) {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWrite).value();
    if (revision)
      MUST(conn.execute(
          "INSERT INTO providers (id, name, type, api_key, enabled, revision) VALUES (?, 'c', 'chatgpt-plan', ?, ?, ?)",
          id, stored, enabled, *revision));
    else
      MUST(
          conn.execute("INSERT INTO providers (id, name, type, api_key, enabled) VALUES (?, 'c', 'chatgpt-plan', ?, ?)",
                       id, stored, enabled));
  }
  // Returns the sealed text as it stands, so tests can compare rows for equality and prove that
  // nothing was written. Parameters are bound from 1, while columns are read from 0.
  std::pair<std::string, std::optional<int64_t>> row(int64_t id) {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadOnly).value();
    auto st = conn.prepare("SELECT api_key, revision FROM providers WHERE id = ?").value();
    MUST(st.bind(1, id));
    MUST(st.step());
    std::optional<int64_t> revision;
    if (st.type(1) != sqlite::Type::Null) revision = st.i64(1);
    return {st.text(0), revision};
  }
  tovira_app_server::providers::chatgpt::Account decoded(int64_t id) {
    return tovira_app_server::providers::chatgpt::decode_account(db, row(id).first).value();
  }
};

// A sign-in service that answers with the same new tokens every time and counts its calls. The
// handler captures this, so the object has to stay where it was built. The counter is atomic
// because the handler may run on another thread than the test body.
struct SignIn {
  LoopbackHttpServer server;
  std::atomic<int> calls{0};
  SignIn(int expires_in = 3600) {
    server.route("POST", "/api/accounts/oauth/token", [this, expires_in](const RecordedRequest&) {
      ++calls;
      return Reply::json(200, R"({"access_token":"new-access","refresh_token":"new-refresh","expires_in":)" +
                                  std::to_string(expires_in) + "}");
    });
  }
  // Keeps a pointer to the clock, so the caller's clock must outlive the returned settings.
  cm::ChatgptSettings settings(const tovira::platform::time::Clock& clock) {
    cm::ChatgptSettings s;
    s.auth_base = server.base_url();
    s.api_base = "https://api.example.test/v1";
    s.clock = &clock;
    return s;
  }
};

TEST(ChatgptAccess, FreshTokenIsUsedAsStored) {
  AccountDb d;
  SignIn signin;
  tovira::platform::time::ManualClock clock(kNow);
  // 61 seconds left is just enough for the token to be used as it is; the next test shows that 60
  // is already too few.
  d.insert(1, d.account(1700000000 + 61));
  auto before = d.row(1);
  EXPECT_EQ(cm::chatgpt_access_token(d.db, 1, signin.settings(clock)).value(), "old-access");
  EXPECT_EQ(signin.calls, 0);
  EXPECT_EQ(d.row(1), before);
}

TEST(ChatgptAccess, ExpiringTokenIsRefreshedAndWrittenBack) {
  // The edge of the margin, the very moment of expiry, and a token long expired. A new fixture per
  // pass lets the counter start at zero and row 1 be free again.
  for (int64_t left : {60, 0, -500}) {
    AccountDb d;
    SignIn signin;
    tovira::platform::time::ManualClock clock(kNow);
    d.insert(1, d.account(1700000000 + left), 1, std::nullopt);
    EXPECT_EQ(cm::chatgpt_access_token(d.db, 1, signin.settings(clock)).value(), "new-access");
    EXPECT_EQ(signin.calls, 1);
    auto [stored, revision] = d.row(1);
    // The write-back must seal the record again, not leave plain JSON in the table.
    EXPECT_TRUE(stored.starts_with("enc:v1:"));
    EXPECT_EQ(revision, 2);  // a NULL revision counts as 1
    auto account = d.decoded(1);
    EXPECT_EQ(account.access_token, "new-access");
    EXPECT_EQ(account.refresh_token, "new-refresh");
    // The new expiry is the clock's time in seconds plus the service's expires_in: 1700000000 +
    // 3600 = 1700003600.
    EXPECT_EQ(account.expires_at, 1700000000 + 3600);
    auto request = signin.server.requests().at(0);
    EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
    // resource is the api_base from the settings, percent-encoded: ":" becomes %3A and "/" becomes
    // %2F.
    EXPECT_EQ(request.body,
              "grant_type=refresh_token&client_id=app_client&refresh_token=old+refresh&resource=https%3A%2F%2Fapi."
              "example.test%2Fv1");
  }
}

TEST(ChatgptAccess, Refusals) {
  AccountDb d;
  SignIn signin;
  tovira::platform::time::ManualClock clock(kNow);
  d.insert(1, d.account(0, ""));  // signed out
  d.insert(2, d.account(0), 0);   // disabled
  EXPECT_EQ(cm::chatgpt_access_token(d.db, 1, signin.settings(clock)).error(), texts::kChatgptSignedOut);
  // Row 2 is disabled and row 3 was never inserted. Both have to fail before any refresh, as the
  // zero call count below confirms.
  EXPECT_FALSE(cm::chatgpt_access_token(d.db, 2, signin.settings(clock)));
  EXPECT_FALSE(cm::chatgpt_access_token(d.db, 3, signin.settings(clock)));
  EXPECT_EQ(signin.calls, 0);

  LoopbackHttpServer failing;
  failing.route("POST", "/api/accounts/oauth/token", [](const RecordedRequest&) { return Reply::json(401, "{}"); });
  // Same clock and api_base as before; only the sign-in address changes, to a server that answers
  // 401.
  auto settings = signin.settings(clock);
  settings.auth_base = failing.base_url();
  d.insert(4, d.account(0));
  // A refused refresh must leave both the sealed text and the revision as they were.
  auto before = d.row(4);
  EXPECT_EQ(cm::chatgpt_access_token(d.db, 4, settings).error(), texts::fill(texts::kChatgptAuthStatus, "401"));
  EXPECT_EQ(d.row(4), before);
}

// A sign-in that replaces the record while the refresh runs wins: the write-back changes
// nothing and the request is refused.
TEST(ChatgptAccess, ConcurrentReplacementWins) {
  AccountDb d;
  tovira::platform::time::ManualClock clock(kNow);
  d.insert(1, d.account(0));
  // Sealed ahead of time, so the handler has just the UPDATE to do and the test can later compare
  // the exact text.
  std::string replacement = d.account(1700009999, "signed-in-again");
  LoopbackHttpServer server;
  // Running the replacement inside the handler fixes the order without any sleeps: the old record
  // has been read by then, and the write-back cannot start until this answer arrives.
  server.route("POST", "/api/accounts/oauth/token", [&](const RecordedRequest&) {
    auto conn = sqlite::Connection::open(d.db, sqlite::Open::ReadWrite).value();
    // The revision stays at 1 here, so the change can be noticed only through api_key. A
    // write-back that checked the revision alone would overwrite the new sign-in.
    MUST(conn.execute("UPDATE providers SET api_key = ? WHERE id = 1", replacement));
    return Reply::json(200, R"({"access_token":"new","refresh_token":"r","expires_in":100})");
  });
  cm::ChatgptSettings settings;
  settings.auth_base = server.base_url();
  settings.clock = &clock;
  EXPECT_EQ(cm::chatgpt_access_token(d.db, 1, settings).error(), texts::kChatgptChanged);
  EXPECT_EQ(d.row(1).first, replacement);
}

TEST(ChatgptAccess, TwoRequestsRefreshOnce) {
  AccountDb d;
  SignIn signin;
  tovira::platform::time::ManualClock clock(kNow);
  d.insert(1, d.account(0));
  std::string a, b;
  // A failure becomes the text "failed", which then shows up in the comparison below. Each thread
  // writes its own string, and both are read after the joins.
  std::thread t1([&] { a = cm::chatgpt_access_token(d.db, 1, signin.settings(clock)).value_or("failed"); });
  std::thread t2([&] { b = cm::chatgpt_access_token(d.db, 1, signin.settings(clock)).value_or("failed"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "new-access");
  EXPECT_EQ(b, "new-access");
  // Whichever request comes second has to pick up the refreshed record instead of refreshing
  // again. The revision moving from 1 to 2 shows a single write.
  EXPECT_EQ(signin.calls, 1);
  EXPECT_EQ(d.row(1).second, 2);
}

}  // namespace
