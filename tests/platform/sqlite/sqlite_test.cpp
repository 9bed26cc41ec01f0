#include "platform/sqlite/sqlite.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/support/temp_home.hpp"

namespace sqlite = tovira::platform::sqlite;
using tovira::testing::TempHome;

TEST(Sqlite, CreatesPrivateFileAndEnforcesForeignKeys) {
  TempHome home;
  auto path = home / "a.db";
  EXPECT_FALSE(sqlite::Connection::open_existing(path, true).value().has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(
        conn.exec("CREATE TABLE p (id TEXT PRIMARY KEY);"
                  "CREATE TABLE c (pid TEXT NOT NULL REFERENCES p(id) ON DELETE CASCADE);"));
    ASSERT_TRUE(conn.execute("INSERT INTO p VALUES (?)", "x"));
    ASSERT_TRUE(conn.execute("INSERT INTO c VALUES (?)", "x"));
    auto orphan = conn.execute("INSERT INTO c VALUES (?)", "nope");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
    ASSERT_TRUE(conn.execute("DELETE FROM p WHERE id=?", "x"));
    auto st = conn.prepare("SELECT count(*) FROM c").value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.get_i64(0).value(), 0);
  }
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(sqlite::Connection::open_existing(path, false).value().has_value());
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempHome home;
  auto conn = sqlite::Connection::open(home / "t.db", sqlite::Open::ReadWriteCreate).value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate).value();
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?)", 1));
    EXPECT_TRUE(conn.in_transaction());
  }
  EXPECT_FALSE(conn.in_transaction());
  {
    auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Deferred).value();
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?)", 2));
    {
      auto sp = sqlite::Savepoint::begin(conn, "inner").value();
      ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?)", 3));
    }
    ASSERT_TRUE(tx.commit());
  }
  auto st = conn.prepare("SELECT group_concat(v) FROM t").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.text(0), "2");
}

TEST(Sqlite, StrictReadersRefuseOtherStorageTypes) {
  TempHome home;
  auto conn = sqlite::Connection::open(home / "r.db", sqlite::Open::ReadWriteCreate).value();
  auto st = conn.prepare("SELECT 1 AS a, 'x' AS b, NULL AS c, 2.5 AS d").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.get_i64(0).value(), 1);
  EXPECT_EQ(st.get_i64(1).error().message, "Invalid column type Text at index: 1, name: b");
  EXPECT_EQ(st.get_text(0).error().message, "Invalid column type Integer at index: 0, name: a");
  EXPECT_EQ(st.get_opt_text(2).value(), std::nullopt);
  EXPECT_FALSE(st.get_i64(3).has_value());
  EXPECT_DOUBLE_EQ(st.get_f64(3).value(), 2.5);
}

TEST(Sqlite, BoundValuesNeverBecomeSql) {
  TempHome home;
  auto conn = sqlite::Connection::open(home / "b.db", sqlite::Open::ReadWriteCreate).value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (v TEXT)"));
  std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?)", hostile));
  auto st = conn.prepare("SELECT v FROM t").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.text(0), hostile);
  EXPECT_TRUE(conn.has_table("t"));
  EXPECT_FALSE(conn.has_table("nope"));
}

// A table or column is found whether this connection's schema names it already or another
// connection added it since that schema was read; a view is not a table.
TEST(Sqlite, TableAndColumnChecksSeeWhatAnotherConnectionAdded) {
  TempHome home;
  auto path = home / "c.db";
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a INTEGER)"));
  EXPECT_EQ(conn.has_column("t", "a"), true);
  EXPECT_EQ(conn.has_column("t", "b"), false);
  EXPECT_EQ(conn.has_column("nope", "a"), false);
  EXPECT_TRUE(conn.has_table("t"));
  EXPECT_FALSE(conn.has_table("later"));
  {
    auto other = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    ASSERT_TRUE(other.exec("ALTER TABLE t ADD COLUMN b TEXT; CREATE TABLE later (x); CREATE VIEW v AS SELECT 1"));
  }
  EXPECT_EQ(conn.has_column("t", "b"), true);
  EXPECT_EQ(conn.has_column("t", "a"), true);
  EXPECT_TRUE(conn.has_table("later"));
  EXPECT_FALSE(conn.has_table("v"));
  EXPECT_TRUE(conn.has_table("t"));
}

TEST(Sqlite, ProgressHandlerInterrupts) {
  TempHome home;
  auto conn = sqlite::Connection::open(home / "p.db", sqlite::Open::ReadWriteCreate).value();
  int calls = 0;
  conn.set_progress_handler(100, [&] { return ++calls > 3; });
  auto st =
      conn.prepare("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n) SELECT count(*) FROM n").value();
  auto r = st.step();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "interrupted");
}

TEST(Sqlite, NeverFollowsALinkToADatabase) {
  TempHome home;
  std::filesystem::create_directories(home / "elsewhere");
  std::filesystem::create_directories(home / "real");
  std::filesystem::create_directory_symlink(home / "elsewhere", home / "linked");
  std::filesystem::create_symlink(home / "elsewhere" / "target.db", home / "real" / "planted.db");
  EXPECT_FALSE(sqlite::Connection::open(home / "real" / "planted.db", sqlite::Open::ReadWriteCreate));
  EXPECT_FALSE(sqlite::Connection::open(home / "linked" / "a.db", sqlite::Open::ReadWriteCreate));
  EXPECT_FALSE(std::filesystem::exists(home / "elsewhere" / "target.db"));
  EXPECT_FALSE(std::filesystem::exists(home / "elsewhere" / "a.db"));
  EXPECT_TRUE(sqlite::Connection::open(home / "real" / "a.db", sqlite::Open::ReadWriteCreate));
  struct stat st {};
  ASSERT_EQ(::stat((home / "real" / "a.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Sqlite, AWalDatabaseStillReadsWhenItsSharedMemoryFileCannotBeMade) {
  TempHome home;
  auto path = home / "w.db";
  {
    // Made by another program (our own connections keep the log open for the process), so
    // the last close checkpoints and removes the log and its shared-memory file.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (42);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  ASSERT_FALSE(std::filesystem::exists(home / "w.db-shm"));
  // Stands in for a read-only directory or a full disk: the -shm file cannot be created.
  std::filesystem::create_directory(home / "w.db-shm");
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadOnly);
  ASSERT_TRUE(conn) << conn.error().message;
  auto st = conn->prepare("SELECT x FROM t").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.i64(0), 42);
  // Writing is still refused, and nothing is lost.
  auto writer = sqlite::Connection::open(path, sqlite::Open::ReadWrite);
  EXPECT_TRUE(!writer || !writer->exec("INSERT INTO t VALUES (1)"));
}

// A text test run inside SQLite passes over the rows it refuses; values that are not text,
// a statement without its test, and a database whose text is not UTF-8 keep every row.
TEST(Sqlite, TextTestsFilterRowsInsideTheStatement) {
  TempHome home;
  auto rows = [](sqlite::Connection& conn, const sqlite::TextTest* test) {
    auto st = conn.prepare("SELECT id FROM t WHERE tovira_keep(v, ?) ORDER BY id").value();
    if (test) {
      EXPECT_TRUE(st.bind_test(1, *test));
    }
    std::vector<int64_t> out;
    while (st.step().value()) out.push_back(st.get_i64(0).value());
    return out;
  };
  const sqlite::TextTest has_x = [](std::string_view v) { return v.find('x') != std::string_view::npos; };
  for (const char* encoding : {"UTF-8", "UTF-16le"}) {
    auto conn = sqlite::Connection::open(home / (std::string(encoding) + ".db"), sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.exec(std::string("PRAGMA encoding='") + encoding +
                          "';CREATE TABLE t (id INTEGER PRIMARY KEY, v);" +
                          "INSERT INTO t VALUES (1,'axb'),(2,'abc'),(3,x'78'),(4,7),(5,NULL),(6,'é x');"));
    const std::vector<int64_t> all = {1, 2, 3, 4, 5, 6}, kept = {1, 3, 4, 5, 6};
    EXPECT_EQ(rows(conn, nullptr), all) << encoding;
    EXPECT_EQ(rows(conn, &has_x), std::string(encoding) == "UTF-8" ? kept : all) << encoding;
  }
}

// A scan's small page cache lasts as long as its scope: the connection, and the next
// operation that takes it from the pool, have the usual cache again.
TEST(Sqlite, ASmallPageCacheLastsForItsScope) {
  TempHome home;
  auto cache_size = [](sqlite::Connection& conn) {
    auto st = conn.prepare("PRAGMA cache_size").value();
    EXPECT_TRUE(st.step().value());
    return st.get_i64(0).value();
  };
  auto conn = sqlite::Connection::open(home / "a.db", sqlite::Open::ReadWriteCreate).value();
  int64_t usual = cache_size(conn);
  {
    sqlite::SmallPageCache small(conn);
    EXPECT_GT(cache_size(conn), usual);  // negative sizes are KiB: a larger number is fewer
  }
  EXPECT_EQ(cache_size(conn), usual);
}
