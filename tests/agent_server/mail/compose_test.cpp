// Composing outgoing mail: the checks of the model's arguments, reply threading and
// recipients, workspace attachments, and the built message as Python's email package reads
// it. Replies answer real messages in a Dovecot mailbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_server/mail/message.hpp"
#include "agent_server/mail/texts.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "platform/json/json.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/support/temp_home.hpp"

namespace tovira_app_server::mail::message {
namespace {

using Json = tovira::platform::json::Json;
using tovira::testing::DovecotServer;
namespace fs = std::filesystem;

Account sender() {
  Account a;
  a.address = "alice@example.test";
  a.name = "Alice Liu";
  return a;
}

Query args(const std::string& json) { return *Query::parse(json); }

std::string outcome(const Result<Prepared>& p) { return p ? std::string("ok") : p.error().message; }

Json oracle(const std::string& raw) { return Json::parse(tovira::testing::mime_oracle(raw)); }

using tovira::testing::write;

class Compose : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.path() / "ws";
    write(root / "notes/报价.txt", "价格表\n");
    write(home.path() / "secret.txt", "outside");
    auto w = agent_tools::Workspace::over(root, {});
    ASSERT_TRUE(w) << w.error();
    ws.emplace(std::move(*w));
  }
  Result<Prepared> send(const std::string& json) { return prepare(args(json), sender(), &*ws, false, nullptr); }

  tovira::testing::TempHome home;
  fs::path root;
  std::optional<agent_tools::Workspace> ws;
};

std::string addresses_of(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + ("r" + std::to_string(i) + "@x.io");
  return out;
}

TEST_F(Compose, RefusesBadArgumentsWithTheirTexts) {
  std::string body65k(65'536, 'b'), subject998(998, 's');
  struct Case {
    std::string json;
    std::string_view expected;
  };
  std::vector<Case> cases = {
      {R"({"to":"bob@example.org","body":")" + body65k + R"("})", "ok"},
      {R"({"to":"bob@example.org","body":")" + body65k + R"(b"})", texts::kOverLimit},
      {R"({"to":"bob@example.org","subject":")" + subject998 + R"("})", "ok"},
      {R"({"to":"bob@example.org","subject":")" + subject998 + R"(s"})", texts::kOverLimit},
      {R"({"to":"bob@example.org","subject":"a\tb"})", "ok"},
      // Header injection through the subject or an address field.
      {R"({"to":"bob@example.org","subject":"hi\r\nBcc: eve@evil.test","body":"x"})", texts::kSubjectBreak},
      {R"({"to":"bob@example.org","subject":"hi\nX: y","body":"x"})", texts::kSubjectBreak},
      {R"({"to":"bob@example.org\r\nBcc: eve@evil.test","body":"x"})", texts::kRecipientFormat},
      {R"({"to":"bob@example.org","cc":"c@example.org\nX: y","body":"x"})", texts::kRecipientFormat},
      {R"({"to":"bob@example.org","bcc":"c@example.org\u0000","body":"x"})", texts::kRecipientFormat},
      {R"({"to":"bob@example.org","subject":"s","body":" \n "})", "ok"},
      {R"({"to":"bob@example.org","subject":" ","body":" \n "})", texts::kNeedSubjectOrBody},
      {R"({"to":"not an address","body":"x"})", texts::kRecipientAddress},
      {R"({"to":"bob","body":"x"})", texts::kRecipientAddress},
      {R"({"to":"   ","cc":"c@example.org","body":"x"})", texts::kNoRecipient},
      {R"({"to":"   ","cc":"bad","body":"x"})", texts::kRecipientAddress},
      // A model-chosen list of hundreds of recipients, split over the fields or not.
      {R"({"to":")" + addresses_of(500) + R"(","body":"x"})", texts::kTooManyRecipients},
      {R"({"to":")" + addresses_of(60) + R"(","bcc":")" + addresses_of(41) + R"(","body":"x"})",
       texts::kTooManyRecipients},
      {R"({"to":")" + addresses_of(100) + R"(","body":"x"})", "ok"},
      {R"({"to":"bob@example.org","body":"x","attachments":["notes/..","a"]})", texts::kAttachmentName},
      {R"({"to":"bob@example.org","body":"x","attachments":[""]})", texts::kAttachmentName},
      {R"({"to":"bob@example.org","body":"x","attachments":["/"]})", texts::kAttachmentName},
      {R"({"to":"bob@example.org","body":"x","attachments":["a\u0007b"]})", texts::kAttachmentName},
      {R"({"to":"bob@example.org","body":"x","attachments":["notes/报价.txt/."]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(send(c.json)), c.expected) << c.json.substr(0, 120);

  std::string many = R"({"to":"bob@example.org","body":"x","attachments":[)";
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + "\"missing" + std::to_string(i) + "\"";
  EXPECT_EQ(outcome(send(many + "]}")), texts::kTooManyAttachments);
  EXPECT_EQ(outcome(prepare(args(R"({"to":"bob@example.org","body":"x","attachments":["a"]})"), sender(), nullptr,
                            false, nullptr)),
            texts::kNoWorkspace);
  EXPECT_EQ(outcome(prepare(args(R"({"to":"bob@example.org","body":"x"})"), sender(), nullptr, false, nullptr)), "ok");
  Account broken = sender();
  broken.address = "no-at-sign";
  EXPECT_EQ(outcome(prepare(args(R"({"to":" ","body":"x"})"), broken, nullptr, false, nullptr)),
            texts::kInvalidAddress);
}

TEST_F(Compose, AttachesOnlyRegularFilesInsideTheWorkspace) {
  fs::create_symlink(home.path() / "secret.txt", root / "link.txt");
  fs::create_directories(root / "dir");
  fs::create_directory_symlink(home.path(), root / "up");
  for (const std::string& entry : std::vector<std::string>{"../secret.txt", (home.path() / "secret.txt").string(),
                                                           "link.txt", "up/secret.txt", "dir", "notes/none.txt"}) {
    auto p = send(R"({"to":"bob@example.org","body":"x","attachments":[")" + entry + R"("]})");
    ASSERT_FALSE(p) << entry;
    EXPECT_NE(p.error().message, "ok");
    auto direct = ws->open_binary_file(entry);
    ASSERT_FALSE(direct) << entry;
    EXPECT_EQ(p.error().message, direct.error()) << entry;
  }
  write(root / "big.bin", std::string(kAttachmentLimit - 10, 'x'));
  write(root / "ten.bin", std::string(10, 'y'));
  EXPECT_EQ(outcome(send(R"({"to":"b@example.org","body":"x","attachments":["big.bin","ten.bin"]})")), "ok");
  EXPECT_EQ(outcome(send(R"({"to":"b@example.org","body":"x","attachments":["big.bin","ten.bin","ten.bin"]})")),
            texts::kAttachmentsTooLarge);
}

TEST_F(Compose, BuildsAMultipartMessageWithItsSummary) {
  auto p = send(R"({"to":"Bob <bob@example.org>, \"Lee, Carol\" <carol@example.org>, bob@example.org",)"
                R"("cc":"dan@example.org","bcc":"eve@example.org","subject":"  价格  ","body":"第一行\n.second",)"
                R"("attachments":["notes/报价.txt","notes/报价.txt"]})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->summary,
            "发件人：alice@example.test\n"
            "收件人：Bob <bob@example.org>, \"Lee, Carol\" <carol@example.org>, bob@example.org\n"
            "抄送：dan@example.org\n密送：eve@example.org\n主题：价格\n附件：notes/报价.txt, notes/报价.txt\n\n"
            "第一行\n.second");
  EXPECT_EQ(p->message.from, "alice@example.test");
  EXPECT_EQ(p->message.recipients, (std::vector<std::string>{"bob@example.org", "carol@example.org", "bob@example.org",
                                                             "dan@example.org", "eve@example.org"}));
  Json seen = oracle(p->message.raw);
  EXPECT_FALSE(seen["bare_lf"].get<bool>());
  EXPECT_TRUE(seen["defects"].empty()) << seen.dump();
  const Json& h = seen["headers"];
  EXPECT_EQ(h["From"], "Alice Liu <alice@example.test>");
  EXPECT_EQ(h["Subject"], "价格");
  EXPECT_EQ(h["Cc"], "dan@example.org");
  EXPECT_FALSE(h.contains("Bcc"));
  EXPECT_FALSE(h.contains("In-Reply-To"));
  EXPECT_EQ(h["MIME-Version"], "1.0");
  EXPECT_TRUE(h.contains("Date"));
  std::string id = h["Message-ID"];
  ASSERT_EQ(id.size(), 1 + 36 + 1 + std::string("example.test").size() + 1) << id;
  EXPECT_TRUE(id.starts_with("<") && id.ends_with("@example.test>")) << id;
  const Json& parts = seen["parts"];
  ASSERT_EQ(parts.size(), 4u) << seen.dump();
  EXPECT_EQ(parts[0]["type"], "multipart/mixed");
  EXPECT_EQ(parts[1]["type"], "text/plain");
  EXPECT_EQ(parts[1]["charset"], "utf-8");
  EXPECT_EQ(parts[1]["content"], "第一行\n.second");
  for (int i : {2, 3}) {
    EXPECT_EQ(parts[i]["type"], "application/octet-stream");
    EXPECT_EQ(parts[i]["disposition"], "attachment");
    EXPECT_EQ(parts[i]["filename"], "报价.txt");
    EXPECT_EQ(parts[i]["content"], "价格表\n");
  }

  auto plain = send(R"({"to":"bob@example.org","body":"only text"})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->summary.find("\n主题：\n附件：\n\nonly text") != std::string::npos) << plain->summary;
  Json bare = oracle(plain->message.raw);
  EXPECT_EQ(bare["headers"]["Subject"], "");
  ASSERT_EQ(bare["parts"].size(), 2u);
  EXPECT_EQ(bare["parts"][0]["type"], "multipart/mixed");
}

TEST(MailMessageId, NormalisesIdentifiers) {
  EXPECT_EQ(message_id("a@b"), "<a@b>");
  EXPECT_EQ(message_id("<<a@b>>"), "<a@b>");
  EXPECT_EQ(message_id(std::string(256, 'x')), "<" + std::string(256, 'x') + ">");
  for (const std::string& bad : std::vector<std::string>{"<>", "", "<a b@c>", "a<b", std::string(257, 'x'), "a\u3000b"})
    EXPECT_EQ(message_id(bad), std::nullopt) << bad;
}

TEST(MailRecipients, ReadsOneField) {
  EXPECT_TRUE(recipients("   ")->empty());
  std::string long_field = "a@example.org," + std::string(8'192 - 14 - 12, ' ') + "b@example.org";
  long_field.resize(8'192, ' ');
  auto read = recipients(long_field);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(recipients(long_field + " ").error().message, texts::kRecipientFormat);
  auto named = recipients("\"Bob B.\" <bob@example.org>");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)[0], (Address{"Bob B.", "bob@example.org"}));
  for (auto bad : {"group: a@b.org;", "<a@b.org", "a@"}) EXPECT_FALSE(recipients(bad)) << bad;
}

// A field is read whole or refused: the MIME parser would keep what it can read of
// "a@b.example, not an address" and drop the rest without a word, so the user would approve
// a message to fewer people than the model asked for.
TEST(MailRecipients, RefusesAFieldThatIsNotWhollyAMailboxList) {
  struct Case {
    std::string field;
    std::vector<std::string> addresses;  // empty: refused with "邮件收件人地址无效"
  } cases[] = {
      {"a@b.example, not an address", {}},
      {"not an address, a@b.example", {}},
      {"a@b.example junk", {}},
      {"Bob bob@example.org", {}},
      {"a@b.example, <c@d.example", {}},
      {"a@b.example, \"unclosed <c@d.example>", {}},
      {"a@b.example (unclosed comment", {}},
      {"a@b.example; c@d.example", {}},
      {"a@b.example, c@d.example", {"a@b.example", "c@d.example"}},
      {"\"Doe, John\" <j@example.org>, 张伟 <wei@example.cn>, x@example.org (X)",
       {"j@example.org", "wei@example.cn", "x@example.org"}},
      {"John Q. Public <jqp@example.org>,", {"jqp@example.org"}},
      {" <a@b.example> , , c@d.example ", {"a@b.example", "c@d.example"}},
      {"=?UTF-8?B?5byg5Lyf?= <wei@example.cn>", {"wei@example.cn"}},
  };
  for (const auto& c : cases) {
    auto read = recipients(c.field);
    if (c.addresses.empty()) {
      ASSERT_FALSE(read) << c.field << " gave " << read->size();
      EXPECT_EQ(read.error().message, texts::kRecipientAddress) << c.field;
      continue;
    }
    ASSERT_TRUE(read) << c.field << ": " << read.error().message;
    std::vector<std::string> got;
    for (const auto& a : *read) got.push_back(a.address);
    EXPECT_EQ(got, c.addresses) << c.field;
  }
  // Every field a model writes, on a new message and on a reply, before anything is fetched
  // or shown to the user.
  bool fetched = false;
  AnsweredLoader answered = [&]() -> Result<std::string> {
    fetched = true;
    return std::string("From: carol@example.org\r\nSubject: x\r\n\r\nbody\r\n");
  };
  for (const char* json : {R"({"to":"a@b.example, not an address","body":"x"})",
                           R"({"to":"a@b.example","cc":"c@d.example, nobody","body":"x"})",
                           R"({"to":"a@b.example","bcc":"nobody, c@d.example","body":"x"})"}) {
    EXPECT_EQ(outcome(prepare(args(json), sender(), nullptr, false, answered)), texts::kRecipientAddress) << json;
  }
  EXPECT_EQ(
      outcome(prepare(args(R"({"uid":1,"cc":"c@d.example, nobody","body":"x"})"), sender(), nullptr, true, answered)),
      texts::kRecipientAddress);
  EXPECT_FALSE(fetched);
}

// Replies answer messages of a real mailbox; loading never marks them seen.
class ComposeReply : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DovecotServer();
    std::string refs;
    for (int i = 0; i < 30; ++i) refs += " <r" + std::to_string(i) + "@example.org>";
    // 1: Reply-To and From, a long thread, CRLF and LF lines.
    server_->deliver("INBOX",
                     "From: Carol <carol@example.org>\r\nReply-To: desk@example.org, Desk Two <desk2@example.org>\r\n"
                     "To: alice@example.test, Dan <dan@example.org>\r\nCc: ALICE@Example.Test, eve@example.org, "
                     "desk@example.org\r\nSubject: =?UTF-8?B?5oql5Lu3?=\r\nMessage-ID: <q1@example.org>\r\n"
                     "References:" +
                         refs + " bad ref\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfirst\r\nsecond\nthird");
    // 2: sent by the account itself, no Reply-To, no Message-ID, subject already "RE:".
    server_->deliver("INBOX", "From: alice@example.test\r\nTo: bob@example.org\r\nSubject: RE:x\r\n\r\nbody\r\n");
    // 3: a Reply-To that is no address.
    server_->deliver(
        "INBOX", "From: carol@example.org\r\nReply-To: \"nobody\"\r\nSubject: Quote:\r\nMessage-ID: <q3@x>\r\n\r\n");
    // 4: no Message-ID and no text.
    server_->deliver("INBOX", "From: carol@example.org\r\nSubject: re:done\r\n\r\n");
    auto tls = TlsConfig::build({tovira::testing::test_certificates().ca_file});
    ASSERT_TRUE(tls) << tls.error().message;
    tls_ = new std::shared_ptr<const TlsConfig>(*tls);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tls_;
  }
  static Account account() {
    Account a = sender();
    a.username = server_->user();
    a.password = server_->password();
    a.imap_host = "127.0.0.1";
    a.imap_port = server_->starttls_port();
    return a;
  }
  static Result<Prepared> reply(const std::string& json) {
    return prepare(args(json), account(), nullptr, true, *tls_, Clock::now() + std::chrono::seconds(20));
  }
  static DovecotServer* server_;
  static std::shared_ptr<const TlsConfig>* tls_;
};

DovecotServer* ComposeReply::server_ = nullptr;
std::shared_ptr<const TlsConfig>* ComposeReply::tls_ = nullptr;

TEST_F(ComposeReply, ThreadsQuotesAndAddressesTheReply) {
  auto p = reply(R"({"uid":1,"body":"好的","to":"ignored@example.org","bcc":"not a list","reply_all":true,)"
                 R"("cc":"eve@example.org, Fay <fay@example.org>"})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->summary,
            "发件人：alice@example.test\n收件人：desk@example.org, desk2@example.org\n"
            "抄送：eve@example.org, Fay <fay@example.org>, dan@example.org\n密送：\n主题：Re: 报价\n附件：\n\n"
            "好的\n\n> first\n> second\n> third\n");
  Json seen = oracle(p->message.raw);
  const Json& h = seen["headers"];
  EXPECT_EQ(h["In-Reply-To"], "<q1@example.org>");
  std::string refs = h["References"];
  std::string expected;
  for (int i = 0; i < 24; ++i) expected += "<r" + std::to_string(i) + "@example.org> ";
  // Folding may have put line breaks between the identifiers; their order and count stay.
  std::string unfolded;
  for (char c : refs) {
    if (c == '\t') c = ' ';
    if (c != '\r' && c != '\n' && !(c == ' ' && !unfolded.empty() && unfolded.back() == ' ')) unfolded.push_back(c);
  }
  EXPECT_EQ(unfolded, expected + "<q1@example.org>");
  EXPECT_EQ(h["Subject"], "Re: 报价");

  auto self = reply(R"({"uid":2,"body":"x"})");
  EXPECT_EQ(outcome(self), texts::kNoRecipient);
  // Its To in Cc does not make up for the empty To.
  EXPECT_EQ(outcome(reply(R"({"uid":2,"body":"x","reply_all":true})")), texts::kNoRecipient);
  EXPECT_EQ(outcome(reply(R"({"uid":3,"body":"x"})")), texts::kReplyAddress);
  EXPECT_EQ(outcome(reply(R"({"uid":4,"body":" "})")), texts::kNeedSubjectOrBody);
  EXPECT_EQ(outcome(reply(R"({"uid":9,"body":"x"})")), texts::kMessageMissing);

  auto unthreaded = reply(R"({"uid":4,"body":"x"})");
  ASSERT_TRUE(unthreaded) << unthreaded.error().message;
  EXPECT_TRUE(unthreaded->summary.ends_with("主题：re:done\n附件：\n\nx\n\n")) << unthreaded->summary;
  Json bare = oracle(unthreaded->message.raw)["headers"];
  EXPECT_FALSE(bare.contains("In-Reply-To"));
  EXPECT_FALSE(bare.contains("References"));
  EXPECT_EQ(server_->seen_flags("INBOX"), (std::vector<bool>{false, false, false, false}));
}

}  // namespace
}  // namespace tovira_app_server::mail::message
