// The channel store on real SQLite files: the schema made only by writers and made again
// without change, a failing write leaving nothing behind, a missing database read as
// empty, the start-up migration of a database from before connections, the store's version,
// and the bundles.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/texts.hpp"
#include "platform/json/json.hpp"
#include "tests/support/sqlite_shell.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace ch = tovira_app_server::channels;
namespace sqlite = tovira::platform::sqlite;
using Path = std::filesystem::path;
using Json = tovira::platform::json::Json;

// Gives one "type name sql" line per schema entry, sorted by name, so two snapshots compare as
// plain strings. COALESCE is needed because the indexes SQLite makes by itself for UNIQUE
// constraints have a NULL sql, and NULL joined with || would turn the whole line into NULL.
std::string schema_of(const Path& db) {
  auto conn = sqlite::Connection::open(db, sqlite::Open::ReadOnly);
  auto st = conn->prepare("SELECT type||' '||name||' '||COALESCE(sql,'') FROM sqlite_schema ORDER BY name");
  std::string out;
  while (*st->step()) out += st->text(0) + "\n";
  return out;
}

// Runs a query whose first row starts with an integer. A fresh read-only connection is opened for
// each call, so the number reflects what has been committed to the file and not what a store
// object remembers.
int64_t count(const Path& db, const std::string& sql) {
  auto conn = sqlite::Connection::open(db, sqlite::Open::ReadOnly);
  auto st = conn->prepare(sql);
  EXPECT_TRUE(st && *st->step()) << sql;
  return st->i64(0);
}

// Returns a reference into the shared bundle list, which lets a test compare bundles by address.
// An unknown channel name aborts the whole test program instead of failing one test.
const ch::Bundle& bundle(std::string_view channel) {
  for (const ch::Bundle* b : ch::BUNDLES())
    if (b->channel() == channel) return *b;
  std::abort();
}

TEST(ChannelStore, AMissingDatabaseReadsAsEmptyAndIsNotCreated) {
  tovira::testing::TempHome temp;
  ch::Store store(temp / "data" / "tovira.db");
  // With no file there is nothing to migrate, and that counts as success, not as an error.
  ASSERT_TRUE(store.migrate_existing());
  auto views = store.views();
  ASSERT_TRUE(views) << views.error();
  // There is a view for each known bundle even though no plugin row exists, hence the fixed five.
  ASSERT_EQ(views->size(), 5u);
  for (const Json& v : *views) {
    EXPECT_EQ(v["enabled"], false);
    EXPECT_EQ(v["connections"], Json::array());
    EXPECT_EQ(v["missingConfig"], Json::array({ch::texts::kAtLeastOne}));
  }
  auto bindings = ch::bindings::view(store);
  ASSERT_TRUE(bindings);
  EXPECT_EQ(*bindings, Json::parse(R"({"bindings":[]})"));
  // No connection "k1" exists. The outer result still succeeds and the inner value is empty, which
  // keeps "no such connection" apart from a read error.
  auto fields = store.fields(bundle("telegram").uuid(), "k1");
  ASSERT_TRUE(fields);
  EXPECT_FALSE(*fields);  // declined: nothing to show
  // Switching off something that is already off succeeds without a write. Switching it on is
  // refused, because no connection has been configured yet.
  auto off = store.toggle(bundle("telegram").uuid(), false);
  ASSERT_TRUE(off && *off);
  EXPECT_EQ(store.toggle(bundle("telegram").uuid(), true).error(), ch::texts::kConfigureFirst);
  // Checks the parent directory and not just the file, so a call that prepared the directory
  // before finding no database would be caught too.
  EXPECT_FALSE(std::filesystem::exists(temp / "data"));
}

TEST(ChannelStore, TheFirstWriteMakesEverySchemaAndLaterOnesChangeNothing) {
  tovira::testing::TempHome temp;
  Path db = temp / "data" / "tovira.db";
  ch::Store store(db);
  // The callback does nothing, so whatever the file holds afterwards was made by write() itself.
  ASSERT_TRUE(store.write([](ch::Connection&) -> tovira::platform::Result<bool> { return true; }));
  std::string first = schema_of(db);
  // The space searched for after each name keeps a longer table name with the same beginning from
  // counting as a match.
  for (const char* table :
       {"plugins", "plugin_configs", "channel_connections", "channel_bindings", "kesh_telegram_offsets",
        "kesh_wechat_cursors", "kesh_wechat_receipts", "kesh_channel_receipts"})
    EXPECT_NE(first.find(std::string("table ") + table + " "), std::string::npos) << table;
  EXPECT_NE(first.find("index idx_channel_binding_conn_key"), std::string::npos);
  // The directory made on the way must have exactly mode 0700: full access for the owner, none for
  // the group or others.
  EXPECT_EQ((std::filesystem::status(temp / "data").permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  // A write-ahead log: each of a chat message's commits is one flush, not a journal's four.
  {
    // WAL mode is recorded in the database file, so a separate read-only connection can see what
    // the store's connection had set.
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadOnly);
    auto st = conn->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->text(0), "wal");
  }
  ASSERT_TRUE(store.write([](ch::Connection&) -> tovira::platform::Result<bool> { return true; }));
  ASSERT_TRUE(store.migrate_existing());
  // sqlite_schema keeps each table's SQL text, so a column added a second time or an index made
  // under another name would show up as a difference here.
  EXPECT_EQ(schema_of(db), first);
}

TEST(ChannelStore, AFailingWriteLeavesNoTablesOrRowsBehind) {
  tovira::testing::TempHome temp;
  // The file is made empty beforehand because schema_of opens read-only and needs one to exist,
  // whatever the failing write does.
  Path db = temp / "tovira.db";
  { ASSERT_TRUE(sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate)); }
  ch::Store store(db);
  auto failed = store.write([&](ch::Connection& conn) -> tovira::platform::Result<bool> {
    // The account is really created before the callback refuses. The exact error "refused" checked
    // below shows that the callback got past this step, so there were rows to undo.
    TRY(ch::create_account(conn, bundle("telegram").uuid(), "Bot"));
    return std::unexpected(std::string("refused"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused");
  // SQLite's CREATE TABLE takes part in transactions. An empty schema therefore means the tables
  // made for this write were rolled back together with the callback's rows.
  EXPECT_EQ(schema_of(db), "");
}

TEST(ChannelStore, ALegacyDatabaseIsMigratedOnceIntoADefaultConnection) {
  tovira::testing::TempHome temp;
  Path db = temp / "tovira.db";
  const ch::Bundle& telegram = bundle("telegram");
  const ch::Bundle& wechat = bundle("wechat");
  {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate);
    // The old layout has no channel_connections table and no connection_id columns, and its unique
    // index identifies a chat by plugin, channel and external key alone.
    ASSERT_TRUE(conn->exec(
        "CREATE TABLE plugins (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL, plugin_id TEXT, source TEXT "
        "NOT NULL DEFAULT 'local', name TEXT NOT NULL, description TEXT, version TEXT, install_dir TEXT NOT NULL, "
        "manifest TEXT, enabled NUMERIC NOT NULL, created_at DATETIME, updated_at DATETIME);"
        "CREATE TABLE plugin_configs (id INTEGER PRIMARY KEY AUTOINCREMENT, plugin_uuid TEXT NOT NULL, key TEXT NOT "
        "NULL, value TEXT, secret NUMERIC NOT NULL, updated_at DATETIME);"
        "CREATE TABLE channel_bindings (id INTEGER PRIMARY KEY AUTOINCREMENT, plugin_uuid TEXT NOT NULL, channel_id "
        "TEXT NOT NULL, external_key TEXT NOT NULL, display_name TEXT, thread_uuid TEXT, provider_id INTEGER, "
        "model_name TEXT, allowed NUMERIC NOT NULL, last_message DATETIME, created_at DATETIME, updated_at DATETIME);"
        "CREATE UNIQUE INDEX idx_channel_binding_key ON channel_bindings(plugin_uuid, channel_id, external_key);"));
    // This row makes Telegram an installed plugin, which is what lets its config and binding be
    // moved to a connection. WeChat gets a binding but no such row.
    ASSERT_TRUE(
        conn->execute("INSERT INTO plugins(uuid,plugin_id,source,name,install_dir,enabled) VALUES "
                      "(?1,'tovira.telegram','builtin','Telegram','/x',1)",
                      telegram.uuid()));
    ASSERT_TRUE(conn->execute("INSERT INTO plugin_configs(plugin_uuid,key,value,secret) VALUES (?1,'bot_token','t',0)",
                              telegram.uuid()));
    ASSERT_TRUE(
        conn->execute("INSERT INTO channel_bindings(plugin_uuid,channel_id,external_key,allowed) VALUES "
                      "(?1,'telegram','42',1)",
                      telegram.uuid()));
    // Not installed: never adopted.
    ASSERT_TRUE(
        conn->execute("INSERT INTO channel_bindings(plugin_uuid,channel_id,external_key,allowed) VALUES "
                      "(?1,'wechat','w',0)",
                      wechat.uuid()));
  }
  ch::Store store(db);
  ASSERT_TRUE(store.migrate_existing());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM channel_connections WHERE name='Telegram'"), 1);
  // An empty connection_id marks a row that belongs to no connection, so zero means the bot_token
  // row was given to the new one.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM plugin_configs WHERE connection_id=''"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM channel_bindings WHERE connection_id='' AND channel_id='telegram'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM channel_bindings WHERE connection_id='' AND channel_id='wechat'"), 1);
  // Two is both bindings, the adopted Telegram one and the WeChat one left alone: neither row was
  // lost, and the new column is filled in for both.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM channel_bindings WHERE approval_policy='never'"), 2);
  // The old index has to go: it ignores the connection, so it would forbid the same external key
  // under two connections of one plugin.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name='idx_channel_binding_key'"), 0);
  std::string migrated = schema_of(db);
  ASSERT_TRUE(store.migrate_existing());
  ASSERT_TRUE(store.write([](ch::Connection&) -> tovira::platform::Result<bool> { return true; }));
  EXPECT_EQ(schema_of(db), migrated);
  // The repeated migration and the write after it made no second Telegram connection, and none for
  // the WeChat row that is still unassigned.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM channel_connections"), 1);
}

TEST(ChannelStore, LegacyRowsBesideExistingConnectionsGetANumberedConnection) {
  tovira::testing::TempHome temp;
  Path db = temp / "tovira.db";
  ch::Store store(db);
  std::string telegram(bundle("telegram").uuid());
  // Two connections exist before the unassigned row appears, so the one made for it is the third
  // and is named "Telegram 3".
  ASSERT_TRUE(store.create_connection({{"pluginUuid", telegram}}));
  ASSERT_TRUE(store.create_connection({{"pluginUuid", telegram}}));
  ASSERT_TRUE(store.write([&](ch::Connection& conn) -> tovira::platform::Result<bool> {
    EXPECT_TRUE(
        conn.execute("INSERT INTO channel_bindings(plugin_uuid,channel_id,connection_id,external_key,allowed) VALUES "
                     "(?1,'telegram','','7',0)",
                     telegram));
    return true;
  }));
  // The next write adopts the row it finds.
  ASSERT_TRUE(store.write([](ch::Connection&) -> tovira::platform::Result<bool> { return true; }));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM channel_connections WHERE name='Telegram 3'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM channel_bindings WHERE connection_id=''"), 0);
}

TEST(ChannelStore, ATableDroppedBehindTheStoresBackIsMadeAgainByTheNextWrite) {
  tovira::testing::TempHome temp;
  Path db = temp / "tovira.db";
  ch::Store store(db);
  // The store has completed two writes on a full schema before the table is dropped, so the last
  // write must not rely on what the earlier ones found.
  ASSERT_TRUE(store.write([](ch::Connection&) -> tovira::platform::Result<bool> { return true; }));
  ASSERT_TRUE(store.write([](ch::Connection&) -> tovira::platform::Result<bool> { return true; }));
  {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWrite);
    ASSERT_TRUE(conn->exec("DROP TABLE kesh_channel_pending;"));
  }
  ASSERT_TRUE(store.write([](ch::Connection&) -> tovira::platform::Result<bool> { return true; }));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name='kesh_channel_pending'"), 1);
  // A new file in the old one's place is a database of its own.
  std::filesystem::remove(db);
  // The log and shared-memory files belong to the old database and must go with it. Removing a
  // file that is already gone just returns false, so it does not matter whether SQLite has cleaned
  // them up.
  std::filesystem::remove(db.string() + "-wal");
  std::filesystem::remove(db.string() + "-shm");
  // The same Store object meets a new file at the same path, so what it learned about the old file
  // must not stop it from making the tables.
  ASSERT_TRUE(store.write([](ch::Connection&) -> tovira::platform::Result<bool> { return true; }));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name='kesh_channel_pending'"), 1);
}

// A pending table from before a message kept the session chosen for its chat gains that
// column at the next write; its rows stay as they were, with no session chosen.
TEST(ChannelStore, APendingTableFromBeforeSessionsWereChosenGainsTheColumnAndKeepsItsRows) {
  tovira::testing::TempHome temp;
  Path db = temp / "tovira.db";
  {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate);
    // This table matches the pending table except that it has no session_id column. CREATE TABLE
    // IF NOT EXISTS would leave it as it is, so the column has to be added to the existing table.
    ASSERT_TRUE(conn->exec(
        "CREATE TABLE kesh_channel_pending (id INTEGER PRIMARY KEY, connection_id TEXT NOT NULL, channel_id TEXT NOT "
        "NULL, account_key TEXT NOT NULL, event_key TEXT NOT NULL, chat_key TEXT NOT NULL, sender TEXT NOT NULL "
        "DEFAULT '', text TEXT NOT NULL, message TEXT NOT NULL, pieces TEXT, delivered INTEGER NOT NULL DEFAULT 0, "
        "sending INTEGER NOT NULL DEFAULT 0, created_at DATETIME, UNIQUE(connection_id, channel_id, event_key));"
        "INSERT INTO kesh_channel_pending(connection_id,channel_id,account_key,event_key,chat_key,text,message) "
        "VALUES ('k1','telegram','bot','7','42','question','{}');"));
  }
  ch::Store store(db);
  ASSERT_TRUE(store.write([](ch::Connection&) -> tovira::platform::Result<bool> { return true; }));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('kesh_channel_pending') WHERE name='session_id'"), 1);
  EXPECT_EQ(count(db,
                  "SELECT COUNT(*) FROM kesh_channel_pending WHERE event_key='7' AND text='question' AND "
                  "session_id IS NULL"),
            1);
}

// A delivery takes a route read at one version of the store for the route now while the
// version is the same: every way the store's content or its key can change moves it.
TEST(ChannelStore, ItsVersionStaysOnlyWhileNothingIsCommittedAndTheKeyFileIsTheSame) {
  tovira::testing::TempHome temp;
  Path db = temp / "tovira.db";
  ch::Store store(db);
  EXPECT_EQ(store.version(), "");  // no file yet
  ASSERT_TRUE(store.write([](ch::Connection&) -> tovira::platform::Result<bool> { return true; }));
  // Commits through a connection of its own, so the store is not told about the change and has to
  // notice it from the file.
  auto commit = [&](const std::string& sql) {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWrite);
    ASSERT_TRUE(conn && conn->exec(sql));
  };
  // The table is made before the first version is taken, so the cases below change rows and not
  // the schema.
  commit("CREATE TABLE marks (n INTEGER);");
  std::ofstream(temp / "secret.key") << std::string(64, 'a') << "\n";
  // The cases run in this order on one database and each starts from what the last one left. The
  // read expects 0 marks, so it must come before the inserts, and the key file must be replaced
  // before it is removed.
  struct Case {
    const char* name;
    std::function<void()> change;
    bool moves;
  } cases[] = {
      {"a read", [&] { EXPECT_EQ(count(db, "SELECT COUNT(*) FROM marks"), 0); }, false},
      {"nothing at all", [] {}, false},
      {"a commit of another connection of this process", [&] { commit("INSERT INTO marks VALUES (1);"); }, true},
      {"a commit of the store's own",
       [&] {
         ASSERT_TRUE(store.write([](ch::Connection& conn) -> tovira::platform::Result<bool> {
           EXPECT_TRUE(conn.exec("INSERT INTO marks VALUES (2);"));
           return true;
         }));
       },
       true},
      {"a commit of another program",
       [&] { EXPECT_EQ(tovira::testing::sqlite_shell(db, "INSERT INTO marks VALUES (3);"), ""); }, true},
      {"the key file replaced",
       [&] {
         // The new key has the same length as the old one, 64 characters and a newline, so the
         // size cannot reveal the change. Renaming it over the old file swaps it in one step.
         std::ofstream(temp / "secret.key.new") << std::string(64, 'b') << "\n";
         std::filesystem::rename(temp / "secret.key.new", temp / "secret.key");
       },
       true},
      {"the key file removed", [&] { std::filesystem::remove(temp / "secret.key"); }, true},
      {"the database moved away and back",
       [&] {
         // The content is the same once the file is back, yet the version must differ from the one
         // before, since the store was without its database in between.
         std::filesystem::rename(db, temp / "away.db");
         EXPECT_EQ(store.version(), "");
         std::filesystem::rename(temp / "away.db", db);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = store.version();
    // An empty version means there is no file. Without this check, two empty strings would pass as
    // "unchanged".
    ASSERT_FALSE(before.empty());
    c.change();
    if (c.moves)
      EXPECT_NE(store.version(), before);
    else
      EXPECT_EQ(store.version(), before);
  }
}

TEST(ChannelStore, ADatabaseWithoutThePluginStoreIsLeftAloneAtStartUp) {
  tovira::testing::TempHome temp;
  Path db = temp / "tovira.db";
  {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate);
    ASSERT_TRUE(conn->exec("CREATE TABLE other (x INTEGER);"));
  }
  ASSERT_TRUE(ch::Store(db).migrate_existing());
  // The whole schema is compared, so a start-up migration that added even one table to a database
  // without the plugin tables would fail here.
  EXPECT_EQ(schema_of(db), "table other CREATE TABLE other (x INTEGER)\n");
}

TEST(ChannelBundles, ResolveLookupAndNames) {
  tovira::testing::TempHome temp;
  Path db = temp / "tovira.db";
  ASSERT_EQ(ch::BUNDLES().size(), 5u);
  std::vector<std::string> channels;
  for (const ch::Bundle* b : ch::BUNDLES()) channels.push_back(b->channel());
  EXPECT_EQ(channels, (std::vector<std::string>{"dingtalk", "feishu", "telegram", "wechat", "wecom"}));
  const ch::Bundle& telegram = bundle("telegram");
  // A null connection stands for a missing database: the bundle is still found by its uuid, but
  // reported as not installed.
  auto none = ch::lookup(nullptr, telegram.uuid());
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE((*none)->installed);

  ch::Store store(db);
  ASSERT_TRUE(store.write([&](ch::Connection& conn) -> tovira::platform::Result<bool> {
    // One row names Telegram's plugin id under a foreign uuid; the other carries the bundle's uuid
    // but is a local plugin with another id.
    EXPECT_TRUE(
        conn.execute("INSERT INTO plugins(uuid,plugin_id,source,name,install_dir,enabled) VALUES "
                     "('other','tovira.telegram','builtin','T','/x',1),(?1,'x','local','T','/x',1)",
                     telegram.uuid()));
    return true;
  }));
  auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWrite);
  // Found by its plugin id; the local row with the bundle uuid is ignored.
  auto resolved = ch::resolve(&*conn, telegram);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->uuid, "other");
  EXPECT_TRUE(resolved->installed && resolved->enabled);
  // The bundle now resolves to the row "other", so its own uuid no longer names an installed
  // plugin: the lookup succeeds but holds nothing.
  auto by_bundle_uuid = ch::lookup(&*conn, telegram.uuid());
  ASSERT_TRUE(by_bundle_uuid);
  EXPECT_FALSE(*by_bundle_uuid);
  // The installed row's own uuid leads back to its bundle through the plugin id it names.
  auto by_row_uuid = ch::lookup(&*conn, "other");
  ASSERT_TRUE(by_row_uuid && *by_row_uuid);
  EXPECT_EQ((*by_row_uuid)->bundle, &telegram);
  EXPECT_EQ((*by_row_uuid)->uuid, "other");
  auto unknown = ch::lookup(&*conn, "nobody");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // A builtin row that carries the bundle uuid itself wins over one found by its plugin id.
  ASSERT_TRUE(conn->execute("DELETE FROM plugins WHERE source='local'"));
  // This row is disabled while "other" is enabled, so the enabled flag checked below also tells
  // which of the two was chosen.
  ASSERT_TRUE(
      conn->execute("INSERT INTO plugins(uuid,plugin_id,source,name,install_dir,enabled) VALUES "
                    "(?1,'y','builtin','T','/x',0)",
                    std::string(telegram.uuid())));
  auto own = ch::resolve(&*conn, telegram);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->uuid, telegram.uuid());
  EXPECT_FALSE(own->enabled);
}

TEST(ChannelBundles, ConnectionNamesAndTimes) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Each of these characters takes three bytes in UTF-8. The 200 make 600 bytes and are accepted
  // while 201 are refused, so the limit counts characters, not bytes.
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "字";
  // Control characters are refused, including U+0085, which lies outside ASCII and takes two
  // bytes. A name of spaces alone is accepted, an empty one is not.
  const Case cases[] = {
      {two_hundred, true}, {two_hundred + "字", false}, {"a\tb", false}, {"a\nb", false}, {"   ", true},
      {"", false},         {"a\u0085b", false}};
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(ch::validate_name(c.name)), c.ok) << c.name;
  std::string at = ch::now();
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  EXPECT_EQ(at.find('Z'), std::string::npos);
  // The number passed in is raised by one for the name, so 0 gives "微信 1".
  EXPECT_EQ(ch::default_name(bundle("wechat"), 0), "微信 1");
}

}  // namespace
