#include "agent_server/mail/smtp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent_server/mail/texts.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/mail_servers.hpp"

namespace tovira_app_server::mail {
namespace {

using tovira::testing::DovecotServer;
using tovira::testing::SmtpSink;
using Json = nlohmann::ordered_json;

class MailTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    imap_ = new DovecotServer();
    auto tls = TlsConfig::build({tovira::testing::test_certificates().ca_file});
    ASSERT_TRUE(tls) << tls.error().message;
    tls_ = new std::shared_ptr<const TlsConfig>(*tls);
  }
  static void TearDownTestSuite() {
    delete imap_;
    delete tls_;
  }

  static Account account(const SmtpSink& sink, std::string password = "secret") {
    Account a;
    a.address = imap_->user();
    a.username = imap_->user();
    a.password = std::move(password);
    a.imap_host = "127.0.0.1";
    a.imap_port = imap_->starttls_port();
    a.smtp_host = sink.address();
    a.smtp_port = sink.port();
    return a;
  }
  static Json verdict(std::string_view imap_error, std::string_view smtp_error) {
    auto side = [](std::string_view error) {
      Json j;
      j["ok"] = error.empty();
      if (!error.empty()) j["error"] = error;
      return j;
    };
    Json out;
    out["imap"] = side(imap_error);
    out["smtp"] = side(smtp_error);
    return out;
  }

  static DovecotServer* imap_;
  static std::shared_ptr<const TlsConfig>* tls_;
};

DovecotServer* MailTransport::imap_ = nullptr;
std::shared_ptr<const TlsConfig>* MailTransport::tls_ = nullptr;

TEST_F(MailTransport, AccountTestPassesWithTheRightPassword) {
  SmtpSink sink(SmtpSink::Mode::starttls, {"PLAIN", "LOGIN"});
  EXPECT_EQ(test(account(sink), *tls_), verdict("", "").dump());
  auto commands = sink.commands();
  ASSERT_GE(commands.size(), 5u);
  EXPECT_EQ(commands[0], "EHLO [127.0.0.1]");
  EXPECT_EQ(commands[1], "STARTTLS");
  EXPECT_EQ(commands[2], "EHLO [127.0.0.1]");
  EXPECT_TRUE(commands[3].starts_with("AUTH PLAIN ")) << commands[3];
  EXPECT_EQ(commands[4], "NOOP");
}

TEST_F(MailTransport, WrongPasswordFailsBothSidesWithTheirTexts) {
  SmtpSink sink(SmtpSink::Mode::starttls, {"PLAIN", "LOGIN"});
  EXPECT_EQ(test(account(sink, "wrong"), *tls_), verdict(texts::kImapLoginRefused, texts::kSmtpFailed).dump());
}

TEST_F(MailTransport, AuthenticatesWithPlainBeforeLogin) {
  struct Case {
    std::vector<std::string> offered;
    std::string used;  // empty: the connection fails
  } cases[] = {
      {{"PLAIN", "LOGIN"}, "AUTH PLAIN"},
      {{"LOGIN"}, "AUTH LOGIN"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SmtpSink sink(SmtpSink::Mode::starttls, c.offered);
    auto transport = smtp(account(sink), *tls_);
    ASSERT_TRUE(transport);
    auto tested = transport->test_connection();
    std::string auth;
    for (const auto& line : sink.commands())
      if (line.starts_with("AUTH")) auth = line.substr(0, line.find(' ', 5));
    if (c.used.empty()) {
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error().message, texts::kSmtpFailed);
      EXPECT_EQ(auth, "");
    } else {
      EXPECT_TRUE(tested) << c.used;
      EXPECT_EQ(auth, c.used);
    }
  }
}

TEST_F(MailTransport, NoPlainTextSessionWithoutStartTls) {
  SmtpSink sink(SmtpSink::Mode::no_starttls, {"PLAIN", "LOGIN"});
  auto transport = smtp(account(sink), *tls_);
  ASSERT_TRUE(transport);
  auto tested = transport->test_connection();
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().message, texts::kSmtpFailed);
  for (const auto& line : sink.commands()) EXPECT_FALSE(line.starts_with("AUTH")) << line;
}

TEST_F(MailTransport, ImplicitTlsOn465) {
  SmtpSink sink(SmtpSink::Mode::tls, {"PLAIN"});
  ASSERT_EQ(sink.port(), 465);
  auto transport = smtp(account(sink), *tls_);
  ASSERT_TRUE(transport);
  EXPECT_TRUE(transport->test_connection());
  for (const auto& line : sink.commands()) EXPECT_NE(line, "STARTTLS");
}

TEST_F(MailTransport, SendsWithDotStuffingAndRefusesBadRecipients) {
  SmtpSink sink(SmtpSink::Mode::starttls, {"PLAIN"});
  auto transport = smtp(account(sink), *tls_);
  ASSERT_TRUE(transport);
  std::string message = "From: alice@example.test\r\nTo: bob@example.org\r\nSubject: hi\r\n\r\n.hidden line\r\nend\r\n";
  ASSERT_TRUE(transport->send("alice@example.test", {"bob@example.org", "carol@example.org"}, message));
  auto received = sink.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].from, "alice@example.test");
  EXPECT_EQ(received[0].recipients, (std::vector<std::string>{"bob@example.org", "carol@example.org"}));
  EXPECT_EQ(received[0].data, message);

  EXPECT_FALSE(transport->send("alice@example.test", {"bob@example.org>\r\nRCPT TO:<x@y"}, message));
  EXPECT_FALSE(transport->send("alice@example.test", {}, message));
  EXPECT_EQ(sink.received().size(), 1u);
}

TEST_F(MailTransport, TellsARefusalFromAnUnknownOutcome) {
  SmtpSink sink(SmtpSink::Mode::starttls, {"PLAIN"});
  auto transport = smtp(account(sink), *tls_);
  ASSERT_TRUE(transport);
  std::string message = "From: alice@example.test\r\nTo: bob@example.org\r\nSubject: hi\r\n\r\nbody\r\n";
  auto refused = transport->deliver("alice@example.test", {"bob@example.org", "refused@example.org"}, message);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SendFault::rejected);
  auto dropped = transport->deliver("alice@example.test", {"bob@example.org"}, "X-Test-Drop: yes\r\n" + message);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), SendFault::uncertain);
  EXPECT_TRUE(sink.received().empty());

  // No connection: nothing went out.
  Account gone = account(sink);
  gone.smtp_port = tovira::testing::free_loopback_port();
  auto unreachable = smtp(gone, *tls_)->deliver("alice@example.test", {"bob@example.org"}, message);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), SendFault::unsent);

  // A log-in the server refuses (535) is a refusal: nothing went out.
  auto wrong = smtp(account(sink, "wrong"), *tls_)->deliver("alice@example.test", {"bob@example.org"}, message);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), SendFault::rejected);
  EXPECT_TRUE(sink.received().empty());
}

// Whether anything may have gone out decides what the user is told: a session that broke
// before the message's bytes were sent says the message was not sent (no STARTTLS offered, a
// reply planted before the TLS handshake, a greeting that never ends, a server that answers
// nothing), and only a connection lost after them leaves the outcome to be checked.
TEST_F(MailTransport, SaysWhetherAFailedSendMayHaveGoneOut) {
  std::string message = "From: alice@example.test\r\nTo: bob@example.org\r\nSubject: hi\r\n\r\nbody\r\n";
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);  // accepted by the kernel, never answered
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  struct Case {
    std::string name;
    SmtpSink::Mode mode;
    std::string message;
    std::string_view expected;
    bool silent = false;
  } cases[] = {
      {"no STARTTLS offered", SmtpSink::Mode::no_starttls, message, texts::kNotSent},
      {"a reply planted before the handshake", SmtpSink::Mode::inject, message, texts::kNotSentTls},
      {"an endless greeting", SmtpSink::Mode::endless_greeting, message, texts::kNotSent},
      {"a server that answers nothing", SmtpSink::Mode::starttls, message, texts::kNotSentTimeout, true},
      {"a refused recipient", SmtpSink::Mode::starttls, message, texts::kSendRejected},
      {"lost after the data", SmtpSink::Mode::starttls, "X-Test-Drop: yes\r\n" + message, texts::kSendUncertain},
  };
  for (const auto& c : cases) {
    SmtpSink sink(c.mode, {"PLAIN"});
    Account a = account(sink);
    if (c.silent) a.smtp_port = ntohs(addr.sin_port);
    auto transport = smtp(a, *tls_);
    ASSERT_TRUE(transport) << c.name;
    transport->time_limit = std::chrono::seconds(2);
    std::vector<std::string> to{"bob@example.org"};
    if (c.expected == texts::kSendRejected) to.push_back("refused@example.org");
    auto sent = transport->deliver("alice@example.test", to, c.message);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(send_fault_text(sent.error()), c.expected) << c.name;
    EXPECT_TRUE(sink.received().empty()) << c.name;
    // No log-in reaches a server without TLS, and the planted reply is never read as the
    // server's: none follows it either.
    if (c.mode != SmtpSink::Mode::starttls) {
      for (const auto& line : sink.commands()) EXPECT_FALSE(line.starts_with("AUTH")) << c.name << ": " << line;
    }
  }
  ::close(silent);
}

// A server whose certificate the client does not trust is reported as a TLS failure on
// either side and in either TLS mode, never as a wrong password; a wrong password still is.
TEST_F(MailTransport, UntrustedCertificateIsNotAPasswordProblem) {
  auto stranger = TlsConfig::build({tovira::testing::other_test_certificates().ca_file});
  ASSERT_TRUE(stranger);
  struct Case {
    SmtpSink::Mode mode;
    bool implicit_imap;
  } cases[] = {{SmtpSink::Mode::starttls, false}, {SmtpSink::Mode::tls, true}};
  for (const auto& c : cases) {
    SmtpSink sink(c.mode, {"PLAIN"});
    Account a = account(sink);
    if (c.implicit_imap) {
      a.imap_host = imap_->tls_address();
      a.imap_port = imap_->tls_port();
    }
    EXPECT_EQ(test(a, *stranger), verdict(texts::kImapTlsFailed, texts::kSmtpTlsFailed).dump()) << a.smtp_port;
    // A trusted server that refuses the log-in (Dovecot slows repeated failures, so once).
    if (c.mode == SmtpSink::Mode::starttls) {
      auto transport = smtp(account(sink, "wrong"), *tls_);
      ASSERT_TRUE(transport);
      EXPECT_EQ(transport->test_connection().error().message, texts::kSmtpFailed);
    }
  }
}

TEST_F(MailTransport, InvalidSmtpHostIsReportedOnItsSide) {
  SmtpSink sink(SmtpSink::Mode::starttls, {"PLAIN"});
  Account a = account(sink);
  a.smtp_host = "bad host";
  EXPECT_EQ(smtp(a, *tls_).error().message, texts::kSmtpTlsConfig);
  EXPECT_EQ(test(a, *tls_), verdict("", texts::kSmtpTlsConfig).dump());
}

TEST_F(MailTransport, SilentServerTimesOutWhileTheOtherSideIsJudged) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // accepted by the kernel, never answered
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  SmtpSink sink(SmtpSink::Mode::starttls, {"PLAIN"});
  Account a = account(sink);
  a.imap_port = ntohs(addr.sin_port);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test(a, *tls_, std::chrono::milliseconds(1500)), verdict(texts::kTimedOut, "").dump());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ::close(listener);
}

}  // namespace
}  // namespace tovira_app_server::mail
