// The e-mail part of the plugin card: the model proposes the account's servers, the user
// types the password on the card, and confirming saves through the e-mail plugin and tests
// the account against a real Dovecot and SMTP sink; only a passed test switches it on.
#include <gtest/gtest.h>

#include "agent_server/app_config/texts.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/mail/desktop.hpp"
#include "agent_server/mail/stream.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Json;
namespace json = tovira::platform::json;
namespace texts = tovira_app_server::app_config::texts;
namespace mail = tovira_app_server::mail;
using tovira::testing::tool_stream;

// Each test plays both sides of a conversation: `propose` scripts the model's app_configure call
// and returns the card it raises, `answer` replies as the user, and `tool_result` waits for the
// turn to end and reads what the model was told. A card left unanswered keeps its turn open, so
// these go in that order.
class MailCard : public ::testing::Test {
 protected:
  tovira::testing::DovecotServer imap;
  // `imap` must be declared before this member, since its user and password are read here. Both
  // servers accept the same login, so one password on the card decides whether the whole test
  // passes.
  tovira::testing::SmtpSink smtp{tovira::testing::SmtpSink::Mode::starttls, {"PLAIN"}, imap.user(), imap.password()};
  runtime_test::Harness t;
  std::string session;
  // Turns started so far. It makes the request ids distinct and is also the number of
  // "turn/completed" events to wait for.
  std::size_t turns = 0;

  void SetUp() override {
    ASSERT_TRUE(t.runtime().database());
    auto db = *t.runtime().database();
    // Rebuilding consumes the old runtime, so the database path is copied out first, and the
    // desktop flag, the TLS settings and the initialize request come afterwards to reach the
    // runtime the tests really use.
    t.runtime() =
        std::move(t.runtime()).builder().with_plugins(std::make_shared<tovira_app_server::desktop_plugins::Store>(db));
    t.runtime().set_desktop(true);
    // The mail servers are checked against the test certificate authority, so the account test can
    // fail on the password without certificate trust getting in the way.
    auto tls = mail::TlsConfig::build({tovira::testing::test_certificates().ca_file});
    ASSERT_TRUE(tls) << tls.error().message;
    t.runtime().set_mail_tls(*tls);
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", "on-write"}};
    session = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) +
                     "}")["result"]["sessionId"];
  }
  // A failed assertion can leave a turn waiting for a card that nobody will answer, so whatever
  // still runs is interrupted.
  void TearDown() override { t.runtime().turns().interrupt_all(); }

  // One turn whose model proposes `args`; the card sent to the page, or null when the
  // proposal was refused (then `refusal` holds the tool's text).
  Json propose(const Json& args, std::string* refusal = nullptr) {
    // Counted before the turn starts, so that waiting for one more cannot be satisfied by a card
    // from an earlier turn.
    std::size_t cards = t.count("appConfig/request");
    // The first reply makes the tool call and the second closes the turn once the model has the
    // tool's result. When a card is raised, this method returns with the turn still open and the
    // second reply unused.
    t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("c1", "app_configure", json::dump(args))));
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
    ++turns;
    EXPECT_TRUE(t.turn_start(session, "r" + std::to_string(turns), "set up mail").contains("result"));
    if (refusal) {
      EXPECT_TRUE(t.wait_for("turn/completed", turns, 60));
      *refusal = tool_result();
      return Json();
    }
    EXPECT_TRUE(t.wait_for("appConfig/request", cards + 1, 30));
    Json last;
    for (const auto& e : t.events())
      if (e.value("method", "") == "appConfig/request") last = e;
    return last;
  }
  Json answer(const Json& params) {
    auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "configuration/respond"}, {"params", params}})));
    return d.response ? *d.response : Json();
  }
  std::string tool_result() {
    EXPECT_TRUE(t.wait_for("turn/completed", turns, 60));
    // The closing request of the turn carries the whole conversation, including tool messages of
    // earlier turns. The loop keeps overwriting `out`, so the last message, the one of this turn,
    // is returned.
    Json body = t.models.calls().back().json();
    std::string out;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") out = m["content"];
    return out;
  }
  // What the user would submit: all eight fields as text, ports included. Only the password varies
  // between the tests' answers.
  Json form(const std::string& password) {
    return {{"address", imap.user()},   {"password", password},
            {"name", "Alice"},          {"username", ""},
            {"imap_host", "127.0.0.1"}, {"imap_port", std::to_string(imap.starttls_port())},
            {"smtp_host", "127.0.0.1"}, {"smtp_port", std::to_string(smtp.port())}};
  }
  // Loads from the database on each call, so the checks see what was really saved. If loading
  // fails, the failure is recorded and an empty value returned, and the test can go on.
  mail::desktop::Saved stored() {
    auto saved = mail::desktop::Desktop(*t.runtime().database()).load();
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? *saved : mail::desktop::Saved{};
  }
};

TEST_F(MailCard, ASavedAccountIsTestedAndOnlyAPassedTestSwitchesItOn) {
  // The model proposes two of the eight fields. The card must show both values, still list the
  // other fields, and leave the password empty for the user.
  Json servers = {{"address", imap.user()}, {"imap_host", "127.0.0.1"}};
  Json frame = propose({{"category", "email"}, {"operation", "save"}, {"values", servers}});
  const Json& card = frame["params"];
  EXPECT_EQ(card["category"], "email");
  EXPECT_EQ(card["categoryLabel"], "邮件");
  EXPECT_EQ(card["targetId"], std::string(mail::desktop::kPluginUuid));
  std::vector<std::string> keys;
  for (const auto& f : card["fields"]) keys.push_back(f["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"address", "password", "name", "username", "imap_host", "imap_port",
                                            "smtp_host", "smtp_port"}));
  EXPECT_EQ(card["fields"][0]["value"], imap.user());
  EXPECT_EQ(card["fields"][1]["kind"], "password");
  EXPECT_EQ(card["fields"][1]["value"], "");
  EXPECT_EQ(card["fields"][4]["value"], "127.0.0.1");

  // A wrong password is stored, but the plugin stays off and the model is told so.
  std::string id = frame["id"];
  Json saved = answer({{"id", id}, {"values", form("wrong")}});
  EXPECT_EQ(saved["result"]["text"], texts::kMailSavedUntested) << saved.dump();
  EXPECT_EQ(tool_result(),
            "The email settings were saved, but verification failed and the plugin was not newly enabled.");
  EXPECT_EQ(stored().field("imap_port"), std::to_string(imap.starttls_port()));
  EXPECT_FALSE(stored().enabled);

  // Enabling fails the test and leaves the card open for another answer.
  Json enable = propose({{"category", "email"}, {"operation", "enable"}});
  std::string enable_id = enable["id"];
  // No values are sent, so the account that gets tested is the stored one, which still has the
  // wrong password. Cancelling under the same id below works because the failed attempt did not
  // close the card.
  EXPECT_EQ(answer({{"id", enable_id}, {"values", Json::object()}})["error"]["message"], texts::kMailEnableFailed);
  EXPECT_FALSE(stored().enabled);
  EXPECT_EQ(answer({{"id", enable_id}, {"cancel", true}})["result"]["text"], texts::kCancelled);
  // The text does not matter here. The call waits for the turn to finish, so that the next
  // proposal does not start while this one is running.
  tool_result();

  Json right = propose({{"category", "email"}, {"operation", "save"}});
  // No separate enable follows: saving with the right password passes the test, and that alone
  // switches the plugin on.
  Json done = answer({{"id", right["id"]}, {"values", form(imap.password())}});
  EXPECT_EQ(done["result"]["text"], texts::kPluginUpdated) << done.dump();
  EXPECT_EQ(tool_result(), texts::kReceiptApplied);
  EXPECT_TRUE(stored().enabled);
  EXPECT_EQ(stored().field("password"), imap.password());

  // A test card changes nothing and reports the verdict.
  Json test = propose({{"category", "email"}, {"operation", "test"}});
  EXPECT_TRUE(test["params"]["fields"].empty());
  EXPECT_EQ(answer({{"id", test["id"]}, {"values", Json::object()}})["result"]["text"], texts::kMailTestPassed);
  EXPECT_EQ(tool_result(), "The email connection test succeeded. No settings changed.");

  Json off = propose({{"category", "email"}, {"operation", "disable"}});
  EXPECT_EQ(answer({{"id", off["id"]}, {"values", Json::object()}})["result"]["text"], texts::kPluginUpdated);
  tool_result();
  EXPECT_FALSE(stored().enabled);
}

// All three proposals are refused inside the tool, before a card is raised, so each turn finishes
// without an answer from the user. The reasons differ: a secret in the values, an operation this
// category does not have, and values given to an operation that takes none.
TEST_F(MailCard, TheModelCannotProposeThePasswordOrRemoveThePlugin) {
  std::string refused;
  propose({{"category", "email"}, {"operation", "save"}, {"values", {{"password", "guess"}}}}, &refused);
  EXPECT_NE(refused.find(texts::kSecretsOnCard), std::string::npos) << refused;
  propose({{"category", "email"}, {"operation", "delete"}}, &refused);
  EXPECT_NE(refused.find(texts::kUnsupportedOperation), std::string::npos) << refused;
  propose({{"category", "email"}, {"operation", "test"}, {"values", {{"name", "x"}}}}, &refused);
  EXPECT_NE(refused.find(texts::kNoFields), std::string::npos) << refused;
}

}  // namespace
