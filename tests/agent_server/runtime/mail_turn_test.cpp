// A conversation whose desktop e-mail plugin holds an account gets the mail tools; a real
// Dovecot serves the mailbox and the scripted model reads a message through the turn.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "agent_server/mail/desktop.hpp"
#include "agent_server/mail/imap.hpp"
#include "agent_server/mail/stream.hpp"
#include "agent_server/mail/texts.hpp"
#include "platform/text/text.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace rt = tovira_app_server::runtime;
namespace mail = tovira_app_server::mail;
using runtime_test::Harness;
using runtime_test::Json;
namespace json = tovira::platform::json;

// Builds a streamed reply with one complete tool call, its finish reason and the end marker. It
// reports no usage, since these tests don't count tokens.
std::string tool_call(const std::string& id, const std::string& name, const Json& arguments) {
  Json call = {{"index", 0},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", json::dump(arguments)}}}};
  Json first = {{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}})}};
  std::string out = "data: " + json::dump(first) + "\n\n";
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\n";
  return out + "data: [DONE]\n\n";
}

// Finds the result that a model request carries for one call id. The content is dumped as JSON, so
// quotes inside it appear as \" and a result that is an empty string appears as two quote
// characters. A plain empty return therefore means that the request holds no result for that call.
std::string tool_output(const Json& body, const std::string& call) {
  for (const Json& m : body["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call) return json::dump(m["content"]);
  return {};
}

// Lists the tool names a request offers to the model, in the request's order.
std::vector<std::string> offered(const Json& body) {
  std::vector<std::string> out;
  for (const Json& t : body["tools"]) out.push_back(t["function"]["name"].get<std::string>());
  return out;
}

// The name has non-ASCII letters and a slash, so using this mailbox also exercises how folder
// names are encoded for IMAP.
const std::string kFolder = "客户/报价单";

// Each oddity in this message serves a check. Reply-To differs from From, which shows where a
// reply goes; the only body is HTML, so its text has to be extracted; and the attachment's file
// name tries to climb out of its directory.
std::string quote_message() {
  return "From: Carol <carol@example.org>\r\nReply-To: desk@example.org\r\nTo: alice@example.test\r\n"
         "Subject: quote\r\nMessage-ID: <q1@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/html\r\n\r\n"
         "<p>Price list attached</p>\r\n--b1\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=\"../prices.pdf\"\r\n\r\n%PDF\r\n--b1--\r\n";
}

// Gives each test a mailbox with one unread message and a runtime that can reach it. A test calls
// save_account when it needs the mail tools, scripts the model's replies in order, and then runs a
// turn.
class MailTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    server.deliver(kFolder, quote_message());
    // The runtime has to trust the test certificate authority before it connects, or the mail
    // server's certificate would fail verification.
    auto tls = mail::TlsConfig::build({tovira::testing::test_certificates().ca_file});
    ASSERT_TRUE(tls) << tls.error().message;
    h.runtime().set_mail_tls(*tls);
  }
  Json frame(const std::string& method, const Json& params) {
    return *h.runtime()
                .requests()
                .dispatch(tovira_app_server::rpc::decode(
                    Json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump()))
                .response;
  }
  // Saves the account and then switches the plugin on, which are two separate requests. Tests that
  // send mail pass the port of their own SMTP sink; the others keep the default, because they
  // never get as far as sending.
  void save_account(std::uint16_t smtp_port = 2525) {
    Json changes = {{"address", server.user()},
                    {"username", server.user()},
                    {"password", server.password()},
                    {"imap_host", "127.0.0.1"},
                    {"imap_port", std::to_string(server.starttls_port())},
                    {"smtp_host", "127.0.0.1"},
                    {"smtp_port", std::to_string(smtp_port)}};
    Json saved = frame("plugin/saveEmail", {{"uuid", mail::desktop::kPluginUuid}, {"changes", changes}});
    ASSERT_TRUE(saved.contains("result")) << saved.dump();
    Json on = frame("plugin/toggle", {{"uuid", mail::desktop::kPluginUuid}, {"enabled", true}});
    ASSERT_TRUE(on.contains("result")) << on.dump();
  }
  // Starts a session in a given directory under a given approval policy. It checks with EXPECT
  // because the ASSERT macros can only be used in functions that return void.
  std::string start_in(const std::filesystem::path& workspace, const std::string& policy) {
    std::string params = R"({"model":{"model":"m","baseUrl":")" + h.models.base_url() +
                         R"(/v1","apiProtocol":"chat-completions"},"workdir":")" + workspace.string() +
                         R"(","approvalPolicy":")" + policy + R"("})";
    Json started = h.send(R"({"id":1,"method":"session/start","params":)" + params + "}");
    EXPECT_TRUE(started.contains("result")) << started.dump();
    return started["result"]["sessionId"];
  }
  // Runs a turn to its end and returns every model request made since the harness started, not
  // just this turn's. The counter supplies both the request id and the number of completions to
  // wait for. A turn that stops for an approval can't use it, since nobody would answer while it
  // waits.
  std::vector<Json> run_turn(const std::string& session) {
    h.turn_start(session, "r" + std::to_string(++turns), "看看邮件");
    EXPECT_TRUE(h.wait_for("turn/completed", turns, 40));
    std::vector<Json> out;
    for (const auto& c : h.models.calls()) out.push_back(c.json());
    return out;
  }

  // Declared before the harness, so it is destroyed after it: the mail server outlives the runtime
  // that talks to it.
  tovira::testing::DovecotServer server;
  Harness h;
  std::size_t turns = 0;
};

TEST_F(MailTurn, NoMailToolsWithoutAnAccount) {
  std::string s = h.start_session();
  h.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("好")));
  auto calls = run_turn(s);
  ASSERT_EQ(calls.size(), 1u);
  for (const auto& name : offered(calls[0])) EXPECT_FALSE(name.starts_with("email_")) << name;
}

TEST_F(MailTurn, TheModelReadsAMessageWhichIsThenSeen) {
  save_account();
  std::string s = h.start_session();
  // The query is in capitals while the sender is "Carol", so finding the message shows that the
  // search ignores case.
  h.models.push(tovira::testing::ScriptedReply::sse(
      tool_call("call_list", "email_list", {{"folder", kFolder}, {"query", "CAROL"}})));
  // This call leaves out the uid on purpose. The error goes back to the model as the tool's result
  // and the turn carries on to the next call.
  h.models.push(tovira::testing::ScriptedReply::sse(tool_call("call_bad", "email_read", {{"folder", kFolder}})));
  h.models.push(
      tovira::testing::ScriptedReply::sse(tool_call("call_read", "email_read", {{"folder", kFolder}, {"uid", 1}})));
  h.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("读完了")));
  auto calls = run_turn(s);
  // Three tool calls and the closing answer make four requests. The result of the call in reply n
  // is first seen in request n + 1.
  ASSERT_EQ(calls.size(), 4u);
  auto names = offered(calls[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "email_list"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "email_read"), names.end());
  std::string listed = tool_output(calls[1], "call_list");
  // The backslashes are literal: the tool's result is JSON text inside a JSON string, so its
  // quotes are escaped.
  EXPECT_NE(listed.find(R"(\"uid\":1)"), std::string::npos) << listed;
  // Listing the folder leaves the message unread; only the read further down marks it as seen.
  EXPECT_NE(listed.find(R"(\"unread\":true)"), std::string::npos) << listed;
  EXPECT_NE(tool_output(calls[2], "call_bad").find(mail::texts::kUidMissing), std::string::npos)
      << tool_output(calls[2], "call_bad");
  std::string read = tool_output(calls[3], "call_read");
  EXPECT_NE(read.find("Price list attached"), std::string::npos) << read;
  // The reading tool shows the file name just as the sender wrote it. Reducing it to a harmless
  // name happens when the attachment is saved.
  EXPECT_NE(read.find("../prices.pdf"), std::string::npos) << read;
  EXPECT_EQ(server.seen_flags(kFolder), (std::vector<bool>{true}));
}

TEST_F(MailTurn, TheModelSavesAnAttachmentIntoTheWorkspaceUnderASafeName) {
  save_account();
  // Outside the agent home, whose files the tools never touch.
  tovira::testing::TempHome outside;
  auto workspace = outside.path() / "ws";
  std::filesystem::create_directories(workspace);
  std::string params = R"({"model":{"model":"m","baseUrl":")" + h.models.base_url() +
                       R"(/v1","apiProtocol":"chat-completions"},"workdir":")" + workspace.string() +
                       R"(","approvalPolicy":"auto"})";
  Json started = h.send(R"({"id":1,"method":"session/start","params":)" + params + "}");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  std::string s = started["result"]["sessionId"];
  // No path is given, so the tool picks the directory and takes the name from the message.
  h.models.push(tovira::testing::ScriptedReply::sse(
      tool_call("call_save", "email_attachment", {{"folder", kFolder}, {"uid", 1}, {"index", 1}})));
  // The same call again, to meet the file that the first one has just written.
  h.models.push(tovira::testing::ScriptedReply::sse(
      tool_call("call_again", "email_attachment", {{"folder", kFolder}, {"uid", 1}, {"index", 1}})));
  const std::string long_name = std::string(86, 'x') + "报价.pdf";  // 92 bytes: three make a name past 255
  // In UTF-8 each copy takes 86 + 2 x 3 + 4 = 96 bytes, so the last path component has 288, above
  // the 255 that common Linux file systems allow. The directory part does not count towards that
  // limit.
  const std::string too_long = "docs/" + long_name + long_name + long_name;
  h.models.push(tovira::testing::ScriptedReply::sse(
      tool_call("call_long", "email_attachment", {{"folder", kFolder}, {"uid", 1}, {"index", 1}, {"path", too_long}})));
  h.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("存好了")));
  auto calls = run_turn(s);
  ASSERT_EQ(calls.size(), 4u);
  auto names = offered(calls[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "email_attachment"), names.end());
  std::string saved = tool_output(calls[1], "call_save");
  EXPECT_NE(saved.find("prices.pdf"), std::string::npos) << saved;
  // The leading "../" is gone: the file lies in the default attachment directory inside the
  // workspace, not one level above it.
  auto file = workspace / "邮件附件" / "prices.pdf";
  ASSERT_TRUE(std::filesystem::exists(file)) << saved;
  // Four bytes is exactly "%PDF". The line break before the closing boundary belongs to the
  // boundary and must not end up in the file.
  EXPECT_EQ(std::filesystem::file_size(file), 4u);
  // A second save never replaces the first file, and says the name is taken; a name the
  // file system cannot hold says so too, in the mail's words, not the media writer's.
  std::string again = tool_output(calls[2], "call_again");
  // The wording of a successful save must be absent, so the model is not told that the second call
  // worked.
  EXPECT_EQ(again.find("已保存"), std::string::npos) << again;
  EXPECT_NE(again.find(tovira::platform::text::fill(mail::texts::kSaveExists, "邮件附件/prices.pdf")),
            std::string::npos)
      << again;
  EXPECT_EQ(std::filesystem::file_size(file), 4u);
  std::string refused = tool_output(calls[3], "call_long");
  EXPECT_NE(refused.find(tovira::platform::text::fill(mail::texts::kSaveNameTooLong, too_long)), std::string::npos)
      << refused;
  // Saving an attachment does not mark its message as seen, unlike reading the message.
  EXPECT_EQ(server.seen_flags(kFolder), (std::vector<bool>{false}));
}

std::string recipients(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + ("r" + std::to_string(i) + "@x.io");
  return out;
}

TEST_F(MailTurn, TheModelRepliesInTheThreadAfterConfirmationAndBadSendsAreRefused) {
  tovira::testing::SmtpSink sink(tovira::testing::SmtpSink::Mode::starttls, {"PLAIN", "LOGIN"}, server.user(),
                                 server.password());
  save_account(sink.port());
  tovira::testing::TempHome outside;
  auto workspace = outside.path() / "ws";
  // The files below are each written in a block of their own, so the stream is closed and the
  // content is on disk before the turn reads it.
  std::filesystem::create_directories(workspace / "docs");
  { std::ofstream(workspace / "docs" / "terms.txt") << "付款条件：30 天\n"; }
  { std::ofstream(outside.path() / "private.txt") << "not for mail"; }
  // The link's own path is inside the workspace but its target is not, so looking at the path text
  // alone would let it through.
  std::filesystem::create_symlink(outside.path() / "private.txt", workspace / "docs" / "link.txt");
  std::string s = start_in(workspace, "bypass");
  // The only call here that should be sent. The text file goes along as an attachment, and neither
  // recipient nor subject is given, so both must come from the answered message.
  h.models.push(tovira::testing::ScriptedReply::sse(
      tool_call("call_reply", "email_reply",
                {{"folder", kFolder}, {"uid", 1}, {"body", "收到，谢谢"}, {"attachments", {"docs/terms.txt"}}})));
  // 500 addresses are more than one message may have.
  h.models.push(tovira::testing::ScriptedReply::sse(
      tool_call("call_many", "email_send", {{"to", recipients(500)}, {"subject", "hi"}, {"body", "x"}})));
  // A line break in the subject would begin a new header line and so add a hidden recipient. The
  // next call tries the same through the recipient field.
  h.models.push(tovira::testing::ScriptedReply::sse(
      tool_call("call_inject", "email_send",
                {{"to", "bob@example.org"}, {"subject", "hi\r\nBcc: eve@evil.test"}, {"body", "x"}})));
  h.models.push(tovira::testing::ScriptedReply::sse(
      tool_call("call_inject_to", "email_send", {{"to", "bob@example.org\r\nBcc: eve@evil.test"}, {"body", "x"}})));
  h.models.push(tovira::testing::ScriptedReply::sse(tool_call(
      "call_link", "email_send", {{"to", "bob@example.org"}, {"body", "x"}, {"attachments", {"docs/link.txt"}}})));
  // This one leaves the workspace by its path, where the call before it does so through the link.
  h.models.push(tovira::testing::ScriptedReply::sse(tool_call(
      "call_up", "email_send", {{"to", "bob@example.org"}, {"body", "x"}, {"attachments", {"../private.txt"}}})));
  h.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("回复好了")));
  // The turn is started directly because it halts at the approval, which has to be answered before
  // it can complete.
  h.turn_start(s, "r1", "回复客户");
  ASSERT_TRUE(h.wait_for("approval/request", 1, 30));
  Json asked;
  for (const auto& e : h.events())
    if (e.value("method", "") == "approval/request") asked = e;
  // Even under "bypass" the user confirms what goes out, and sees all of it.
  EXPECT_EQ(asked["params"]["title"], "回复邮件");
  std::string detail = asked["params"]["detail"];
  // The recipient is the Reply-To address, not Carol's From address.
  EXPECT_NE(detail.find("收件人：desk@example.org\n"), std::string::npos) << detail;
  // One search covers the order of the parts: attachment list, blank line, the new text, then the
  // original quoted with "> ". The quoted line is the text taken from the HTML body.
  EXPECT_NE(detail.find("附件：docs/terms.txt\n\n收到，谢谢\n\n> Price list attached\n"), std::string::npos) << detail;
  // While the question is open, nothing may have reached the SMTP server.
  EXPECT_TRUE(sink.received().empty());
  // The answer names the request by the id from its event, which ties the approval to this one
  // message.
  h.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" +
                                     asked["id"].get<std::string>() + R"(","approved":true}})"));
  ASSERT_TRUE(h.wait_for("turn/completed", 1, 60));
  auto calls = h.models.calls();
  // Six tool calls and the closing answer: every refusal came back as a result and none of them
  // ended the turn.
  ASSERT_EQ(calls.size(), 7u);
  auto names = offered(calls[0].json());
  EXPECT_NE(std::find(names.begin(), names.end(), "email_send"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "email_reply"), names.end());
  // The last request carries the whole conversation, so all six results can be read from it.
  Json last = calls.back().json();
  EXPECT_EQ(tool_output(last, "call_reply"), json::dump("邮件已发送并存入「Sent」。"));
  EXPECT_NE(tool_output(last, "call_many").find(mail::texts::kTooManyRecipients), std::string::npos);
  EXPECT_NE(tool_output(last, "call_inject").find(mail::texts::kSubjectBreak), std::string::npos);
  EXPECT_NE(tool_output(last, "call_inject_to").find(mail::texts::kRecipientFormat), std::string::npos);
  // The exact wording of these refusals is left open. Each must not claim that the mail was sent,
  // and must have given the model some result.
  for (auto id : {"call_link", "call_up"}) {
    std::string out = tool_output(last, id);
    EXPECT_EQ(out.find("邮件已发送"), std::string::npos) << id << out;
    EXPECT_NE(out, "") << id;
  }
  // Only the confirmed reply was asked about and went out.
  EXPECT_EQ(h.count("approval/request"), 1u);

  auto received = sink.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].from, server.user());
  // The envelope holds just the one address, so neither Carol nor an injected recipient gets a
  // copy.
  EXPECT_EQ(received[0].recipients, (std::vector<std::string>{"desk@example.org"}));
  Json seen = Json::parse(tovira::testing::mime_oracle(received[0].data));
  const Json& headers = seen["headers"];
  // The answered message has no References header of its own, so both threading headers hold only
  // its Message-ID.
  EXPECT_EQ(headers["In-Reply-To"], "<q1@example.org>");
  EXPECT_EQ(headers["References"], "<q1@example.org>");
  EXPECT_EQ(headers["Subject"], "Re: quote");
  EXPECT_EQ(headers["To"], "desk@example.org");
  std::string id = headers["Message-ID"];
  EXPECT_TRUE(id.ends_with("@example.test>")) << id;
  const Json& parts = seen["parts"];
  // The multipart container is listed as a part too, so a text and one attachment make three
  // entries.
  ASSERT_EQ(parts.size(), 3u) << seen.dump();
  EXPECT_EQ(parts[0]["type"], "multipart/mixed");
  EXPECT_EQ(parts[1]["type"], "text/plain");
  EXPECT_TRUE(parts[1]["content"].get<std::string>().starts_with("收到，谢谢\n\n> ")) << parts[1].dump();
  EXPECT_EQ(parts[2]["type"], "application/octet-stream");
  EXPECT_EQ(parts[2]["disposition"], "attachment");
  // Only the base name is sent; the "docs/" directory is not disclosed to the recipient.
  EXPECT_EQ(parts[2]["filename"], "terms.txt");
  EXPECT_EQ(parts[2]["content"], "付款条件：30 天\n");
  // The sent copy is filed as sent and seen; the answered message stays unread.
  auto filed = server.messages("Sent");
  ASSERT_EQ(filed.size(), 1u);
  // The copy in the Sent folder bears the same Message-ID as the message that went out.
  EXPECT_NE(filed[0].find(id), std::string::npos);
  EXPECT_EQ(server.seen_flags("Sent"), (std::vector<bool>{true}));
  EXPECT_EQ(server.seen_flags(kFolder), (std::vector<bool>{false}));
}

TEST_F(MailTurn, WritingIsRefusedUnattendedAndADeclinedSendSendsNothing) {
  tovira::testing::SmtpSink sink(tovira::testing::SmtpSink::Mode::starttls, {"PLAIN"}, server.user(),
                                 server.password());
  save_account(sink.port());
  tovira::testing::TempHome outside;
  // Under "never" nobody can be asked, so anything that would need a confirmation has to be
  // refused outright.
  std::string never = start_in(outside.path(), "never");
  // Each writing tool, called anyway, is refused before any mail server is reached.
  const std::vector<std::pair<std::string, Json>> writes{
      {"email_send", {{"to", "bob@example.org"}, {"subject", "hi"}, {"body", "x"}}},
      {"email_reply", {{"folder", kFolder}, {"uid", 1}, {"body", "x"}}},
      {"email_attachment", {{"folder", kFolder}, {"uid", 1}, {"index", 1}}}};
  for (const auto& [name, arguments] : writes)
    h.models.push(tovira::testing::ScriptedReply::sse(tool_call("call_" + name, name, arguments)));
  h.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("不行")));
  std::vector<std::string> imap_verbs;
  std::mutex trace_mutex;
  // The trace collects the verb of each IMAP command. The lock is there because commands may be
  // reported from a thread other than the test's.
  mail::set_command_trace([&](const mail::CommandTrace& c) {
    std::lock_guard lock(trace_mutex);
    imap_verbs.push_back(c.verb);
  });
  auto calls = run_turn(never);
  // The callback refers to local variables of this test, so it has to be removed before they go
  // out of scope. Removing it here also keeps the later part of the test out of the list.
  mail::set_command_trace({});
  ASSERT_EQ(calls.size(), 1 + writes.size());
  auto names = offered(calls[0]);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const std::string& name = writes[i].first;
    // The tools are not offered, but the scripted model calls them regardless, so the refusal has
    // to hold at execution as well.
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
    // The result of call i is in request i + 1; request 0 holds only the user's text.
    std::string out = tool_output(calls[i + 1], "call_" + name);
    EXPECT_NE(out.find(mail::texts::kUnattended), std::string::npos) << name << ": " << out;
  }
  // An empty list means that not even a login was attempted. The first verb is read only when the
  // check fails, when the list has at least one entry.
  EXPECT_TRUE(imap_verbs.empty()) << imap_verbs.front();
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "邮件附件"));

  std::string asking = start_in(outside.path(), "on-write");
  h.models.push(tovira::testing::ScriptedReply::sse(
      tool_call("call_no", "email_send", {{"to", "bob@example.org"}, {"subject", "hi"}, {"body", "x"}})));
  h.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("好")));
  h.turn_start(asking, "r2", "发信");
  // This is the first approval of the whole test, so the wait ends with the question from the
  // second session.
  ASSERT_TRUE(h.wait_for("approval/request", 1, 30));
  Json asked;
  for (const auto& e : h.events())
    if (e.value("method", "") == "approval/request") asked = e;
  EXPECT_EQ(asked["params"]["title"], "发送邮件");
  h.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" +
                                     asked["id"].get<std::string>() + R"(","approved":false}})"));
  // Completions are counted across both sessions: the unattended turn was the first and this is
  // the second.
  ASSERT_TRUE(h.wait_for("turn/completed", 2, 60));
  // Declining still produces a tool result, so the model learns the outcome and the turn can
  // finish.
  EXPECT_NE(tool_output(h.models.calls().back().json(), "call_no"), "");
  EXPECT_TRUE(sink.received().empty());
  // No copy may be filed either, as the Sent folder would then show a message that never went out.
  EXPECT_TRUE(server.messages("Sent").empty());
}

TEST_F(MailTurn, SettingsChangedWhileTheUserDecidesStopTheSend) {
  tovira::testing::SmtpSink sink(tovira::testing::SmtpSink::Mode::starttls, {"PLAIN"}, server.user(),
                                 server.password());
  save_account(sink.port());
  tovira::testing::TempHome outside;
  std::string s = start_in(outside.path(), "auto");
  h.models.push(tovira::testing::ScriptedReply::sse(
      tool_call("call_send", "email_send", {{"to", "bob@example.org"}, {"subject", "hi"}, {"body", "x"}})));
  h.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("好")));
  h.turn_start(s, "r1", "发信");
  ASSERT_TRUE(h.wait_for("approval/request", 1, 30));
  Json asked;
  for (const auto& e : h.events())
    if (e.value("method", "") == "approval/request") asked = e;
  // The change arrives while the approval is still open. It touches only the display name, which
  // is enough to make the pending approval stale.
  Json renamed = frame("plugin/saveEmail", {{"uuid", mail::desktop::kPluginUuid}, {"changes", {{"name", "Bob"}}}});
  ASSERT_TRUE(renamed.contains("result")) << renamed.dump();
  // The user does approve, so the refusal below can only come from the changed settings.
  h.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" +
                                     asked["id"].get<std::string>() + R"(","approved":true}})"));
  ASSERT_TRUE(h.wait_for("turn/completed", 1, 60));
  EXPECT_NE(tool_output(h.models.calls().back().json(), "call_send").find(mail::texts::kSendSettingsChanged),
            std::string::npos);
  EXPECT_TRUE(sink.received().empty());
}

}  // namespace
