#include "agent_server/mail/settings.hpp"

#include <gtest/gtest.h>

#include "agent_server/mail/texts.hpp"

namespace tovira_app_server::mail {
namespace {

Account with(std::string address, std::string password = "pw") {
  Account a;
  a.address = std::move(address);
  a.password = std::move(password);
  return a;
}

TEST(MailAccount, NormalisesAnUnknownDomainToItsOwnServers) {
  auto a = Account::normalize(with("  Bob@Example.ORG \t"));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->address, "Bob@Example.ORG");
  EXPECT_EQ(a->username, "Bob@Example.ORG");
  EXPECT_EQ(a->imap_host, "imap.example.org");
  EXPECT_EQ(a->smtp_host, "smtp.example.org");
  EXPECT_EQ(a->imap_port, 993);
  EXPECT_EQ(a->smtp_port, 465);
  EXPECT_EQ(a->domain(), "Example.ORG");
}

TEST(MailAccount, ProviderPortOnlyWithTheProviderHost) {
  auto plain = Account::normalize(with("x@icloud.com"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->smtp_port, 587);
  Account other = with("x@icloud.com");
  other.smtp_host = "mail.example.net";
  auto configured = Account::normalize(other);
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->smtp_port, 465);
}

TEST(MailAccount, HostsAreCheckedAndLowerCased) {
  struct Case {
    std::string host;
    std::string expected;  // empty: refused
  };
  std::string too_long(250, 'a');
  too_long += ".com";
  const std::vector<Case> cases = {
      {"[::1]", "::1"},
      {"IMAP.Example.COM", "imap.example.com"},
      {"127.0.0.1", "127.0.0.1"},
      {"bad host", ""},
      {too_long, ""},
      {"-x.example.com", ""},
  };
  for (const auto& c : cases) {
    Account a = with("x@example.com");
    a.imap_host = c.host;
    auto n = Account::normalize(a);
    if (c.expected.empty()) {
      ASSERT_FALSE(n) << c.host;
      EXPECT_EQ(n.error().message, texts::kInvalidServer);
    } else {
      ASSERT_TRUE(n) << c.host;
      EXPECT_EQ(n->imap_host, c.expected);
    }
  }
}

TEST(MailAccount, RefusalsInOrder) {
  struct Case {
    Account account;
    std::string_view text;
  };
  std::string long_address(320, 'a');
  long_address += "@b.c";
  std::vector<Case> cases = {
      {with("no-at-sign"), texts::kInvalidAddress},
      {with(long_address), texts::kInvalidAddress},
      {with("x@example.com", "line\nbreak"), texts::kInvalidLogin},
      {with("x@example.com", ""), texts::kPasswordMissing},
  };
  for (auto& c : cases) {
    auto n = Account::normalize(c.account);
    ASSERT_FALSE(n) << c.account.address;
    EXPECT_EQ(n.error().message, c.text);
  }
  Account long_user = with("x@example.com");
  long_user.username = std::string(512, 'u');
  EXPECT_TRUE(Account::normalize(long_user));
  long_user.username.push_back('u');
  EXPECT_EQ(Account::normalize(long_user).error().message, texts::kInvalidLogin);
  // The missing password is reported only once the servers are valid.
  Account both = with("x@example.com", "");
  both.smtp_host = "bad host";
  EXPECT_EQ(Account::normalize(both).error().message, texts::kInvalidServer);
}

}  // namespace
}  // namespace tovira_app_server::mail
