// The listing over a real mailbox of 800 messages: what one page holds and how few FETCH
// commands it takes, read from the sessions' command trace.
#include <gtest/gtest.h>

#include <mutex>

#include "agent_server/mail/message.hpp"
#include "platform/json/json.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/mail_servers.hpp"

namespace tovira_app_server::mail::message {
namespace {

using Json = tovira::platform::json::Json;
using tovira::testing::DovecotServer;

const std::string kArchive = "归档/2026";

class LargeMailbox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DovecotServer();
    server_->deliver_all(kArchive, tovira::testing::seeded_mailbox(800));
    auto tls = TlsConfig::build({tovira::testing::test_certificates().ca_file});
    ASSERT_TRUE(tls) << tls.error().message;
    tls_ = new std::shared_ptr<const TlsConfig>(*tls);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tls_;
  }
  void SetUp() override {
    set_command_trace([this](const CommandTrace& c) {
      std::lock_guard lock(mutex_);
      trace_.push_back(c);
    });
  }
  void TearDown() override { set_command_trace({}); }

  Json list(Query q) {
    Account a;
    a.address = a.username = server_->user();
    a.password = server_->password();
    a.imap_host = "127.0.0.1";
    a.imap_port = server_->starttls_port();
    auto deadline = Clock::now() + std::chrono::seconds(60);
    auto session = connect_imap(a, **tls_, deadline);
    EXPECT_TRUE(session) << session.error().message;
    if (!session) return {};
    auto listed = list_on(*session, q, deadline);
    if (!listed) return Json(listed.error().message);
    return Json::parse(*listed);
  }
  // The UID sets of the FETCH commands sent, each as its UIDs in order.
  std::vector<std::vector<std::uint32_t>> fetches() {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::uint32_t>> out;
    for (const auto& c : trace_) {
      if (c.verb != "UID FETCH") continue;
      std::vector<std::uint32_t> uids;
      std::string set = c.shape.substr(0, c.shape.find(' '));
      for (std::size_t at = 0; at <= set.size();) {
        std::size_t comma = std::min(set.find(',', at), set.size());
        uids.push_back(static_cast<std::uint32_t>(std::stoul(set.substr(at, comma - at))));
        at = comma + 1;
      }
      out.push_back(std::move(uids));
    }
    return out;
  }
  std::vector<CommandTrace> trace() {
    std::lock_guard lock(mutex_);
    return trace_;
  }

  static DovecotServer* server_;
  static std::shared_ptr<const TlsConfig>* tls_;
  std::mutex mutex_;
  std::vector<CommandTrace> trace_;
};

DovecotServer* LargeMailbox::server_ = nullptr;
std::shared_ptr<const TlsConfig>* LargeMailbox::tls_ = nullptr;

std::vector<std::uint32_t> descending(std::uint32_t from, std::uint32_t count) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(from - i);
  return out;
}

TEST_F(LargeMailbox, TheFirstPageIsOneFetchOfTheNewestTwenty) {
  Query q;
  q.folder = kArchive;
  Json page = list(q);
  ASSERT_EQ(page["messages"].size(), 20u) << page.dump();
  EXPECT_EQ(page["folder"], kArchive);
  EXPECT_TRUE(page["hasMore"]);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(page["messages"][i]["uid"], 800 - i);
  // 800 is from a group, 798 carries an attachment, 792 is HTML only.
  EXPECT_EQ(page["messages"][0]["from"], Json::array({"carol@example.org", "dan@example.org"}));
  EXPECT_EQ(page["messages"][0]["subject"], "note 800");
  EXPECT_EQ(page["messages"][2]["hasAttachments"], true);
  EXPECT_EQ(page["messages"][8]["hasAttachments"], false);
  EXPECT_EQ(page["messages"][1]["unread"], true);
  EXPECT_EQ(fetches(), (std::vector<std::vector<std::uint32_t>>{descending(800, 20)}));

  std::vector<std::string> verbs;
  for (const auto& c : trace()) verbs.push_back(c.verb);
  EXPECT_EQ(verbs,
            (std::vector<std::string>{"STARTTLS", "LOGIN", "CAPABILITY", "ID", "EXAMINE", "UID SEARCH", "UID FETCH"}));
  for (const auto& c : trace()) {
    if (c.verb == "LOGIN") {
      EXPECT_EQ(c.shape, "<withheld>");
    }
    EXPECT_EQ(c.shape.find(server_->password()), std::string::npos) << c.verb;
    EXPECT_EQ(c.shape.find("alice"), std::string::npos) << c.verb;
  }
}

TEST_F(LargeMailbox, ASearchTextScansAtMostFiveHundredInBatchesOfFifty) {
  struct Case {
    std::string query;
    std::uint64_t limit;
    std::size_t rows;
    std::size_t batches;
    std::uint32_t first;
  };
  for (const Case& c : {Case{"nothing-like-this", 0, 0, 10, 0}, Case{"INVOICE", 5, 5, 1, 797},
                        Case{"invoice", 50, 12, 10, 797}, Case{"dan@", 3, 3, 1, 800}}) {
    SCOPED_TRACE(c.query);
    {
      std::lock_guard lock(mutex_);
      trace_.clear();
    }
    Query q;
    q.folder = kArchive;
    q.query = c.query;
    q.limit = c.limit;
    Json page = list(q);
    ASSERT_EQ(page["messages"].size(), c.rows) << page.dump();
    if (c.rows) {
      EXPECT_EQ(page["messages"][0]["uid"], c.first);
    }
    EXPECT_TRUE(page["hasMore"]);
    auto sent = fetches();
    ASSERT_EQ(sent.size(), c.batches);
    for (std::size_t b = 0; b < sent.size(); ++b)
      EXPECT_EQ(sent[b], descending(static_cast<std::uint32_t>(800 - 50 * b), 50)) << b;
  }
}

}  // namespace
}  // namespace tovira_app_server::mail::message
