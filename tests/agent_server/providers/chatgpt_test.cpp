// The ChatGPT account record, its token update, its readers and the accounts lock.
#include "agent_server/providers/chatgpt.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"
#include "tests/agent_server/providers/fixtures.hpp"

namespace {

namespace chatgpt = tovira_app_server::providers::chatgpt;
namespace mutations = tovira_app_server::providers::mutations;
namespace texts = tovira_app_server::providers::texts;
using provider_tests::J;
using provider_tests::Json;
using provider_tests::ProviderServer;

const std::string kAccount =
    R"({"client_id":"c","subject":"s","label":"me@example.com","id_token":"i","access_token":"a","refresh_token":"r","expires_at":1700000000})";

TEST(ChatgptAccount, RoundTripAndStrictReading) {
  auto account = chatgpt::Account::parse(kAccount);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->to_text(), kAccount);
  EXPECT_EQ(chatgpt::Account::parse(account->to_text()), account);
  // Another member is skipped; members may come in any order.
  EXPECT_TRUE(chatgpt::Account::parse(
      R"({"expires_at":1,"refresh_token":"r","access_token":"a","id_token":"i","label":"l","subject":"s","client_id":"c","plan":"plus"})"));
  for (
      const char* bad :
      {R"({"client_id":"c","subject":"s","label":"l","id_token":"i","access_token":"a","refresh_token":"r"})",
       R"({"client_id":"c","subject":"s","label":"l","id_token":"i","access_token":"a","refresh_token":"r","expires_at":1.0})",
       R"({"client_id":"c","subject":"s","label":"l","id_token":"i","access_token":"a","refresh_token":5,"expires_at":1})",
       R"({"client_id":"c","client_id":"d","subject":"s","label":"l","id_token":"i","access_token":"a","refresh_token":"r","expires_at":1})",
       "[]", "not json"})
    EXPECT_FALSE(chatgpt::Account::parse(bad)) << bad;
}

TEST(ChatgptAccount, ReplaceTokens) {
  tovira::platform::time::ManualClock clock(1'000'000'500);  // 1,000,000.5 s
  struct Case {
    const char* response;
    bool require_scope;
    const char* expected;  // "ok" or the message
  } cases[] = {
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":3600})", false, "ok"},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":3600,"scope":"openid chatgpt.tokens.use.direct"})",
       true, "ok"},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":3600,"scope":"openid\tchatgpt.tokens.use.direct\nx"})",
       true, "ok"},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":31536000})", false, "ok"},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":3600})", true, texts::kNoScope},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":3600,"scope":null})", false, texts::kNoScope},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":3600,"scope":"openid"})", false, texts::kNoScope},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":3600,"scope":"chatgpt.tokens.use.direct,"})", false,
       texts::kNoScope},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":0})", false, texts::kBadExpiry},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":-5})", false, texts::kBadExpiry},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":31536001})", false, texts::kBadExpiry},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":3600.5})", false, texts::kBadExpiry},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":3600.0})", false, texts::kBadExpiry},
      {R"({"access_token":"A2","refresh_token":"R2","expires_in":"3600"})", false, texts::kBadExpiry},
      {R"({"access_token":"A2","refresh_token":"","expires_in":3600})", false, texts::kMissingData},
      {R"({"refresh_token":"R2","expires_in":3600})", false, texts::kMissingData},
  };
  for (const auto& c : cases) {
    auto account = chatgpt::Account::parse(kAccount).value();
    auto r = account.replace_tokens(J(c.response), c.require_scope, clock);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.response;
    if (r) {
      EXPECT_EQ(account.access_token, "A2");
      EXPECT_EQ(account.refresh_token, "R2");
      EXPECT_EQ(account.expires_at, 1'000'000 + J(c.response)["expires_in"].get<int64_t>());
      EXPECT_EQ(account.id_token, "i");
      EXPECT_EQ(account.client_id, "c");
    } else {
      EXPECT_EQ(account.to_text(), kAccount) << c.response;  // unchanged on failure
    }
  }
  std::string big(chatgpt::kMaxFieldBytes, 'x');
  Json at_limit = J(R"({"refresh_token":"R2","expires_in":60})");
  at_limit["access_token"] = big;
  auto account = chatgpt::Account::parse(kAccount).value();
  EXPECT_TRUE(account.replace_tokens(at_limit, false, clock));
  at_limit["access_token"] = big + "x";
  EXPECT_EQ(account.replace_tokens(at_limit, false, clock).error(), texts::kMissingData);
}

TEST(ChatgptAccount, StoredAccountAndDecoding) {
  ProviderServer s;
  EXPECT_EQ(chatgpt::stored_account(s.database(), 1, false).error(), texts::kOpenFailed);
  Json params = J(R"({"name":"ChatGPT","type":"chatgpt-plan","enabled":false})");
  params["apiKey"] = kAccount;
  ASSERT_TRUE(mutations::save_account_provider(s.database(), params, false));
  ASSERT_TRUE(mutations::save(s.database(), J(R"({"name":"o","type":"openai","apiKey":"k"})"), false, false));
  auto stored = chatgpt::stored_account(s.database(), 1, false);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->starts_with("enc:v1:"));
  EXPECT_EQ(chatgpt::decode_account(s.database(), *stored)->to_text(), kAccount);
  EXPECT_EQ(chatgpt::stored_account(s.database(), 1, true).error(), texts::kNoAccountRow);   // disabled
  EXPECT_EQ(chatgpt::stored_account(s.database(), 2, false).error(), texts::kNoAccountRow);  // another type
  EXPECT_EQ(chatgpt::stored_account(s.database(), 3, false).error(), texts::kNoAccountRow);
  EXPECT_EQ(chatgpt::decode_account(s.database(), R"({"client_id":"c"})").error(), texts::kReconnectChatgpt);
}

// While one handle holds the lock, another process's lock_accounts waits for it.
TEST(ChatgptAccount, AccountsLockExcludesOtherProcesses) {
  ProviderServer s;
  auto path = chatgpt::accounts_lock_path(s.database());
  EXPECT_EQ(path.filename(), "chatgpt-accounts.lock");
  // The child is forked before the lock is taken: an inherited descriptor would share
  // the parent's lock instead of competing for it.
  int gate[2], report[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(gate[1]);
    ::close(report[0]);
    char go;
    if (::read(gate[0], &go, 1) != 1) ::_exit(2);
    auto mine = chatgpt::lock_accounts(path);
    char c = mine ? 'y' : 'n';
    ::_exit(::write(report[1], &c, 1) == 1 ? 0 : 1);
  }
  ::close(gate[0]);
  ::close(report[1]);
  {
    auto held = chatgpt::lock_accounts(path);
    ASSERT_TRUE(held) << held.error();
    ASSERT_EQ(::write(gate[1], "g", 1), 1);
    pollfd waiting{report[0], POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 300), 0);  // still blocked behind our handle
  }
  char got = 0;
  EXPECT_EQ(::read(report[0], &got, 1), 1);
  EXPECT_EQ(got, 'y');
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(report[0]);
  ::close(gate[1]);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(chatgpt::lock_accounts(s.database().parent_path() / "missing-dir" / "x.lock").error(), texts::kLockOpen);
}

}  // namespace
