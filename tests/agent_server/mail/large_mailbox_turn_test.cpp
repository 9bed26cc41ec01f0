// One turn of the scripted model over a real mailbox of 800 messages: it lists with a search
// text, reads one message, saves its attachment into the workspace and replies to it once
// the user confirmed. The IMAP command trace shows what each step asked of the server.
#include <gtest/gtest.h>

#include <mutex>

#include "agent_server/mail/desktop.hpp"
#include "agent_server/mail/imap.hpp"
#include "agent_server/mail/texts.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/support/scripted_approvals.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace mail = tovira_app_server::mail;
namespace turn = tovira_app_server::turn;
namespace json = tovira::platform::json;
using loop_test::Json;
using loop_test::ScriptedReply;

const std::string kArchive = "归档/2026";

std::string tool_output(const Json& body, const std::string& call) {
  for (const Json& m : body["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call)
      return m["content"].is_string() ? m["content"].get<std::string>() : json::dump(m["content"]);
  return {};
}

// The commands of one IMAP connection, from its STARTTLS on.
struct Connection {
  std::vector<mail::CommandTrace> commands;
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.verb);
    return out;
  }
  const mail::CommandTrace* first(const std::string& verb) const {
    for (const auto& c : commands)
      if (c.verb == verb) return &c;
    return nullptr;
  }
};

class LargeMailboxTurn : public ::testing::Test, public loop_test::LoopFixture {
 protected:
  void SetUp() override {
    server.deliver_all(kArchive, tovira::testing::seeded_mailbox(800));
    auto tls = mail::TlsConfig::build({tovira::testing::test_certificates().ca_file});
    ASSERT_TRUE(tls) << tls.error().message;
    h.runtime().set_mail_tls(*tls);
    mail::set_command_trace([this](const mail::CommandTrace& c) {
      std::lock_guard lock(mutex_);
      trace_.push_back(c);
    });
  }
  void TearDown() override { mail::set_command_trace({}); }

  void save_account(std::uint16_t smtp_port) {
    Json changes = {{"address", server.user()},
                    {"username", server.user()},
                    {"password", server.password()},
                    {"imap_host", "127.0.0.1"},
                    {"imap_port", std::to_string(server.starttls_port())},
                    {"smtp_host", "127.0.0.1"},
                    {"smtp_port", std::to_string(smtp_port)}};
    for (const Json& params : {Json{{"uuid", mail::desktop::kPluginUuid}, {"changes", changes}},
                               Json{{"uuid", mail::desktop::kPluginUuid}, {"enabled", true}}}) {
      std::string method = params.contains("changes") ? "plugin/saveEmail" : "plugin/toggle";
      Json answer =
          loop_test::J(h.send(Json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump()));
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
    }
  }

  // The trace cut at each new connection (every one starts with STARTTLS on this port).
  std::vector<Connection> connections() {
    std::lock_guard lock(mutex_);
    std::vector<Connection> out;
    for (const auto& c : trace_) {
      if (c.verb == "STARTTLS" || out.empty()) out.emplace_back();
      out.back().commands.push_back(c);
    }
    return out;
  }

  tovira::testing::DovecotServer server;
  std::mutex mutex_;
  std::vector<mail::CommandTrace> trace_;
};

TEST_F(LargeMailboxTurn, ListReadSaveAndReplyInOneTurn) {
  tovira::testing::SmtpSink sink(tovira::testing::SmtpSink::Mode::starttls, {"PLAIN", "LOGIN"}, server.user(),
                                 server.password());
  save_account(sink.port());
  tovira::testing::TempHome outside;
  auto workspace = outside.path() / "ws";
  std::filesystem::create_directories(workspace);
  std::string sid = start("", R"(,"workdir":")" + workspace.string() + R"(","approvalPolicy":"on-write")");

  auto call = [](const std::string& id, const std::string& name, const Json& arguments) {
    return ScriptedReply::sse(loop_test::tool_stream(id, name, json::dump(arguments)));
  };
  models.push(call("call_list", "email_list", {{"folder", kArchive}, {"query", "note 798"}, {"limit", 1}}));
  models.push(call("call_read", "email_read", {{"folder", kArchive}, {"uid", 798}}));
  models.push(call("call_save", "email_attachment", {{"folder", kArchive}, {"uid", 798}, {"index", 1}}));
  models.push(
      call("call_reply", "email_reply",
           {{"folder", kArchive}, {"uid", 798}, {"body", "已收到报价"}, {"attachments", {"邮件附件/q798.pdf"}}}));
  models.push(ScriptedReply::sse(loop_test::text_stream({"都办好了"})));
  auto approvals = std::make_shared<tovira::testing::ScriptedApprovals>(turn::Decision::Approved,
                                                                        tovira_app_server::approval::Policy::OnWrite);
  loop_test::Outcome out =
      run(admit(sid, "处理报价邮件"), {}, [approvals](turn::RunContext& ctx) { ctx.approvals = approvals; });
  ASSERT_EQ(out.closing["params"].value("error", Json()), Json()) << out.closing.dump();
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 5u);
  Json last = calls.back().json();

  Json listed = loop_test::J(tool_output(last, "call_list"));
  ASSERT_EQ(listed["messages"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["messages"][0]["uid"], 798);
  EXPECT_EQ(listed["messages"][0]["hasAttachments"], true);
  std::string read = tool_output(last, "call_read");
  EXPECT_NE(read.find("see attached 798"), std::string::npos) << read;
  EXPECT_NE(read.find("q798.pdf"), std::string::npos) << read;
  std::string saved = tool_output(last, "call_save");
  auto file = workspace / "邮件附件" / "q798.pdf";
  ASSERT_TRUE(std::filesystem::exists(file)) << saved;
  EXPECT_EQ(std::filesystem::file_size(file), 8u);
  EXPECT_EQ(tool_output(last, "call_reply"), "邮件已发送并存入「Sent」。");

  // The user was asked to save the file and then to confirm the reply, which showed where it goes.
  ASSERT_EQ(approvals->asked.size(), 2u);
  EXPECT_EQ(approvals->asked[0]["kind"], "write");
  EXPECT_EQ(approvals->asked[0]["detail"], "邮件附件/q798.pdf");
  EXPECT_EQ(approvals->asked[1]["title"], "回复邮件");
  std::string detail = approvals->asked[1]["detail"];
  EXPECT_NE(detail.find("收件人：desk@example.org\n"), std::string::npos) << detail;
  EXPECT_NE(detail.find("附件：邮件附件/q798.pdf\n"), std::string::npos) << detail;

  // Only the read marked the message as seen.
  auto seen = server.seen_flags(kArchive);
  ASSERT_EQ(seen.size(), 800u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i == 797) << i + 1;

  auto received = sink.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].recipients, (std::vector<std::string>{"desk@example.org"}));
  Json mime = loop_test::J(tovira::testing::mime_oracle(received[0].data));
  EXPECT_EQ(mime["headers"]["In-Reply-To"], "<m798@example.org>");
  EXPECT_EQ(mime["headers"]["References"], "<m798@example.org>");
  EXPECT_EQ(mime["headers"]["Subject"], "Re: note 798");
  std::string id = mime["headers"]["Message-ID"];
  EXPECT_TRUE(id.ends_with("@example.test>")) << id;
  const Json& parts = mime["parts"];
  ASSERT_EQ(parts.size(), 3u) << mime.dump();
  EXPECT_EQ(parts[0]["type"], "multipart/mixed");
  EXPECT_TRUE(parts[1]["content"].get<std::string>().starts_with("已收到报价\n\n> see attached 798"))
      << parts[1].dump();
  EXPECT_EQ(parts[2]["disposition"], "attachment");
  EXPECT_EQ(parts[2]["filename"], "q798.pdf");
  EXPECT_EQ(parts[2]["content"], "%PDF-1.4");

  // Per connection: list, read, save, the reply's load, the sent copy.
  auto sessions = connections();
  ASSERT_EQ(sessions.size(), 5u);
  const std::string folder = "\"" + mail::encode_folder_name(kArchive) + "\"";
  const std::vector<std::string> opening{"STARTTLS", "LOGIN", "CAPABILITY", "ID"};
  auto after_login = [&](const Connection& c) {
    auto verbs = c.verbs();
    EXPECT_TRUE(std::equal(opening.begin(), opening.end(), verbs.begin())) << ::testing::PrintToString(verbs);
    return std::vector<std::string>(verbs.begin() + static_cast<long>(std::min(verbs.size(), opening.size())),
                                    verbs.end());
  };
  // The listing: read-only, and one FETCH of the newest fifty, the batch that found the match.
  EXPECT_EQ(after_login(sessions[0]), (std::vector<std::string>{"EXAMINE", "UID SEARCH", "UID FETCH"}));
  ASSERT_TRUE(sessions[0].first("UID FETCH"));
  std::string set = sessions[0].first("UID FETCH")->shape;
  set = set.substr(0, set.find(' '));
  std::string newest;
  for (int uid = 800; uid > 750; --uid) newest += (uid == 800 ? "" : ",") + std::to_string(uid);
  EXPECT_EQ(set, newest);
  // The read opens the folder for writing and marks the one message.
  auto read_verbs = after_login(sessions[1]);
  ASSERT_FALSE(read_verbs.empty());
  EXPECT_EQ(read_verbs.front(), "SELECT");
  EXPECT_EQ(sessions[1].first("SELECT")->shape, folder);
  ASSERT_TRUE(sessions[1].first("UID STORE"));
  EXPECT_TRUE(sessions[1].first("UID STORE")->shape.starts_with("798 ")) << sessions[1].first("UID STORE")->shape;
  // The attachment download and the reply's load change nothing.
  for (std::size_t i : {std::size_t{2}, std::size_t{3}}) {
    auto verbs = after_login(sessions[i]);
    ASSERT_FALSE(verbs.empty()) << i;
    EXPECT_EQ(verbs.front(), "EXAMINE") << i;
    EXPECT_EQ(sessions[i].first("EXAMINE")->shape, folder) << i;
    EXPECT_FALSE(sessions[i].first("UID STORE")) << i;
    EXPECT_FALSE(sessions[i].first("SELECT")) << i;
  }
  EXPECT_TRUE(sessions[4].first("APPEND"));

  for (const auto& c : sessions)
    for (const auto& command : c.commands) {
      if (command.verb == "LOGIN") {
        EXPECT_EQ(command.shape, "<withheld>");
      }
      EXPECT_EQ(command.shape.find(server.password()), std::string::npos) << command.verb;
      EXPECT_EQ(command.shape.find("alice"), std::string::npos) << command.verb;
    }
}

// The SMTP server refuses the log-in (535): the user is told the server refused, not that the
// outcome is unknown, since nothing went out.
TEST_F(LargeMailboxTurn, ASendWhoseLogInIsRefusedSaysTheServerRefused) {
  tovira::testing::SmtpSink sink(tovira::testing::SmtpSink::Mode::starttls, {"PLAIN"}, server.user(), "another");
  save_account(sink.port());
  std::string sid = start("", R"(,"approvalPolicy":"on-write")");
  models.push(ScriptedReply::sse(loop_test::tool_stream(
      "call_send", "email_send", json::dump(Json{{"to", "bob@example.org"}, {"subject", "hi"}, {"body", "hello"}}))));
  models.push(ScriptedReply::sse(loop_test::text_stream({"没发出去"})));
  auto approvals = std::make_shared<tovira::testing::ScriptedApprovals>(turn::Decision::Approved,
                                                                        tovira_app_server::approval::Policy::OnWrite);
  loop_test::Outcome out =
      run(admit(sid, "发信"), {}, [approvals](turn::RunContext& ctx) { ctx.approvals = approvals; });
  ASSERT_EQ(out.closing["params"].value("error", Json()), Json()) << out.closing.dump();
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::string sent = tool_output(calls.back().json(), "call_send");
  EXPECT_NE(sent.find(tovira_app_server::mail::texts::kSendRejected), std::string::npos) << sent;
  EXPECT_TRUE(sink.received().empty());
}

}  // namespace
