// Mail servers that answer the way no honest server does: floods of responses to one
// command. Each call must end with its step's own text, having read a bounded amount and
// held a bounded amount of memory.
#include <gtest/gtest.h>

#include <atomic>

#include "agent_server/mail/imap.hpp"
#include "agent_server/mail/message.hpp"
#include "agent_server/mail/texts.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/scripted_imap.hpp"

namespace tovira_app_server::mail {
namespace {

using tovira::testing::ScriptedImapServer;

bool starts_with_verb(const std::string& command, std::string_view verb) {
  return command.size() >= verb.size() &&
         tovira::platform::text::ascii_iequal(std::string_view(command).substr(0, verb.size()), verb);
}

// Answers `verb` with `bytes` of copies of `response`, then completes it; "UID SEARCH"
// finds three messages, so a listing goes on to fetch them.
ScriptedImapServer::Script flood(std::string verb, std::string response, std::size_t bytes) {
  return [=](ScriptedImapServer::Peer& peer, const std::string& tag, const std::string& command) {
    if (starts_with_verb(command, verb)) {
      std::string chunk;
      while (chunk.size() < (1u << 20)) chunk += response;
      for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
        if (!peer.send(chunk)) return true;
      peer.send(tag + " OK done\r\n");
      return true;
    }
    if (starts_with_verb(command, "UID SEARCH")) {
      peer.send("* SEARCH 1 2 3\r\n" + tag + " OK done\r\n");
      return true;
    }
    return false;
  };
}

class HostileImap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tls = TlsConfig::build({tovira::testing::test_certificates().ca_file});
    ASSERT_TRUE(tls) << tls.error().message;
    tls_ = new std::shared_ptr<const TlsConfig>(*tls);
  }
  static void TearDownTestSuite() { delete tls_; }

  static Account account(std::uint16_t port) {
    Account a;
    a.address = a.username = "alice@example.test";
    a.password = "secret";
    a.imap_host = "127.0.0.1";
    a.imap_port = port;
    a.smtp_host = "127.0.0.1";
    return a;
  }
  static Deadline soon() { return Clock::now() + std::chrono::seconds(30); }
  // email_read's load of mail 2 when `read`, else the listing of the inbox.
  static void read_or_list(std::uint16_t port, bool read, Result<std::string>& outcome) {
    if (read) {
      message::Query query;
      query.uid = 2;
      outcome = message::load(account(port), query, false, *tls_, soon());
    } else {
      auto session = connect_imap(account(port), **tls_, soon());
      ASSERT_TRUE(session) << session.error().message;
      outcome = message::list_on(*session, message::Query{}, soon());
    }
  }

  static std::shared_ptr<const TlsConfig>* tls_;
};

std::shared_ptr<const TlsConfig>* HostileImap::tls_ = nullptr;

// 96 MiB of untagged responses for one command: tiny ones (each kept response costs its
// bookkeeping) and large ones (their bytes). A client that kept them all would hold
// hundreds of MiB; the command ends at its limit instead.
TEST_F(HostileImap, FloodedCommandsEndWithTheirStepsText) {
  constexpr std::size_t kFlood = 96u << 20;
  const std::string large = "* OK [ALERT] " + std::string(1u << 20, 'x') + "\r\n";
  struct Case {
    std::string verb;
    std::string response;
    bool read;  // email_read's load, else the listing
    std::string_view expected;
  } cases[] = {
      {"EXAMINE", "* 1 EXISTS\r\n", false, texts::kFolderOpenUnlisted},
      {"UID SEARCH", "* 1 EXISTS\r\n", false, texts::kSearchFailed},
      {"UID FETCH", "* 1 EXISTS\r\n", false, texts::kListFailed},
      {"UID FETCH", large, false, texts::kListFailed},
      {"UID FETCH", "* 1 FETCH (FLAGS (\\Seen))\r\n", true, texts::kReadFailed},
      {"UID FETCH", large, true, texts::kReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.response.substr(0, 20) + (c.read ? " read" : " list"));
    ScriptedImapServer server(flood(c.verb, c.response, kFlood));
    Result<std::string> outcome = std::string();
    long growth = tovira::testing::peak_anonymous_growth_kib([&] { read_or_list(server.port(), c.read, outcome); });
    ASSERT_FALSE(outcome) << outcome->substr(0, 200);
    EXPECT_EQ(outcome.error().message, c.expected);
    // The client stopped reading at its limit (48 MiB) and let go of what it had kept.
    EXPECT_LT(server.sent_bytes(), 80u << 20);
    EXPECT_LT(growth, 160 * 1024) << "KiB";
  }
}

// A server that sends as fast as the connection takes it never makes a read wait, which is
// where the stop was seen: an interrupt still ends the call at the next piece read, instead
// of after the command's whole allowance.
TEST_F(HostileImap, AnInterruptEndsAFloodedCallAtTheNextPiece) {
  const std::string large = "* OK [ALERT] " + std::string(1u << 20, 'x') + "\r\n";
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "list");
    ScriptedImapServer server(flood("UID FETCH", large, 1ull << 31));
    std::atomic<std::uint64_t> at_stop{0};
    StopCheck stop([&] {
      if (server.sent_bytes() < (4u << 20)) return false;
      at_stop.store(server.sent_bytes());
      return true;
    });
    Result<std::string> outcome = std::string();
    read_or_list(server.port(), read, outcome);
    ASSERT_FALSE(outcome) << outcome->substr(0, 200);
    ASSERT_GT(at_stop.load(), 0u);
    // What was already on its way when the stop came, and no more: the command's own
    // allowance is 48 MiB.
    EXPECT_LT(server.sent_bytes(), at_stop.load() + (12u << 20));
  }
}

// Once a command broke off, the session sends nothing more: the folder listing that a failed
// EXAMINE asks for fails at once instead of reading the rest of the flood.
TEST_F(HostileImap, ABrokenSessionSendsNoFurtherCommand) {
  ScriptedImapServer server(flood("EXAMINE", "* 1 EXISTS\r\n", 96u << 20));
  auto session = connect_imap(account(server.port()), **tls_, soon());
  ASSERT_TRUE(session) << session.error().message;
  auto opened = select(*session, "INBOX", true, soon());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, texts::kFolderOpenUnlisted);
  auto commands = server.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_TRUE(starts_with_verb(commands.back(), "EXAMINE")) << commands.back();
  EXPECT_FALSE(session->command("NOOP", {}, {}, soon()));
}

// Each failure of a hostile or broken answer says what happened, and an honest answer keeps
// its own text: a literal that announces fewer bytes than it carries makes the answer
// unreadable, not the mail absent; a folder that cannot be opened on a session that broke
// offers no empty list of names.
TEST_F(HostileImap, FailuresSayWhatHappened) {
  const std::string header = "From: a@example.org\r\nSubject: m3\r\n\r\n";
  const std::string lying_read = "* 1 FETCH (UID 2 BODY[]<0> {5}\r\nSubject: hi\r\n\r\nbody\r\n)\r\n";
  const std::string lying_list = "* 3 FETCH (UID 3 FLAGS () BODY[HEADER]<0> {5}\r\n" + header + ")\r\n";
  struct Case {
    std::string name;
    std::string verb;    // answered with `answer`, then completed
    std::string answer;  // empty: the verb is refused with NO
    bool read;           // email_read's load, else the listing
    std::string expected;
  } cases[] = {
      {"a lying literal read", "UID FETCH", lying_read, true, std::string(texts::kReadFailed)},
      {"a lying literal listed", "UID FETCH", lying_list, false, std::string(texts::kListFailed)},
      {"a mail the server has not", "UID FETCH", "* 1 FETCH (UID 9 FLAGS ())\r\n", true,
       std::string(texts::kMessageMissing)},
      {"a folder refused", "EXAMINE", "", false, tovira::platform::text::fill(texts::kFolderOpenFailed, "INBOX")},
      {"a folder refused, none listed", "EXAMINE", "", true, std::string(texts::kFolderOpenUnlisted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool none_listed = c.name.ends_with("none listed");
    ScriptedImapServer server([&](ScriptedImapServer::Peer& peer, const std::string& tag, const std::string& command) {
      if (starts_with_verb(command, "UID SEARCH")) return peer.send("* SEARCH 3\r\n" + tag + " OK done\r\n");
      if (none_listed && starts_with_verb(command, "LIST")) return peer.send(tag + " OK nothing\r\n");
      if (!starts_with_verb(command, c.verb)) return false;
      return peer.send(c.answer.empty() ? tag + " NO refused\r\n" : c.answer + tag + " OK done\r\n");
    });
    Result<std::string> outcome = std::string();
    ASSERT_NO_FATAL_FAILURE(read_or_list(server.port(), c.read, outcome));
    ASSERT_FALSE(outcome) << outcome->substr(0, 200);
    EXPECT_EQ(outcome.error().message, c.expected);
  }
}

// One FETCH response of a listing with `structure` as its BODYSTRUCTURE.
std::string fetch_response(int uid, const std::string& structure) {
  std::string header = "From: a@example.org\r\nSubject: m" + std::to_string(uid) + "\r\n\r\n";
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS (\\Seen) INTERNALDATE \"28-Dec-2026 10:00:00 +0000\" BODYSTRUCTURE " + structure +
         " BODY[HEADER]<0> {" + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
}

// Answers far past any real structure: one of 6 MiB (past what one answer may hold in a
// listing, so only its first bytes are kept: marked as too large to list) and one nested
// 1,000 lists deep (marked as too complex to read). Both are listed, between the readable
// ones.
TEST_F(HostileImap, OversizedAndDeepStructuresAreListedAndMarked) {
  const std::string part = R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 0 0))";
  std::string huge = "(";
  while (huge.size() < (6u << 20)) huge += part;
  huge += " \"mixed\")";
  std::string deep = std::string(1000, '(') + part.substr(1, part.size() - 2) + std::string(1000, ')');
  ScriptedImapServer server([&](ScriptedImapServer::Peer& peer, const std::string& tag, const std::string& command) {
    if (starts_with_verb(command, "UID SEARCH")) return peer.send("* SEARCH 1 2 3 4\r\n" + tag + " OK done\r\n");
    if (!starts_with_verb(command, "UID FETCH")) return false;
    peer.send(fetch_response(4, part) + fetch_response(3, huge) + fetch_response(2, deep) + fetch_response(1, part) +
              tag + " OK done\r\n");
    return true;
  });
  auto session = connect_imap(account(server.port()), **tls_, soon());
  ASSERT_TRUE(session) << session.error().message;
  auto listed = message::list_on(*session, message::Query{}, soon());
  ASSERT_TRUE(listed) << listed.error().message;
  auto page = tovira::platform::json::parse(*listed);
  ASSERT_TRUE(page);
  const auto& rows = (*page)["messages"];
  ASSERT_EQ(rows.size(), 4u) << *listed;
  std::vector<int> uids;
  std::vector<std::string> errors;
  for (const auto& row : rows) {
    uids.push_back(row["uid"]);
    errors.push_back(row.value("error", ""));
  }
  const std::string marked(texts::kTooComplex), too_large(texts::kTooLargeToList);
  EXPECT_EQ(uids, (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(errors, (std::vector<std::string>{"", too_large, marked, ""}));
  // The cut answer kept its flags and date, not its header; the deep one kept everything
  // but the structure.
  EXPECT_EQ(rows[1]["unread"], false);
  EXPECT_EQ(rows[1]["date"], "2026-12-28T10:00:00+00:00");
  EXPECT_EQ(rows[1]["subject"], "");
  EXPECT_EQ(rows[2]["subject"], "m2");
}

}  // namespace
}  // namespace tovira_app_server::mail
