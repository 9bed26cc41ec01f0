// A mail call whose turn is interrupted lets go of its server at once: the work on the
// blocking pool looks at the interruption in every wait, instead of holding the
// connection (and a pool thread) until its 45 seconds have passed.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "agent_server/mail/desktop.hpp"
#include "agent_server/mail/imap.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/scripted_imap.hpp"

namespace {

namespace mail = tovira_app_server::mail;
namespace json = tovira::platform::json;
using loop_test::Json;
using loop_test::ScriptedReply;
using tovira::testing::ScriptedImapServer;

class InterruptedMailCall : public ::testing::Test, public loop_test::LoopFixture {
 protected:
  void SetUp() override {
    auto tls = mail::TlsConfig::build({tovira::testing::test_certificates().ca_file});
    ASSERT_TRUE(tls) << tls.error().message;
    h.runtime().set_mail_tls(*tls);
  }

  void save_account(std::uint16_t imap_port) {
    Json changes = {{"address", "alice@example.test"},        {"password", "secret"},     {"imap_host", "127.0.0.1"},
                    {"imap_port", std::to_string(imap_port)}, {"smtp_host", "127.0.0.1"}, {"smtp_port", "2525"}};
    for (const Json& params : {Json{{"uuid", mail::desktop::kPluginUuid}, {"changes", changes}},
                               Json{{"uuid", mail::desktop::kPluginUuid}, {"enabled", true}}}) {
      std::string method = params.contains("changes") ? "plugin/saveEmail" : "plugin/toggle";
      Json answer =
          loop_test::J(h.send(Json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump()));
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
    }
  }
};

TEST_F(InterruptedMailCall, TheConnectionClosesWhenTheTurnIsInterrupted) {
  // The turn's stop, taken from its first notification; the server interrupts the turn
  // as soon as the listing's fetch arrives, and then never answers it.
  auto stop = std::make_shared<std::optional<tovira::platform::async::CancellationToken>>();
  auto mutex = std::make_shared<std::mutex>();
  ScriptedImapServer server([&](ScriptedImapServer::Peer& peer, const std::string& tag, const std::string& command) {
    if (command.starts_with("UID SEARCH")) return peer.send("* SEARCH 1\r\n" + tag + " OK done\r\n");
    if (!command.starts_with("UID FETCH")) return false;
    std::lock_guard lock(*mutex);
    if (*stop) (*stop)->cancel();
    return true;
  });
  save_account(server.port());
  std::string sid = start();
  models.push(ScriptedReply::sse(loop_test::tool_stream("call_list", "email_list", "{}")));
  auto started = std::chrono::steady_clock::now();
  loop_test::Outcome out =
      run(admit(sid, "看看邮件"), [stop, mutex](const Json&, tovira::platform::async::CancellationToken& s) {
        std::lock_guard lock(*mutex);
        if (!*stop) *stop = s;
      });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The call's connection is closed within moments of the interruption.
  for (int i = 0; i < 300 && server.closed_connections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.closed_connections(), 1) << "the call still holds its server";
  auto commands = server.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_TRUE(commands.back().starts_with("UID FETCH")) << commands.back();
}

}  // namespace
