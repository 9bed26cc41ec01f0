// A runtime with a phone bridge reaches the mail account the phone side saved: the stand-in
// writes what the phone saves (one settings row, "mobile-mail" / "accounts", its JSON
// sealed as a whole under the application database's key), a session that asks for e-mail
// gets the mail tools over it, and a real Dovecot serves the mailbox. The conversation stays
// bound to the selected address: a selection that moves, or an account that loses its
// password, ends the next call with its own text.
#include <gtest/gtest.h>

#include <thread>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/mail/desktop.hpp"
#include "agent_server/mail/imap.hpp"
#include "agent_server/mail/texts.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

namespace mail = tovira_app_server::mail;
namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
using runtime_test::Harness;
using runtime_test::Json;
using tovira::testing::ScriptedReply;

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

std::string tool_output(const Json& body, const std::string& call) {
  for (const Json& m : body["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call)
      return m["content"].is_string() ? m["content"].get<std::string>() : json::dump(m["content"]);
  return {};
}

bool offers_mail(const Json& body) {
  for (const Json& t : body["tools"])
    if (t["function"]["name"] == "email_list") return true;
  return false;
}

class PhoneMailbox : public ::testing::Test {
 protected:
  void SetUp() override {
    server.deliver("INBOX",
                   "From: Carol <carol@example.org>\r\nTo: alice@example.test\r\nSubject: from the phone\r\n"
                   "Date: Mon, 28 Dec 2026 10:00:00 +0000\r\n\r\nHello.\r\n");
    auto tls = mail::TlsConfig::build({tovira::testing::test_certificates().ca_file});
    ASSERT_TRUE(tls) << tls.error().message;
    h.runtime().set_mail_tls(*tls);
    h.runtime() = tovira_app_server::runtime::Runtime(h.runtime()).builder().with_phone_bridge();
  }

  // One phone-side account as the phone saves it: the servers filled in, never discovered.
  Json phone_account(const std::string& address, const std::string& password) const {
    return {{"Address", address},        {"Name", ""},
            {"Username", server.user()}, {"Password", password},
            {"IMAPHost", "127.0.0.1"},   {"IMAPPort", server.starttls_port()},
            {"SMTPHost", "127.0.0.1"},   {"SMTPPort", 2525}};
  }

  // What the phone side stores: the whole state in one settings row, sealed.
  void phone_saves(const Json& accounts, const std::string& selected) {
    const auto& db = *h.runtime().database();
    Json state = {{"accounts", accounts}, {"selected", selected}};
    auto sealed = tovira_app_server::credentials::seal_credential(db, json::dump(state), true);
    ASSERT_TRUE(sealed) << sealed.error();
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(
        "CREATE TABLE IF NOT EXISTS plugin_configs (id INTEGER PRIMARY KEY AUTOINCREMENT, plugin_uuid TEXT NOT NULL, "
        "connection_id TEXT NOT NULL DEFAULT '', key TEXT NOT NULL, value TEXT, secret NUMERIC NOT NULL, updated_at "
        "DATETIME);"
        "CREATE UNIQUE INDEX IF NOT EXISTS phone_key ON plugin_configs(plugin_uuid, connection_id, key);"));
    ASSERT_TRUE(
        conn->execute("INSERT INTO plugin_configs(plugin_uuid,connection_id,key,value,secret,updated_at) "
                      "VALUES('mobile-mail','','accounts',?1,1,'2026-12-28T10:00:00+00:00') "
                      "ON CONFLICT(plugin_uuid,connection_id,key) DO UPDATE SET value=excluded.value",
                      *sealed));
  }

  std::string start(bool enable_email) {
    std::string params = R"({"model":{"model":"m","baseUrl":")" + h.models.base_url() +
                         R"(/v1","apiProtocol":"chat-completions"})" + (enable_email ? R"(,"enableEmail":true)" : "") +
                         "}";
    Json started = h.send(R"({"id":1,"method":"session/start","params":)" + params + "}");
    EXPECT_TRUE(started.contains("result")) << started.dump();
    return started["result"]["sessionId"];
  }

  void wait_for_calls(std::size_t n) {
    for (int i = 0; i < 4000 && h.models.calls().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(h.models.calls().size(), n);
  }

  tovira::testing::DovecotServer server;
  Harness h;
};

TEST_F(PhoneMailbox, ASessionThatAsksForEmailUsesThePhonesSelectedAccount) {
  const std::string alice = server.user();
  phone_saves(Json::array({phone_account("bob@example.test", "other"), phone_account(alice, server.password())}),
              alice);
  std::string session = start(true);
  // Each later reply waits, so the phone side can change its settings between two calls.
  auto delayed = [](std::string body) {
    ScriptedReply reply = ScriptedReply::sse(std::move(body));
    reply.head_delay = std::chrono::milliseconds(1500);
    return reply;
  };
  h.models.push(ScriptedReply::sse(tool_call("call_list", "email_list", Json::object())));
  h.models.push(delayed(tool_call("call_moved", "email_list", Json::object())));
  h.models.push(delayed(tool_call("call_unset", "email_list", Json::object())));
  h.models.push(ScriptedReply::sse(runtime_test::chat_answer("好")));
  h.turn_start(session, "r1", "看看手机上的邮箱");

  // The first call has answered once the model is asked again: the selection moves.
  wait_for_calls(2);
  phone_saves(Json::array({phone_account("bob@example.test", "other"), phone_account(alice, server.password())}),
              "bob@example.test");
  // Back to the bound address, whose account has lost its password.
  wait_for_calls(3);
  phone_saves(Json::array({phone_account(alice, "")}), alice);
  ASSERT_TRUE(h.wait_for("turn/completed", 1, 40));

  auto calls = h.models.calls();
  ASSERT_EQ(calls.size(), 4u);
  Json last = calls.back().json();
  EXPECT_TRUE(offers_mail(calls[0].json()));
  std::string listed = tool_output(last, "call_list");
  EXPECT_NE(listed.find("from the phone"), std::string::npos) << listed;
  EXPECT_NE(tool_output(last, "call_moved").find(mail::texts::kMailboxChanged), std::string::npos)
      << tool_output(last, "call_moved");
  EXPECT_NE(tool_output(last, "call_unset").find(mail::texts::kSelectMailbox), std::string::npos)
      << tool_output(last, "call_unset");
}

// Without "enableEmail" the phone side is never asked; with no account selected, or none
// with a password, a session that asks gets no mail tools either.
TEST_F(PhoneMailbox, OnlySessionsThatAskGetThePhonesMailbox) {
  struct Case {
    bool enable_email;
    Json accounts;
    std::string selected;
    bool offered;
  } cases[] = {
      {false, Json::array({phone_account(server.user(), server.password())}), server.user(), false},
      {true, Json::array({phone_account(server.user(), server.password())}), "", false},
      {true, Json::array({phone_account(server.user(), "")}), server.user(), false},
      {true, Json::array({phone_account(server.user(), server.password())}), server.user(), true},
  };
  std::size_t turns = 0;
  for (const auto& c : cases) {
    phone_saves(c.accounts, c.selected);
    std::string session = start(c.enable_email);
    h.models.push(ScriptedReply::sse(runtime_test::chat_answer("好")));
    h.turn_start(session, "r" + std::to_string(++turns), "你好");
    ASSERT_TRUE(h.wait_for("turn/completed", turns, 40));
    EXPECT_EQ(offers_mail(h.models.calls().back().json()), c.offered)
        << c.enable_email << " selected \"" << c.selected << "\"";
  }
}

// The desktop's e-mail plugin comes first: while it offers an account, the phone side is
// not asked, whatever the session says.
TEST_F(PhoneMailbox, TheDesktopPluginComesFirst) {
  phone_saves(Json::array({phone_account("bob@example.test", "other")}), "bob@example.test");
  mail::desktop::Desktop desktop(*h.runtime().database());
  Json changes = {{"address", server.user()}, {"password", server.password()},
                  {"imap_host", "127.0.0.1"}, {"imap_port", std::to_string(server.starttls_port())},
                  {"smtp_host", "127.0.0.1"}, {"smtp_port", "2525"}};
  ASSERT_TRUE(desktop.request_checked(mail::desktop::Desktop::Operation::SaveEmail,
                                      {{"uuid", mail::desktop::kPluginUuid}, {"changes", changes}}, std::nullopt,
                                      false));
  ASSERT_TRUE(desktop.request_checked(mail::desktop::Desktop::Operation::Toggle,
                                      {{"uuid", mail::desktop::kPluginUuid}, {"enabled", true}}, std::nullopt, false));
  std::string session = start(true);
  h.models.push(ScriptedReply::sse(tool_call("call_list", "email_list", Json::object())));
  h.models.push(ScriptedReply::sse(runtime_test::chat_answer("好")));
  h.turn_start(session, "r1", "看看邮件");
  ASSERT_TRUE(h.wait_for("turn/completed", 1, 40));
  auto calls = h.models.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::string listed = tool_output(calls.back().json(), "call_list");
  EXPECT_NE(listed.find("from the phone"), std::string::npos) << "the desktop account's own mailbox: " << listed;
}

}  // namespace
