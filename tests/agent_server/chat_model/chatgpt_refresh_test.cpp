// Refreshing a ChatGPT account's access token against our own authorization service
// (rotating refresh tokens): under the accounts lock, across real processes, and when
// the write-back fails.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "agent_server/chat_model/chatgpt_access.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "agent_server/credentials/credentials.hpp"
#include "agent_server/providers/chatgpt.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/fake_auth_server.hpp"
#include "tests/support/rerun.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace {

namespace cm = tovira_app_server::chat_model;
namespace chatgpt = tovira_app_server::providers::chatgpt;
namespace sqlite = tovira::platform::sqlite;
namespace json = tovira::platform::json;
using Json = tovira::platform::json::Json;
using tovira::testing::FakeAuthServer;

constexpr const char* kMasterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Names of the environment variables through which the parent test hands a child the database
// path, the service's origin and the path of the start file.
constexpr const char* kChildDb = "TOVIRA_TEST_REFRESH_DB";
constexpr const char* kChildAuth = "TOVIRA_TEST_REFRESH_AUTH";
constexpr const char* kChildGo = "TOVIRA_TEST_REFRESH_GO";

// One account whose token has expired, together with the service that knows its refresh token. A
// first request against it therefore has to refresh.
struct Accounts {
  tovira::testing::TempHome home;
  std::filesystem::path db = home / "tovira.db";
  FakeAuthServer auth;

  Accounts() {
    ::setenv("TOVIRA_MASTER_KEY", kMasterKey, 1);
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate).value();
    MUST(
        conn.exec("CREATE TABLE providers (id INTEGER PRIMARY KEY, name TEXT, type TEXT, api_key TEXT, "
                  "enabled INTEGER, revision INTEGER)"));
    // The fields are filled by position, so their order matters. The final 0 is the expiry, far in
    // the past.
    chatgpt::Account a{"oaiapp_c", "user-1", "me", "", "expired-access", "seed-refresh", 0};
    // The service has to know this refresh token under the same client id as the record, or the
    // first refresh would have nothing valid to present.
    auth.seed_refresh("seed-refresh", "oaiapp_c");
    std::string sealed = tovira_app_server::credentials::seal_credential(db, a.to_text(), false).value();
    // There is no column list, so the values follow the order of CREATE TABLE: id, name, type,
    // sealed record, enabled, revision.
    MUST(conn.execute("INSERT INTO providers VALUES (1, 'c', 'chatgpt-plan', ?, 1, 1)", sealed));
  }
  ~Accounts() { ::unsetenv("TOVIRA_MASTER_KEY"); }

  cm::ChatgptSettings settings() const {
    cm::ChatgptSettings s;
    s.auth_base = auth.origin();
    s.api_base = "https://api.example.test/v1";
    return s;
  }
  // Opens a new connection on each call and so reads what is in the database file, not what a
  // request may still hold in memory.
  chatgpt::Account stored() const {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadOnly).value();
    auto st = conn.prepare("SELECT api_key FROM providers WHERE id=1").value();
    MUST(st.step());
    return chatgpt::decode_account(db, st.text(0)).value();
  }
  void sql(const std::string& statement) const {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWrite).value();
    MUST(conn.exec(statement));
  }
};

TEST(ChatgptRefresh, WaitsForTheAccountsLock) {
  Accounts a;
  // Taken before the request starts, so the request is certain to find the lock held.
  auto lock = chatgpt::lock_accounts(chatgpt::accounts_lock_path(a.db)).value();
  // std::launch::async forces a separate thread. A deferred task would not start until get(), and
  // wait_for would report deferred instead of timeout.
  auto pending = std::async(std::launch::async, [&] { return cm::chatgpt_access_token(a.db, 1, a.settings()); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The wait has to come before the service is contacted; a refresh made outside the lock would
  // already be counted here.
  EXPECT_EQ(a.auth.refreshes(), 0);
  { auto released = std::move(lock); }
  auto token = pending.get();
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(a.auth.refreshes(), 1);
  // The caller's token and the stored one must match, and the refresh token saved beside it must
  // be one the service still accepts.
  EXPECT_EQ(a.stored().access_token, *token);
  EXPECT_TRUE(a.auth.live_refresh_tokens().contains(a.stored().refresh_token));
}

// A refreshed record that cannot be written back is kept for the process: the rotated
// refresh token (the old one is spent at the service) is written on the next request,
// without a second refresh.
TEST(ChatgptRefresh, AFailedWriteBackIsKeptAndRetried) {
  Accounts a;
  // The trigger aborts every UPDATE on the table but leaves reads alone, so the record can be
  // loaded and refreshed and just the write-back fails.
  a.sql("CREATE TRIGGER refuse BEFORE UPDATE ON providers BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto first = cm::chatgpt_access_token(a.db, 1, a.settings());
  // The request succeeds even though nothing could be saved, because the new access token itself
  // is good.
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(a.stored().refresh_token, "seed-refresh");                  // not written
  EXPECT_FALSE(a.auth.live_refresh_tokens().contains("seed-refresh"));  // and spent

  a.sql("DROP TRIGGER refuse;");
  auto second = cm::chatgpt_access_token(a.db, 1, a.settings());
  ASSERT_TRUE(second) << second.error();
  // The same token with the refresh count still at 1 means the second request used the kept
  // record. Going back to the stored one would have presented the spent seed-refresh.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(a.auth.refreshes(), 1);
  auto stored = a.stored();
  EXPECT_EQ(stored.access_token, *first);
  EXPECT_TRUE(a.auth.live_refresh_tokens().contains(stored.refresh_token));
}

// A record replaced by another writer meanwhile wins over the kept one.
TEST(ChatgptRefresh, AKeptRecordYieldsToAReplacement) {
  Accounts a;
  a.sql("CREATE TRIGGER refuse BEFORE UPDATE ON providers BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Leaves a kept record in this process that is newer than the row, which is what the replacement
  // below has to beat.
  ASSERT_TRUE(cm::chatgpt_access_token(a.db, 1, a.settings()));
  a.sql("DROP TRIGGER refuse;");
  // The expiry lies far ahead, so the replacement can be used without a refresh.
  chatgpt::Account fresh{"oaiapp_c", "user-1", "me", "", "signed-in-again", "r2", 4102444800};
  std::string sealed = tovira_app_server::credentials::seal_credential(a.db, fresh.to_text(), false).value();
  auto conn = sqlite::Connection::open(a.db, sqlite::Open::ReadWrite).value();
  MUST(conn.execute("UPDATE providers SET api_key=? WHERE id=1", sealed));
  EXPECT_EQ(cm::chatgpt_access_token(a.db, 1, a.settings()).value(), "signed-in-again");
  // The kept record must not have been written over the replacement either.
  EXPECT_EQ(a.stored().refresh_token, "r2");
}

TEST(ChatgptRefresh, AnAnswerOutsideTwoHundredIsReportedByItsStatus) {
  Accounts a;
  // Knobs are read, changed and set back as a whole, so the other settings keep their values.
  auto k = a.auth.knobs();
  k.token_status = 500;  // with a body far over the size cap
  a.auth.set_knobs(k);
  EXPECT_EQ(cm::chatgpt_access_token(a.db, 1, a.settings()).error(),
            cm::texts::fill(cm::texts::kChatgptAuthStatus, "500"));
}

// The child side of the two-process test: one request with the account, its token printed.
TEST(ChatgptRefreshChild, Run) {
  // Without the variable this is an ordinary run of the test binary, with no database to work on,
  // so the test skips itself.
  const char* db = std::getenv(kChildDb);
  if (!db) GTEST_SKIP() << "only run as a child of TwoProcessesEndWithOneWorkingRefreshToken";
  // Both children poll for this file, so they make their requests at nearly the same time instead
  // of in order of startup.
  const char* go = std::getenv(kChildGo);
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cm::ChatgptSettings s;
  s.auth_base = std::getenv(kChildAuth);
  auto token = cm::chatgpt_access_token(db, 1, s);
  ASSERT_TRUE(token) << token.error();
  // The prefix lets token_in() find this line among the test runner's own output.
  std::cout << "TOKEN=" << *token << "\n";
}

pid_t spawn_child(const std::filesystem::path& out, const std::vector<std::string>& env) {
  tovira::testing::Rerun run("ChatgptRefreshChild.Run", env, {});
  pid_t pid = run.spawn(out);
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and can be used
  // only in functions returning void.
  EXPECT_GT(pid, 0);
  return pid;
}

// Returns what follows the six characters of "TOKEN=", so "TOKEN=abc" gives "abc". A missing file
// or line gives an empty string.
std::string token_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("TOKEN=")) return line.substr(6);
  return {};
}

TEST(ChatgptRefresh, TwoProcessesEndWithOneWorkingRefreshToken) {
  Accounts a;
  std::filesystem::path go = a.home / "go";
  // The children get the parent's master key and home, so they can open the same sealed record.
  std::vector<std::string> env{std::string(kChildDb) + "=" + a.db.string(),
                               std::string(kChildAuth) + "=" + a.auth.origin(),
                               std::string(kChildGo) + "=" + go.string(),
                               std::string("TOVIRA_MASTER_KEY=") + kMasterKey, "HOME=" + a.home.path().string()};
  pid_t one = spawn_child(a.home / "one.txt", env);
  pid_t two = spawn_child(a.home / "two.txt", env);
  // Gives both children time to reach their polling loop. One that is slower still finds the file
  // later, and the expected result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Only the file's existence counts, not its content.
  std::ofstream(go).put('1');
  for (pid_t pid : {one, two}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string t1 = token_in(a.home / "one.txt"), t2 = token_in(a.home / "two.txt");
  // Two children that printed nothing would also compare equal, so an empty token is ruled out
  // first.
  EXPECT_FALSE(t1.empty());
  EXPECT_EQ(t1, t2);  // the second process used what the first one stored
  EXPECT_EQ(a.auth.refreshes(), 1);
  auto stored = a.stored();
  EXPECT_EQ(stored.access_token, t1);
  // Comparing whole sets shows that the stored token is live and that no other one is.
  EXPECT_EQ(a.auth.live_refresh_tokens(), std::set<std::string>{stored.refresh_token});

  // The stored refresh token works.
  auto conn = sqlite::Connection::open(a.db, sqlite::Open::ReadWrite).value();
  chatgpt::Account expired = stored;
  // Setting the expiry to 0 forces another refresh, which must present the stored refresh token to
  // the service. The count going from 1 to 2 shows that it did.
  expired.expires_at = 0;
  std::string sealed = tovira_app_server::credentials::seal_credential(a.db, expired.to_text(), false).value();
  MUST(conn.execute("UPDATE providers SET api_key=? WHERE id=1", sealed));
  auto renewed = cm::chatgpt_access_token(a.db, 1, a.settings());
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(a.auth.refreshes(), 2);
}

}  // namespace
