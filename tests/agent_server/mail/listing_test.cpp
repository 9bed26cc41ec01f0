#include <gtest/gtest.h>

#include "agent_server/mail/message.hpp"
#include "agent_server/mail/texts.hpp"
#include "platform/json/json.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/mail_servers.hpp"

namespace tovira_app_server::mail::message {
namespace {

using Json = tovira::platform::json::Json;
using tovira::testing::DovecotServer;

std::string numbered(int n, std::string from = "Carol <carol@example.org>") {
  return "From: " + from + "\r\nTo: alice@example.test\r\nSubject: note " + std::to_string(n) +
         "\r\nDate: Mon, 28 Dec 2026 10:00:00 +0000\r\n\r\nbody\r\n";
}

std::string hostile_head(const std::string& subject) {
  return "From: Mallory <mallory@example.org>\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 28 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n";
}

// Multiparts nested `levels` deep around one text part.
std::string nested_message(int levels) {
  std::string m = hostile_head("deep");
  std::string tail;
  for (int i = 0; i < levels; ++i) {
    std::string b = "b" + std::to_string(i);
    m += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
    tail = "\r\n--" + b + "--\r\n" + tail;
  }
  return m + "Content-Type: text/plain\r\n\r\ninner\r\n" + tail;
}

// One multipart of `parts` empty parts.
std::string wide_message(std::size_t parts) {
  std::string m = hostile_head("wide") + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  for (std::size_t i = 0; i < parts; ++i) m += "--b\r\n\r\n\r\n";
  return m + "--b--\r\n";
}

// One multipart of `count` attachments, each named and encoded as a mail program sends them.
std::string attachments_message(int count) {
  std::string m = hostile_head("many attachments") + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    m += "--b\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n";
  }
  return m + "--b--\r\n";
}

TEST(MailListing, SearchCriteria) {
  std::int64_t mar_12_2026 = 1'773'316'800;  // 2026-03-12T12:00:00Z
  Query q;
  EXPECT_EQ(search_criteria(q, mar_12_2026), "ALL");
  q.unread = true;
  q.days = 7;
  EXPECT_EQ(search_criteria(q, mar_12_2026), "UNSEEN SINCE 05-Mar-2026");
  Query far;
  far.days = 40'000;
  Query cap;
  cap.days = 36'500;
  EXPECT_EQ(search_criteria(far, mar_12_2026), search_criteria(cap, mar_12_2026));
}

// The shortcut a search takes over raw header bytes never hides a match the parser would
// find: for every header and text where it says "surely not", the parser agrees. Headers
// whose decoding could create the text (encoded words, quotes, escapes, comments, folding,
// runs of white space, 8-bit bytes) are always left to the parser.
TEST(MailListing, TheRawHeaderShortcutNeverHidesAMatch) {
  const std::string headers[] = {
      "From: Carol <carol@example.org>\r\nSubject: note 7\r\n\r\n",
      "From: Team: Carol <carol@example.org>, Dan <dan@example.org>;\r\nSubject: invoice\r\n\r\n",
      "From: \"Zhang Wei\" <wei@example.cn>\r\nSubject: x\r\n\r\n",
      "From: =?UTF-8?B?5byg5Lyf?= <wei@example.cn>\r\nSubject: =?UTF-8?B?5oql5Lu35Y2V?=\r\n\r\n",
      "From: carol@example.org (Carol Smith)\r\nSubject: y\r\n\r\n",
      "From: Carol\r\n Smith <c@example.org>\r\nSubject: z\r\n\r\n",
      "Subject: two  spaces\r\nFrom: a@b.c\r\n\r\n",
      "Subject: tab\there\r\nFrom: a@b.c\r\n\r\n",
      "Subject: caf\xc3\xa9 cr\xc3\xa8me\r\nFrom: a@b.c\r\n\r\n",
      "Subject: first\r\nSubject: second\r\nFrom: a@b.c\r\nFrom: d@e.f\r\n\r\n",
      "SUBJECT : Upper\r\nfrom: Lower@Example.ORG\r\n\r\n",
      "From: Zh\\ang <z@example.org>\r\n\r\n",
      "Received: from x (y [1.2.3.4])\r\n\tby z\r\nFrom: Plain Name <p@example.org>\r\nSubject: hello world\r\n\r\n",
  };
  const std::string needles[] = {"carol",       "carol smith", "zhang wei",   "张伟",   "报价",
                                 "two  spaces", "two spaces",  "tab",         "here",   "café",
                                 "crème",       "second",      "d@e.f",       "upper",  "lower@example.org",
                                 "zhang",       "plain name",  "hello world", "nobody", "ab"};
  int shortcuts = 0;
  for (const auto& h : headers)
    for (const auto& n : needles) {
      if (!surely_no_match(h, n)) continue;
      ++shortcuts;
      EXPECT_FALSE(header_matches(h, n)) << n << " in " << h;
    }
  EXPECT_GT(shortcuts, 50);
  // The plain form is taken, the others are not.
  EXPECT_TRUE(surely_no_match(headers[0], "nobody"));
  EXPECT_FALSE(surely_no_match(headers[0], "carol"));
  for (int tricky : {2, 3, 4, 5, 6, 7, 8, 11}) EXPECT_FALSE(surely_no_match(headers[tricky], "nobody")) << tricky;
}

class MailListingServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DovecotServer();
    for (int i = 1; i <= 120; ++i) server_->deliver("Bulk", numbered(i), i % 2 == 0);
    server_->deliver("INBOX", numbered(1, "\"Zhang Wei\" <wei@example.cn>"));
    server_->deliver("INBOX", numbered(2));
    server_->deliver("INBOX",
                     "From: a@example.org\r\nSubject: =?UTF-8?B?5oql5Lu35Y2V?=\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
                     "--b\r\nContent-Type: application/pdf; name=\"p.pdf\"\r\n\r\ny\r\n--b--\r\n");
    server_->deliver("Empty", numbered(1));
    server_->deliver_all("Hostile", {numbered(1), nested_message(80), wide_message(30'000), numbered(4)});
    // Around the bounds, as (message, readable): the parts count the multipart itself.
    for (const auto& [message, readable] : bounds_cases()) server_->deliver("Bounds", message);
    auto tls = TlsConfig::build({tovira::testing::test_certificates().ca_file});
    ASSERT_TRUE(tls) << tls.error().message;
    tls_ = new std::shared_ptr<const TlsConfig>(*tls);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tls_;
  }
  static std::vector<std::pair<std::string, bool>> bounds_cases() {
    return {{attachments_message(9'000), true},   {wide_message(kMaxParts - 2), true},
            {wide_message(kMaxParts - 1), false}, {wide_message(kMaxParts), false},
            {nested_message(kMaxNesting), true},  {nested_message(kMaxNesting + 1), false}};
  }
  static Account account() {
    Account a;
    a.address = a.username = server_->user();
    a.password = server_->password();
    a.imap_host = "127.0.0.1";
    a.imap_port = server_->starttls_port();
    return a;
  }
  Json list(Query q) {
    Account a = account();
    auto deadline = Clock::now() + std::chrono::seconds(30);
    auto session = connect_imap(a, **tls_, deadline);
    EXPECT_TRUE(session) << session.error().message;
    auto listed = list_on(*session, q, deadline);
    if (!listed) return Json(listed.error().message);
    return Json::parse(*listed);
  }
  static DovecotServer* server_;
  static std::shared_ptr<const TlsConfig>* tls_;
};

DovecotServer* MailListingServer::server_ = nullptr;
std::shared_ptr<const TlsConfig>* MailListingServer::tls_ = nullptr;

TEST_F(MailListingServer, ListsTheNewestFirstWithLimitsAndMore) {
  Query q;
  q.folder = "Bulk";
  Json page = list(q);
  ASSERT_EQ(page["messages"].size(), 20u) << page.dump();
  EXPECT_EQ(page["messages"][0]["uid"], 120);
  EXPECT_EQ(page["messages"][19]["uid"], 101);
  EXPECT_EQ(page["messages"][0]["unread"], false);
  EXPECT_EQ(page["messages"][1]["unread"], true);
  EXPECT_TRUE(page["hasMore"]);
  q.limit = 500;
  EXPECT_EQ(list(q)["messages"].size(), 50u);
  q.unread = true;
  q.limit = 1;
  EXPECT_EQ(list(q)["messages"][0]["uid"], 119);
  // A text that matches nothing scans all 120 in three batches and has no more to offer.
  Query none;
  none.folder = "Bulk";
  none.query = " nothing-like-this ";
  Json empty = list(none);
  EXPECT_EQ(empty.dump(), R"({"folder":"Bulk","messages":[],"hasMore":false})");
  // A text that matches several: the highest UIDs up to the limit.
  Query some;
  some.folder = "Bulk";
  some.query = "NOTE 1";
  some.limit = 5;
  Json found = list(some);
  ASSERT_EQ(found["messages"].size(), 5u) << found.dump();
  EXPECT_EQ(found["messages"][0]["uid"], 120);
  EXPECT_TRUE(found["hasMore"]);
}

TEST_F(MailListingServer, MatchesSenderAndDecodesRows) {
  Query q;
  q.query = "zhang";
  Json byName = list(q);
  ASSERT_EQ(byName["messages"].size(), 1u) << byName.dump();
  EXPECT_EQ(byName["messages"][0]["from"], Json::array({"wei@example.cn"}));
  EXPECT_EQ(byName["messages"][0]["subject"], "note 1");
  EXPECT_TRUE(byName["messages"][0]["date"].get<std::string>().ends_with("+00:00")) << byName.dump();
  q.query = "报价";
  Json bySubject = list(q);
  ASSERT_EQ(bySubject["messages"].size(), 1u) << bySubject.dump();
  EXPECT_EQ(bySubject["messages"][0]["hasAttachments"], true);
  EXPECT_EQ(bySubject["folder"], "INBOX");
  Query recent;
  recent.folder = "Empty";
  recent.days = 1;
  // Delivered just now: within the last day.
  EXPECT_EQ(list(recent)["messages"].size(), 1u);
  Query bad;
  bad.folder = "a\x01";
  EXPECT_EQ(list(bad), Json(std::string(texts::kFolderName)));
}

// A message whose structure is past the listing's bounds, too deep or too large, is listed
// with a mark; the others of the page are listed as usual.
TEST_F(MailListingServer, AnUnreadableMessageIsMarkedNotTheWholePage) {
  Query q;
  q.folder = "Hostile";
  Json page = list(q);
  ASSERT_TRUE(page.is_object()) << page.dump();
  ASSERT_EQ(page["messages"].size(), 4u) << page.dump();
  std::vector<std::string> subjects, errors;
  for (const Json& row : page["messages"]) {
    subjects.push_back(row["subject"]);
    errors.push_back(row.value("error", ""));
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"note 4", "wide", "deep", "note 1"}));
  const std::string marked(texts::kTooComplex);
  EXPECT_EQ(errors, (std::vector<std::string>{"", marked, marked, ""}));
  EXPECT_EQ(page["messages"][1]["from"], Json::array({"mallory@example.org"}));
  // Rows that are readable keep exactly their six keys.
  EXPECT_EQ(page["messages"][0].size(), 6u);
}

// A listing marks a message exactly when reading it would refuse it: both judge by the one
// test of levels and parts, the listing on the structure the server reports. A mail of 9,000
// attachments is read, and listed unmarked, however many values its structure holds.
TEST_F(MailListingServer, MarksExactlyWhatReadingRefuses) {
  Query q;
  q.folder = "Bounds";
  Json page = list(q);
  auto cases = bounds_cases();
  ASSERT_EQ(page["messages"].size(), cases.size()) << page.dump().substr(0, 400);
  for (const Json& row : page["messages"]) {
    std::uint32_t uid = row["uid"];
    bool readable = cases.at(uid - 1).second;
    Query one;
    one.folder = "Bounds";
    one.uid = uid;
    auto raw = load(account(), one, false, *tls_, Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(raw) << raw.error().message;
    auto described = describe(*raw, uid);
    EXPECT_EQ(described.has_value(), readable) << uid;
    EXPECT_EQ(row.value("error", ""), readable ? "" : texts::kTooComplex) << uid;
    if (!readable) {
      EXPECT_EQ(described.error().message, texts::kTooComplex) << uid;
    }
  }
  const Json& many = page["messages"][cases.size() - 1];
  ASSERT_EQ(many["uid"], 1);
  EXPECT_EQ(many["hasAttachments"], true);
  Query first;
  first.folder = "Bounds";
  first.uid = 1;
  auto read = describe(*load(account(), first, false, *tls_, Clock::now() + std::chrono::seconds(30)), 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(Json::parse(*read)["attachments"].size(), 9'000u);
}

}  // namespace
}  // namespace tovira_app_server::mail::message
