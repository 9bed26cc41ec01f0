#include "agent_server/mail/imap.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "agent_server/mail/texts.hpp"
#include "platform/text/text.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/support/scripted_imap.hpp"

namespace tovira_app_server::mail {
namespace {

using tovira::testing::DovecotServer;

constexpr std::string_view kChineseFolder = "客户/报价单";

std::string plain_message(std::string subject) {
  return "From: Carol <carol@example.org>\r\nTo: alice@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <" +
         subject + "@example.org>\r\nDate: Mon, 28 Dec 2026 10:00:00 +0000\r\n\r\nHello.\r\n";
}

std::string attachment_message() {
  return "From: Dan <dan@example.org>\r\nTo: alice@example.test\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nSee "
         "attached.\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Disposition: ATTACHMENT\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b1--\r\n";
}

std::string embedded_message() {
  return "From: Dan <dan@example.org>\r\nTo: alice@example.test\r\nSubject: forwarded\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b2\"\r\n\r\n--b2\r\nContent-Type: text/plain\r\n\r\nFwd.\r\n"
         "--b2\r\nContent-Type: message/rfc822\r\n\r\n" +
         attachment_message() + "\r\n--b2--\r\n";
}

class ImapSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DovecotServer();
    server_->deliver("INBOX", plain_message("first"));
    server_->deliver("INBOX", attachment_message());
    server_->deliver("INBOX", embedded_message());
    server_->deliver(std::string(kChineseFolder), plain_message("quote"));
    server_->deliver("a\"b\\c", plain_message("odd"));
    auto tls = TlsConfig::build({tovira::testing::test_certificates().ca_file});
    ASSERT_TRUE(tls) << tls.error().message;
    tls_ = new std::shared_ptr<const TlsConfig>(*tls);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tls_;
  }

  Account account(std::uint16_t port, std::string password = "") const {
    Account a;
    a.address = server_->user();
    a.username = server_->user();
    a.password = password.empty() ? server_->password() : password;
    a.imap_host = "127.0.0.1";
    a.imap_port = port;
    a.smtp_host = "127.0.0.1";
    return a;
  }
  static Deadline soon() { return Clock::now() + std::chrono::seconds(20); }

  static DovecotServer* server_;
  static std::shared_ptr<const TlsConfig>* tls_;
};

DovecotServer* ImapSession::server_ = nullptr;
std::shared_ptr<const TlsConfig>* ImapSession::tls_ = nullptr;

TEST_F(ImapSession, LogsInOverTlsAndStartTlsAndListsFoldersByTheirOwnNames) {
  Account implicit = account(server_->tls_port());
  implicit.imap_host = server_->tls_address();
  auto over_tls = connect_imap(implicit, **tls_, soon());
  ASSERT_TRUE(over_tls) << over_tls.error().message;
  EXPECT_TRUE(over_tls->stream().secure());

  auto session = connect_imap(account(server_->starttls_port()), **tls_, soon());
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_TRUE(session->stream().secure());
  EXPECT_NE(std::find(session->capabilities.begin(), session->capabilities.end(), "IMAP4rev1"),
            session->capabilities.end());
  auto listed = folders(*session, soon());
  ASSERT_TRUE(listed) << listed.error().message;
  auto has = [&](std::string name, bool sent) {
    return std::find(listed->begin(), listed->end(), FolderEntry{name, sent}) != listed->end();
  };
  EXPECT_TRUE(has("INBOX", false));
  EXPECT_TRUE(has("Sent", true));
  // A folder is listed by its own name, in modified UTF-7, never decoded.
  EXPECT_TRUE(has(encode_folder_name(kChineseFolder), false));
  EXPECT_FALSE(has(std::string(kChineseFolder), false));
  EXPECT_TRUE(has("a\"b\\c", false));
}

TEST_F(ImapSession, RefusesWrongPasswordAndUntrustedCertificate) {
  auto wrong = connect_imap(account(server_->starttls_port(), "nope"), **tls_, soon());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, texts::kImapLoginRefused);

  auto stranger = TlsConfig::build({tovira::testing::other_test_certificates().ca_file});
  ASSERT_TRUE(stranger);
  auto untrusted = connect_imap(account(server_->starttls_port()), **stranger, soon());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message, texts::kImapTlsFailed);

  Account newline = account(server_->starttls_port(), "pass\r\nword");
  EXPECT_EQ(connect_imap(newline, **tls_, soon()).error().message, texts::kImapLoginRefused);
  Account bad_host = account(server_->starttls_port());
  bad_host.imap_host = "bad host";
  EXPECT_EQ(connect_imap(bad_host, **tls_, soon()).error().message, texts::kImapInvalidHost);
}

// A server that greets, records every line it is sent and answers STARTTLS with NO.
class RefusingServer {
 public:
  RefusingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string greeting = "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n";
      (void)!::write(fd, greeting.data(), greeting.size());
      char buf[4096];
      std::string pending;
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
          std::string line = pending.substr(0, lf);
          pending.erase(0, lf + 1);
          std::string tag = line.substr(0, line.find(' '));
          std::string answer = tag + (line.find("STARTTLS") != std::string::npos ? " NO not here\r\n" : " OK\r\n");
          (void)!::write(fd, answer.data(), answer.size());
        }
      }
      ::close(fd);
    });
  }
  ~RefusingServer() { finish(); }
  std::uint16_t port() const { return port_; }
  // Everything the client sent, once it has closed the connection.
  std::string finish() {
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);
      thread_.join();
      ::close(listener_);
    }
    return received_;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

TEST_F(ImapSession, StartTlsRefusedNeverSendsLoginInClear) {
  RefusingServer refusing;
  auto session = connect_imap(account(refusing.port()), **tls_, soon());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message, texts::kImapNoStartTls);
  std::string received = refusing.finish();
  EXPECT_NE(received.find("STARTTLS"), std::string::npos);
  EXPECT_EQ(received.find("LOGIN"), std::string::npos) << received;
  EXPECT_EQ(received.find(server_->password()), std::string::npos);
}

TEST_F(ImapSession, OpensFoldersByEscapedAndEncodedNames) {
  auto session = connect_imap(account(server_->starttls_port()), **tls_, soon());
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_TRUE(select(*session, "a\"b\\c", true, soon())) << "quote and backslash escaped";
  EXPECT_TRUE(select(*session, std::string(kChineseFolder), true, soon()));
  // The name the listing gives opens the same folder.
  EXPECT_TRUE(select(*session, encode_folder_name(kChineseFolder), true, soon()));
  auto missing = select(*session, "Nowhere", true, soon());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("无法打开邮件文件夹。可用文件夹："));
  EXPECT_NE(missing.error().message.find("INBOX"), std::string::npos) << missing.error().message;
  EXPECT_NE(missing.error().message.find("、"), std::string::npos);
  // The folders offered are named as the server names them, so the model can pass one back.
  EXPECT_NE(missing.error().message.find("、" + encode_folder_name(kChineseFolder)), std::string::npos)
      << missing.error().message;
  EXPECT_EQ(missing.error().message.find(std::string(kChineseFolder)), std::string::npos) << missing.error().message;
  EXPECT_FALSE(select(*session, "line\r\nbreak", true, soon()));
}

TEST_F(ImapSession, AttachmentFlagFromRealBodyStructures) {
  auto session = connect_imap(account(server_->starttls_port()), **tls_, soon());
  ASSERT_TRUE(session);
  ASSERT_TRUE(select(*session, "INBOX", true, soon()));
  auto fetched = session->command("FETCH", {}, "1:3 (BODYSTRUCTURE)", soon());
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->status, "OK");
  ASSERT_EQ(fetched->untagged.size(), 3u);
  std::vector<bool> flags;
  for (const auto& response : fetched->untagged) {
    auto items = parse_items(std::string_view(response).substr(2));
    ASSERT_TRUE(items) << items.error();
    const Value& attrs = (*items)[2];
    ASSERT_TRUE(attrs.is_list());
    ASSERT_EQ(attrs.items[0].text, "BODYSTRUCTURE");
    flags.push_back(has_attachments(attrs.items[1]));
  }
  // Plain, an ATTACHMENT part, and one whose only attachment lies inside an embedded message.
  EXPECT_EQ(flags, (std::vector<bool>{false, true, false}));
}

TEST_F(ImapSession, SavesSentCopyFlaggedSeen) {
  std::string message = plain_message("sent-copy");
  ASSERT_TRUE(save_sent(account(server_->starttls_port()), **tls_, message, soon()));
  auto stored = server_->messages("Sent");
  auto seen = server_->seen_flags("Sent");
  ASSERT_EQ(stored.size(), 1u);
  // Maildir keeps the lines with LF ends.
  std::string lf;
  for (char c : message)
    if (c != '\r') lf.push_back(c);
  EXPECT_EQ(stored[0], lf);
  EXPECT_TRUE(seen[0]);

  // Providers that file their own copy are never connected to.
  Account gmail = account(1);
  gmail.address = "someone@GMail.com";
  EXPECT_TRUE(save_sent(gmail, **tls_, message, soon()));
}

// A server that flags no folder \Sent and names its Sent folder in Chinese: the copy goes
// to that folder by its own name, and the name reported is the one the server lists.
TEST_F(ImapSession, FindsAChineseSentFolderByItsReadableName) {
  const std::string sent = encode_folder_name("已发送");
  tovira::testing::ScriptedImapServer scripted(
      [&](tovira::testing::ScriptedImapServer::Peer& peer, const std::string& tag, const std::string& command) {
        if (command.starts_with("LIST"))
          return peer.send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren) \"/\" \"" + sent +
                           "\"\r\n" + tag + " OK done\r\n");
        return false;
      });
  Account a = account(scripted.port());
  auto filed = save_sent(a, **tls_, plain_message("copy"), soon());
  ASSERT_TRUE(filed) << filed.error().message;
  EXPECT_EQ(filed->value_or(""), sent);
  auto commands = scripted.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_TRUE(commands.back().starts_with("APPEND \"" + sent + "\" (\\Seen) {")) << commands.back();
}

TEST(ImapWire, StringsAreQuotedEscapedOrLiteral) {
  EXPECT_EQ(imap_string("plain")->text, "\"plain\"");
  EXPECT_EQ(imap_string("a\"b\\c")->text, "\"a\\\"b\\\\c\"");
  EXPECT_FALSE(imap_string("a\r\nb"));
  EXPECT_FALSE(imap_string(std::string("a\0b", 3)));
  auto eight_bit = imap_string("密码");
  ASSERT_TRUE(eight_bit);
  EXPECT_TRUE(eight_bit->literal);
}

TEST(ImapWire, FolderNamesInModifiedUtf7) {
  struct Case {
    std::string utf8, wire;
  } cases[] = {
      {"INBOX", "INBOX"}, {"已发送", "&XfJT0ZAB-"},
      {"R&D", "R&-D"},    {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"😀", "&2D3eAA-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_folder_name(c.utf8), c.wire) << c.utf8;
    EXPECT_EQ(decode_folder_name(c.wire), c.utf8) << c.wire;
  }
  EXPECT_EQ(decode_folder_name("&broken"), "&broken");
}

// A folder the model names in either form goes on the wire as the server's own name.
TEST(ImapWire, FolderNamesAreTakenInEitherForm) {
  struct Case {
    std::string given, wire;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"归档邮件", "&X1JoY5CuTvY-"},
      {"&X1JoY5CuTvY-", "&X1JoY5CuTvY-"},
      {"R&D", "R&-D"},
      {"R&-D", "R&-D"},
      {"AT&T-", "AT&-T-"},                // "&T-" is no whole UTF-16 unit
      {"&AEE-", "&-AEE-"},                // printable ASCII is never shifted
      {"&X1JoY5CuTvY", "&-X1JoY5CuTvY"},  // unterminated
  };
  for (const auto& c : cases) EXPECT_EQ(folder_on_wire(c.given), c.wire) << c.given;
}

TEST(ImapWire, ParsesLiteralsAndNesting) {
  auto items = parse_items("LIST (\\HasNoChildren) \"/\" {5}\r\na b\"c");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[3].text, "a b\"c");
  // Lists nested past the bound inside an item's value are stepped over, the rest read.
  std::string deep(100, '(');
  auto nested = parse_items("A " + deep + std::string(100, ')') + " B");
  ASSERT_TRUE(nested) << nested.error();
  ASSERT_EQ(nested->size(), 3u);
  EXPECT_EQ((*nested)[2].text, "B");
  EXPECT_TRUE(has_overflow((*nested)[1]));
  std::string within(kMaxValueDepth + 1, '(');
  auto shallow = parse_items(within + std::string(kMaxValueDepth + 1, ')'));
  ASSERT_TRUE(shallow);
  EXPECT_FALSE(has_overflow((*shallow)[0]));
  // Too many items of the response itself are refused.
  std::string many;
  for (std::size_t i = 0; i <= kMaxItemNodes; ++i) many += "a ";
  EXPECT_FALSE(parse_items(many));
  // The first bytes of a cut response give the items read before the cut.
  auto prefix = parse_item_prefix("1 FETCH (UID 7 FLAGS (\\Seen) BODYSTRUCTURE ((\"text\" \"pl");
  ASSERT_EQ(prefix.size(), 3u);
  ASSERT_GE(prefix[2].items.size(), 4u);
  EXPECT_EQ(prefix[2].items[1].text, "7");
  EXPECT_EQ(prefix[2].items[3].items[0].text, "\\Seen");
}

// The layout of a reported structure, counted as the MIME parser counts a message: each
// multipart a level and a part, an embedded message one part whatever it holds, and no depth
// or size too large to count from the text.
TEST(ImapWire, CountsTheLayoutOfABodyStructure) {
  const std::string leaf = R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 1 1))";
  const std::string embedded =
      R"(("message" "rfc822" NIL NIL NIL "7bit" 10 (NIL "s" NIL NIL NIL NIL NIL NIL NIL NIL) )" + std::string("(") +
      leaf + leaf + R"( "mixed") 2))";
  auto shape = [](const std::string& structure) {
    auto counted =
        fetch_body_shape("1 FETCH (UID 7 FLAGS (\\Seen) BODYSTRUCTURE " + structure + " BODY[HEADER]<0> {2}\r\nx\n)");
    return counted ? std::make_pair(counted->levels, counted->parts)
                   : std::make_pair(std::size_t(999), std::size_t(999));
  };
  using Pair = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(shape(leaf), (Pair{0, 1}));
  EXPECT_EQ(shape("(" + leaf + leaf + " \"mixed\" (\"boundary\" \"b\") NIL NIL)"), (Pair{1, 3}));
  EXPECT_EQ(shape("(" + leaf + "(" + leaf + embedded + " \"alternative\") \"mixed\")"), (Pair{2, 5}));
  std::string deep = leaf;
  for (int i = 0; i < 10'000; ++i) deep = "(" + deep + " \"mixed\")";
  EXPECT_EQ(shape(deep), (Pair{10'000, 10'001}));
  std::string wide = "(";
  for (int i = 0; i < 20'000; ++i) wide += leaf;
  EXPECT_EQ(shape(wide + " \"mixed\")"), (Pair{1, 20'001}));
  // What arrived of a cut one; nothing without a structure.
  auto cut = fetch_body_shape("1 FETCH (UID 7 BODYSTRUCTURE " + wide.substr(0, 1 + 3 * leaf.size() + 5), true);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->parts, 5u);
  EXPECT_EQ(cut->levels, 1u);
  EXPECT_FALSE(fetch_body_shape("1 FETCH (UID 7 FLAGS ())"));
  EXPECT_FALSE(fetch_body_shape("1 EXISTS"));
}

}  // namespace
}  // namespace tovira_app_server::mail
