#include "agent_server/mail/desktop.hpp"

#include <gtest/gtest.h>

#include "agent_server/mail/texts.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/support/temp_home.hpp"

namespace tovira_app_server::mail::desktop {
namespace {

using tovira::testing::DovecotServer;
using tovira::testing::SmtpSink;
using tovira::testing::TempHome;

class EmailPlugin : public ::testing::Test {
 protected:
  EmailPlugin() : desktop_(home_.path() / "data" / "tovira.db") {
    auto tls = TlsConfig::build({tovira::testing::test_certificates().ca_file});
    desktop_.tls = *tls;
  }
  // The plugin requests, named as the page names them.
  static Desktop::Operation operation(std::string_view method) {
    if (method == "plugin/list") return Desktop::Operation::List;
    if (method == "plugin/config") return Desktop::Operation::Config;
    if (method == "plugin/toggle") return Desktop::Operation::Toggle;
    return Desktop::Operation::SaveEmail;
  }
  Json call(std::string_view method, Json params, bool from_card = false) {
    auto r = desktop_.request_checked(operation(method), params, std::nullopt, from_card);
    EXPECT_TRUE(r) << method << ": " << r.error().message;
    return r ? *r : Json();
  }
  std::string refusal(std::string_view method, Json params, bool from_card = false) {
    auto r = desktop_.request_checked(operation(method), params, std::nullopt, from_card);
    return r ? std::string("accepted") : r.error().message;
  }
  Json save(const Json& changes, bool from_card = false) {
    return call("plugin/saveEmail", {{"uuid", kPluginUuid}, {"changes", changes}}, from_card);
  }

  TempHome home_;
  Desktop desktop_;
};

TEST_F(EmailPlugin, FreshHomeListsTheDisabledPluginWithMissingFields) {
  Json list = call("plugin/list", nullptr);
  const Json& entry = list["plugins"][0];
  EXPECT_EQ(entry["uuid"], kPluginUuid);
  EXPECT_EQ(entry["pluginId"], "tovira.email");
  EXPECT_EQ(entry["enabled"], false);
  EXPECT_EQ(entry["tools"], 5);
  EXPECT_EQ(entry["missingConfig"], Json::array({"address", "password"}));
  EXPECT_FALSE(std::filesystem::exists(desktop_.database())) << "reading creates nothing";
}

// A database the plugin wrote before it shared the store's table text and time form: its
// tables as they were, its row's times ending in "Z". It reads as before, and a later write
// changes only the flag and the update time, in the store's form.
TEST_F(EmailPlugin, RowsStoredInTheOlderFormStillRead) {
  std::filesystem::create_directories(desktop_.database().parent_path());
  {
    namespace sqlite = tovira::platform::sqlite;
    auto conn = sqlite::Connection::open(desktop_.database(), sqlite::Open::ReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(
        "CREATE TABLE IF NOT EXISTS plugin_configs (\n    id INTEGER PRIMARY KEY AUTOINCREMENT,\n    plugin_uuid TEXT "
        "NOT NULL, connection_id TEXT NOT NULL DEFAULT '',\n    key TEXT NOT NULL, value TEXT, secret NUMERIC NOT "
        "NULL, updated_at DATETIME\n);\nCREATE UNIQUE INDEX IF NOT EXISTS idx_plugin_config_conn_key ON "
        "plugin_configs(plugin_uuid, connection_id, key);\n"
        "CREATE TABLE IF NOT EXISTS plugins (\nid INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL, plugin_id "
        "TEXT,\nsource TEXT NOT NULL DEFAULT 'local', name TEXT NOT NULL, description TEXT,\nversion TEXT, "
        "install_dir TEXT NOT NULL, manifest TEXT, enabled NUMERIC NOT NULL,\ncreated_at DATETIME, updated_at "
        "DATETIME\n);\nCREATE UNIQUE INDEX IF NOT EXISTS idx_plugins_uuid ON plugins(uuid);\nCREATE INDEX IF NOT "
        "EXISTS idx_plugins_plugin_id ON plugins(plugin_id);"));
    ASSERT_TRUE(
        conn->execute("INSERT INTO plugin_configs(plugin_uuid,connection_id,key,value,secret,updated_at) VALUES "
                      "(?1,'','address','old@example.org',0,'2025-01-02T03:04:05.678Z'),"
                      "(?1,'','password','pw',1,'2025-01-02T03:04:05.678Z')",
                      kPluginUuid));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO plugins(uuid,plugin_id,source,name,install_dir,enabled,created_at,updated_at) VALUES "
        "(?1,'tovira.email','builtin','邮件','/x',1,'2025-01-02T03:04:05.678Z','2025-01-02T03:04:05.678Z')",
        kPluginUuid));
  }
  auto saved = desktop_.load();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(saved->enabled);
  EXPECT_EQ(saved->field("address"), "old@example.org");
  call("plugin/toggle", {{"uuid", kPluginUuid}, {"enabled", false}});
  auto conn = tovira::platform::sqlite::Connection::open(desktop_.database(), tovira::platform::sqlite::Open::ReadOnly);
  auto st = conn->prepare("SELECT created_at, updated_at, enabled FROM plugins");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "2025-01-02T03:04:05.678Z");
  EXPECT_TRUE(st->text(1).ends_with("+00:00")) << st->text(1);
  EXPECT_EQ(st->i64(2), 0);
  EXPECT_FALSE(desktop_.load()->enabled);
}

TEST_F(EmailPlugin, SavedPasswordIsSealedAndAnsweredOnlyAsSet) {
  save({{"address", " bob@example.org "}, {"password", "hunter2"}, {"imap_port", "143"}});
  Json fields = call("plugin/config", {{"uuid", kPluginUuid}})["fields"];
  ASSERT_EQ(fields.size(), 8u);
  EXPECT_EQ(fields[0]["key"], "address");
  EXPECT_EQ(fields[0]["value"], "bob@example.org");
  EXPECT_EQ(fields[1]["key"], "password");
  EXPECT_EQ(fields[1]["isSet"], true);
  EXPECT_FALSE(fields[1].contains("value"));
  EXPECT_EQ(fields.dump().find("hunter2"), std::string::npos);

  {
    auto conn =
        tovira::platform::sqlite::Connection::open(desktop_.database(), tovira::platform::sqlite::Open::ReadOnly);
    ASSERT_TRUE(conn);
    auto st = conn->prepare("SELECT value, secret FROM plugin_configs WHERE key='password'");
    ASSERT_TRUE(st && *st->step());
    EXPECT_TRUE(st->text(0).starts_with("enc:v1:")) << st->text(0);
    EXPECT_EQ(st->i64(1), 1);
  }

  // An empty password change keeps the stored one.
  save({{"password", ""}, {"name", "Bob"}});
  EXPECT_EQ(desktop_.load()->field("password"), "hunter2");
}

TEST_F(EmailPlugin, RefusesBadChangesAndForeignUuids) {
  EXPECT_EQ(refusal("plugin/saveEmail", {{"uuid", kPluginUuid}, {"changes", {{"colour", "red"}}}}),
            texts::kInvalidChange);
  EXPECT_EQ(refusal("plugin/saveEmail", {{"uuid", kPluginUuid}, {"changes", {{"address", "a\nb"}}}}),
            texts::kInvalidChange);
  EXPECT_EQ(refusal("plugin/saveEmail", {{"uuid", kPluginUuid}, {"changes", {{"address", "x@example.org"}}}}),
            texts::kPasswordMissing);
  EXPECT_EQ(refusal("plugin/config", {{"uuid", "other"}}), texts::kPluginNotFound);
  EXPECT_EQ(refusal("plugin/config", {{"uuid", 7}}), texts::kInvalidParams);
  EXPECT_EQ(refusal("plugin/config", {{"uuid", kPluginUuid}, {"connectionId", "c"}}), texts::kPluginLevelOnly);
  EXPECT_EQ(refusal("plugin/toggle", {{"uuid", kPluginUuid}, {"enabled", true}}), texts::kInvalidAddress);
  EXPECT_EQ(refusal("plugin/saveEmail",
                    {{"uuid", kPluginUuid},
                     {"changes", {{"address", "x@example.org"}, {"password", "p"}, {"smtp_port", "70000"}}}}),
            texts::kInvalidPort);
  EXPECT_EQ(desktop_.load()->fields.size(), 0u) << "nothing of a refused save is stored";
}

TEST_F(EmailPlugin, CardSaveOfANewAddressNeedsThePasswordAgainAndSwitchesOff) {
  save({{"address", "bob@example.org"}, {"password", "p1"}});
  call("plugin/toggle", {{"uuid", kPluginUuid}, {"enabled", true}});
  EXPECT_TRUE(desktop_.load()->enabled);
  EXPECT_EQ(refusal("plugin/saveEmail", {{"uuid", kPluginUuid}, {"changes", {{"address", "carol@example.org"}}}}, true),
            texts::kPasswordAgain);
  save({{"address", "carol@example.org"}, {"password", "p2"}}, true);
  EXPECT_FALSE(desktop_.load()->enabled);
}

TEST_F(EmailPlugin, AccountTestAgainstRealServers) {
  DovecotServer imap;
  SmtpSink smtp(SmtpSink::Mode::starttls, {"PLAIN", "LOGIN"});
  save({{"address", imap.user()},
        {"password", imap.password()},
        {"imap_host", "127.0.0.1"},
        {"imap_port", std::to_string(imap.starttls_port())},
        {"smtp_host", "127.0.0.1"},
        {"smtp_port", std::to_string(smtp.port())}});
  auto ok = desktop_.email_test({{"uuid", kPluginUuid}});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->dump(), Json({{"ok", true},
                              {"imapHost", "127.0.0.1"},
                              {"imapPort", imap.starttls_port()},
                              {"smtpHost", "127.0.0.1"},
                              {"smtpPort", smtp.port()}})
                            .dump());

  save({{"password", "wrong"}});
  auto wrong = desktop_.email_test({{"uuid", kPluginUuid}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ((*wrong)["ok"], false);
  EXPECT_EQ((*wrong)["error"], std::string("IMAP：") + std::string(texts::kImapLoginRefused) + " · SMTP：" +
                                   std::string(texts::kSmtpFailed));
  // Beside the text, its key and values, each server's error a text of its own, for the page
  // to show in the user's language.
  auto verdict = [](const char* side, std::string_view error) {
    return Json{{"key", texts::kProtocolVerdict}, {"args", Json::array({Json(side), Json{{"key", error}}})}};
  };
  EXPECT_EQ((*wrong)["errorKey"], texts::kProtocolVerdicts);
  EXPECT_EQ((*wrong)["errorArgs"],
            Json::array({verdict("IMAP", texts::kImapLoginRefused), verdict("SMTP", texts::kSmtpFailed)}));
  EXPECT_EQ(desktop_.email_test({{"uuid", "nope"}}).error().message, texts::kPluginNotFound);
}

}  // namespace
}  // namespace tovira_app_server::mail::desktop
