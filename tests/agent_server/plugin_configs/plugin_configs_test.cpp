// The plugin settings table on real SQLite files: created only by writers, migrated from
// the form without connection scopes, one row per address, secrets sealed.
#include <gtest/gtest.h>

#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "agent_server/plugin_configs/texts.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace pc = tovira_app_server::plugin_configs;
namespace sqlite = tovira::platform::sqlite;
using Path = std::filesystem::path;

TEST(PluginConfigs, ReadersCreateNothingAndWritersMakeTheTable) {
  tovira::testing::TempHome temp;
  Path db = temp / "tovira.db";
  // The result has two layers: the outer one tells whether opening failed, the inner one whether
  // there is a table to use. A missing file is a success that holds nothing.
  auto none = pc::open(db, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(db));
  { ASSERT_TRUE(sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate)); }
  // The database file exists by now but has no settings table, and a reader still gets nothing
  // rather than an error.
  auto still_none = pc::open(db, false);
  ASSERT_TRUE(still_none);
  EXPECT_FALSE(*still_none);
  auto writer = pc::open(db, true);
  // error() may be called only on a failed result, so the message is picked by a check of `writer`
  // first.
  ASSERT_TRUE(writer && *writer) << (writer ? "" : writer.error());
  auto reader = pc::open(db, false);
  ASSERT_TRUE(reader && *reader);
}

TEST(PluginConfigs, AnOldTableGainsItsScopeColumnAndIndex) {
  tovira::testing::TempHome temp;
  Path db = temp / "tovira.db";
  {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate);
    ASSERT_TRUE(conn->exec(
        "CREATE TABLE plugin_configs (id INTEGER PRIMARY KEY AUTOINCREMENT, plugin_uuid TEXT NOT NULL, key TEXT NOT "
        "NULL, value TEXT, secret NUMERIC NOT NULL, updated_at DATETIME);"
        "CREATE UNIQUE INDEX idx_plugin_config_key ON plugin_configs(plugin_uuid, key);"
        "INSERT INTO plugin_configs(plugin_uuid,key,value,secret) VALUES('p','region','eu',0);"));
    // A table without the connection column stays readable as it is, through the address whose
    // connection is empty. The block then closes this connection before the writer migrates the
    // table.
    auto read = pc::read(db, *conn, {"p", "", "region"});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value_or("none"), "eu");
  }
  auto conn = pc::open(db, true);
  ASSERT_TRUE(conn && *conn);
  auto& c = **conn;
  EXPECT_TRUE(*pc::connection_column(c));
  // The old index is unique over plugin and key alone. Were it kept, the "conn-1" row below would
  // clash with the row that has the same plugin and key but no connection.
  EXPECT_FALSE(c.prepare("SELECT 1 FROM sqlite_schema WHERE name='idx_plugin_config_key'")->step().value());
  EXPECT_TRUE(c.prepare("SELECT 1 FROM sqlite_schema WHERE name='idx_plugin_config_conn_key'")->step().value());
  ASSERT_TRUE(pc::write_field(db, c, {"p", "conn-1", "region"}, "us", false));
  // The row from before the migration answers to the empty connection, so "eu" and "us" stand side
  // by side under one key.
  EXPECT_EQ(pc::read(db, c, {"p", "", "region"})->value_or(""), "eu");
  EXPECT_EQ(pc::read(db, c, {"p", "conn-1", "region"})->value_or(""), "us");
}

TEST(PluginConfigs, OneRowPerAddressAndSecretsSealed) {
  tovira::testing::TempHome temp;
  Path db = temp / "tovira.db";
  auto conn = pc::open(db, true);
  ASSERT_TRUE(conn && *conn);
  auto& c = **conn;
  ASSERT_TRUE(pc::write_field(db, c, {"p", "", "token"}, "first", false));
  // Reads the raw row past pc::read, to see the stored form of the value and not the opened one.
  auto id = [&] {
    auto st = c.prepare("SELECT id, value, secret FROM plugin_configs WHERE key='token'");
    EXPECT_TRUE(st && *st->step());
    return std::tuple(st->i64(0), st->text(1), st->i64(2));
  };
  auto [first_id, first_value, first_secret] = id();
  ASSERT_TRUE(pc::write_field(db, c, {"p", "", "token"}, " s3cret ", true));
  auto [second_id, stored, secret] = id();
  // An equal id means that the second write updated the row in place; a delete and insert would
  // have drawn a new number.
  EXPECT_EQ(second_id, first_id);
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  EXPECT_EQ(secret, 1);
  // The blanks around the secret come back too: a value is sealed as given, without trimming.
  EXPECT_EQ(pc::read(db, c, {"p", "", "token"})->value_or(""), " s3cret ");
  ASSERT_TRUE(pc::write_field(db, c, {"p", "", "empty"}, "", true));
  // The fallback "none" tells an empty stored secret from a missing row, which would read as no
  // value.
  EXPECT_EQ(pc::read(db, c, {"p", "", "empty"})->value_or("none"), "");

  // These rows go in by plain SQL because they are states write_field is not asked to make here: a
  // NULL value and an unknown seal version.
  ASSERT_TRUE(
      c.exec("INSERT INTO plugin_configs(plugin_uuid,key,value,secret) VALUES('p','null',NULL,0),"
             "('p','odd','enc:v9:xx',0)"));
  EXPECT_EQ(pc::read(db, c, {"p", "", "null"}).error(), pc::texts::kCannotRead);
  // The row has secret=0, yet its value is refused: the prefix of the text decides that it is
  // sealed, not the column.
  EXPECT_EQ(pc::read(db, c, {"p", "", "odd"}).error(), "模型凭据版本不受支持");
  EXPECT_TRUE(pc::remove(c, {"p", "", "token"}));
  // Removing a row that is already gone counts as success, so a removal can be repeated.
  EXPECT_TRUE(pc::remove(c, {"p", "", "token"}));
  EXPECT_FALSE(pc::read(db, c, {"p", "", "token"}).value());
}

}  // namespace
