#include "agent_server/mail/phone_settings.hpp"

#include <gtest/gtest.h>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/mail/texts.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/temp_home.hpp"

namespace tovira_app_server::mail {
namespace {

TEST(PhoneMailSettings, PortsAndKeysAreReadStrictly) {
  auto loose = State::parse(R"({"accounts":[{"Address":"a@b.c","IMAPPort":null,"SMTPPort":""}],"selected":"a@b.c"})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->accounts[0].imap_port, 0);
  EXPECT_EQ(loose->accounts[0].smtp_port, 0);
  struct Case {
    std::string port;
    bool ok;
  } cases[] = {{"65535", true},  {"\"993\"", false}, {"65536", false}, {"-1", false},
               {"993.5", false}, {"true", false},    {"[]", false}};
  for (const auto& c : cases) {
    auto s = State::parse(R"({"accounts":[{"IMAPPort":)" + c.port + "}]}");
    EXPECT_EQ(s.has_value(), c.ok) << c.port;
    if (!s) {
      EXPECT_EQ(s.error().message, texts::kInvalidStoredSettings);
    }
  }
  auto other_case = State::parse(R"({"accounts":[{"address":"x@y.z","imapHost":"h"}]})");
  ASSERT_TRUE(other_case);
  EXPECT_EQ(other_case->accounts[0].address, "");
  EXPECT_FALSE(State::parse(R"({"accounts":[],"accounts":[]})"));
  auto positional = State::parse(R"([[["a@b.c","","","pw","imap.b.c",993]],"a@b.c"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->accounts[0].imap_port, 993);
  EXPECT_FALSE(State::parse(R"([[["a","b","c","d","e",1,"g",2,"extra"]]])"));
}

TEST(PhoneMailSettings, SelectedAccountSkipsEmptyPasswords) {
  auto s = State::parse(
      R"({"accounts":[{"Address":"a@b.c","Name":"first"},{"Address":"a@b.c","Name":"second","Password":"pw"}],"selected":"a@b.c"})");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->selected_account());
  EXPECT_EQ(s->selected_account()->name, "second");
  EXPECT_FALSE(State::parse(R"({"accounts":[{"Address":"a@b.c","Password":"pw"}]})")->selected_account());
}

TEST(PhoneMailSettings, LoadsASealedRowAndNothingWithoutOne) {
  tovira::testing::TempHome home;
  auto db = home.path() / "tovira.db";
  EXPECT_TRUE(Settings(db).load()->accounts.empty());
  namespace sqlite = tovira::platform::sqlite;
  auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->exec("CREATE TABLE plugin_configs (id INTEGER PRIMARY KEY AUTOINCREMENT, plugin_uuid TEXT NOT NULL, "
                 "connection_id TEXT "
                 "NOT NULL DEFAULT '', key TEXT NOT NULL, value TEXT, secret NUMERIC NOT NULL, updated_at DATETIME)"));
  EXPECT_TRUE(Settings(db).load()->accounts.empty());
  auto sealed = credentials::seal_credential(
      db, R"({"accounts":[{"Address":"a@b.c","Password":"pw"}],"selected":"a@b.c"})", true);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(conn->execute(
      "INSERT INTO plugin_configs(plugin_uuid,connection_id,key,value,secret) VALUES('mobile-mail','','accounts',?1,1)",
      *sealed));
  auto loaded = Settings(db).load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(loaded->selected_account());
  EXPECT_EQ(loaded->selected_account()->password, "pw");
}

}  // namespace
}  // namespace tovira_app_server::mail
