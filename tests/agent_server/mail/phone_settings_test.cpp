#include "agent_server/mail/phone_settings.hpp"

#include "agent_server/mail/mailbox.hpp"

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

// The conversation's mailbox on the phone side: bound to the address selected when it was
// made, the account used as the phone saved it (never discovered or normalised).
TEST(PhoneMailSettings, AMailboxStaysBoundToItsSelection) {
  tovira::testing::TempHome home;
  auto db = home.path() / "tovira.db";
  namespace sqlite = tovira::platform::sqlite;
  auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->exec("CREATE TABLE plugin_configs (id INTEGER PRIMARY KEY AUTOINCREMENT, plugin_uuid TEXT NOT NULL, "
                 "connection_id TEXT NOT NULL DEFAULT '', key TEXT NOT NULL, value TEXT, secret NUMERIC NOT NULL, "
                 "updated_at DATETIME)"));
  auto store = [&](const std::string& state) {
    ASSERT_TRUE(conn->exec("DELETE FROM plugin_configs"));
    if (state.empty()) return;
    ASSERT_TRUE(
        conn->execute("INSERT INTO plugin_configs(plugin_uuid,connection_id,key,value,secret) "
                      "VALUES('mobile-mail','','accounts',?1,0)",
                      state));
  };
  Settings settings(db);
  EXPECT_FALSE(Mailbox::phone(settings)) << "no row";
  store(R"({"accounts":[{"Address":"a@b.c","Password":"pw"}],"selected":""})");
  EXPECT_FALSE(Mailbox::phone(settings)) << "nothing selected";
  store(R"({"accounts":[{"Address":"a@b.c","Password":"pw"}],"selected":"a@b.c"})");
  auto mailbox = Mailbox::phone(settings);
  ASSERT_TRUE(mailbox);
  EXPECT_EQ(mailbox->address(), "a@b.c");
  auto account = mailbox->account();
  ASSERT_TRUE(account) << account.error().message;
  auto resolved = mailbox->resolve(*account);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, *account);
  EXPECT_EQ(resolved->imap_host, "");
  EXPECT_EQ(resolved->imap_port, 0);

  struct Case {
    std::string state;
    std::string_view error;
  } cases[] = {
      {"", texts::kMailboxChanged},  // the row is gone: the empty state selects nothing
      {R"({"accounts":[{"Address":"d@e.f","Password":"pw"}],"selected":"d@e.f"})", texts::kMailboxChanged},
      {R"({"accounts":[{"Address":"a@b.c"}],"selected":"a@b.c"})", texts::kSelectMailbox},
      {R"({"accounts":"none"})", texts::kInvalidStoredSettings},
  };
  for (const auto& c : cases) {
    store(c.state);
    auto now = mailbox->account();
    ASSERT_FALSE(now) << c.state;
    EXPECT_EQ(now.error().message, c.error) << c.state;
  }
}

}  // namespace
}  // namespace tovira_app_server::mail
