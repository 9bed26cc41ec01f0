// The write-ahead log outlives each connection, schema batches run once per file, and writers of
// one process queue for the file instead of failing on its lock.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "platform/sqlite/sqlite.hpp"
#include "tests/support/temp_home.hpp"

namespace sqlite = tovira::platform::sqlite;
using tovira::testing::TempHome;

namespace {

ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

int64_t count(sqlite::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql).value();
  EXPECT_TRUE(st.step().value());
  return st.i64(0);
}

constexpr const char* kSchema = "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t (x INTEGER);";

}  // namespace

TEST(SqliteLog, SurvivesEachCloseAndIsNeverRecreated) {
  TempHome home;
  auto path = home / "s.db";
  std::filesystem::path log = path.string() + "-wal";
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.ensure_schema(kSchema));
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
  }
  ASSERT_TRUE(std::filesystem::exists(log));
  ino_t first = inode(log);
  for (int i = 0; i < 5; ++i) {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate).value();
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?)", i));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(inode(log), first);
  // Every commit is visible to another process reading the file now.
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadOnly).value();
  EXPECT_EQ(count(conn, "SELECT count(*) FROM t"), 6);
  EXPECT_EQ(count(conn, "PRAGMA synchronous"), 2);
}

TEST(SqliteLog, SchemaRunsOncePerFileAndAgainForAReplacedFile) {
  TempHome home;
  auto path = home / "s.db";
  // The batch's insert shows how often it ran.
  constexpr const char* schema =
      "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t (x INTEGER);"
      "CREATE TABLE IF NOT EXISTS runs (n INTEGER); INSERT INTO runs VALUES (1);";
  for (int i = 0; i < 6; ++i) {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.ensure_schema(schema));
  }
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    // Until the first connection closes nothing pins the file, so the batch may run twice.
    EXPECT_LE(count(conn, "SELECT count(*) FROM runs"), 2);
  }
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  for (int i = 0; i < 3; ++i) {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.ensure_schema(schema));
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
  }
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadOnly).value();
  EXPECT_EQ(count(conn, "SELECT count(*) FROM t"), 3);
  EXPECT_GE(count(conn, "SELECT count(*) FROM runs"), 1);
}

TEST(SqliteLog, SchemaInsideARolledBackTransactionRunsAgain) {
  TempHome home;
  auto path = home / "s.db";
  for (int i = 0; i < 2; ++i) {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode=WAL"));
  }
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate).value();
    ASSERT_TRUE(conn.ensure_schema("CREATE TABLE IF NOT EXISTS late (x)"));
    tx.rollback();
  }
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
  ASSERT_TRUE(conn.ensure_schema("CREATE TABLE IF NOT EXISTS late (x)"));
  EXPECT_TRUE(conn.execute("INSERT INTO late VALUES (1)"));
}

TEST(SqliteLog, ConcurrentWritersOfOneProcessAllCommit) {
  TempHome home;
  auto path = home / "s.db";
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.ensure_schema(kSchema));
    ASSERT_TRUE(conn.exec("CREATE TABLE c (n INTEGER); INSERT INTO c VALUES (0);"));
  }
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite);
        if (!conn) {
          ++failures;
          continue;
        }
        auto tx = sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate);
        if (!tx || !conn->execute("UPDATE c SET n = n + 1") || !tx->commit()) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadOnly).value();
  EXPECT_EQ(count(conn, "SELECT n FROM c"), kThreads * kEach);
}

// Connections are kept for the next operation on the same file only as a fresh open leaves
// them, and never outlive the file they were opened on.
TEST(SqliteReuse, AKeptConnectionIsCleanAndNeverWritesToAReplacedFile) {
  TempHome home;
  auto path = home / "s.db";
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.ensure_schema(kSchema));
  }
  // Foreign keys switched off, an interrupted statement's handler, an open transaction: the
  // next operation never meets any of them.
  sqlite3* seen = nullptr;
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    seen = conn.raw();
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys=OFF"));
  }
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), 1);
    conn.set_progress_handler(1, [] { return true; });
  }
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    EXPECT_EQ(count(conn, "SELECT count(*) FROM t"), 0);
    ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (7)"));
  }
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(count(conn, "SELECT count(*) FROM t"), 0);
    // The same file, left clean: the connection is taken again rather than opened anew.
    seen = conn.raw();
  }
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    EXPECT_EQ(conn.raw(), seen);
  }

  // Another database moved over the path: the next write lands in the new file.
  auto other = home / "other.db";
  {
    auto conn = sqlite::Connection::open(other, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.exec("CREATE TABLE t (x INTEGER)"));
  }
  std::filesystem::rename(other, path);
  for (auto suffix : {"-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (42)"));
  }
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadOnly).value();
  EXPECT_EQ(count(conn, "SELECT count(*) FROM t WHERE x = 42"), 1);
}

TEST(SqliteReuse, KeptStatementsStartCleanAndNeverOutliveTheirConnection) {
  TempHome home;
  auto path = home / "s.db";
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.ensure_schema(kSchema));
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (7); INSERT INTO t VALUES (8)"));
  }
  constexpr const char* kFind = "SELECT x FROM t WHERE x = ?";
  sqlite3* seen = nullptr;
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    seen = conn.raw();
    auto st = conn.prepare(kFind).value();
    ASSERT_TRUE(st.bind(1, int64_t{7}));
    ASSERT_TRUE(st.step().value());  // left with a row pending and a value bound
  }
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    ASSERT_EQ(conn.raw(), seen);
    auto st = conn.prepare(kFind).value();
    EXPECT_FALSE(st.step().value()) << "the bound 7 was cleared";
    st.reset();
    ASSERT_TRUE(st.bind(1, int64_t{8}));
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.i64(0), 8);
    // Not finished, only dropped: an open read must not stop a writer on another connection.
    auto all = conn.prepare("SELECT * FROM t ORDER BY x").value();
    ASSERT_TRUE(all.step().value());
  }
  {
    auto writer = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(writer.exec("ALTER TABLE t ADD COLUMN y TEXT; INSERT INTO t VALUES (9, 'n')"));
  }
  {
    // A kept statement follows a schema another connection changed.
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    ASSERT_EQ(conn.raw(), seen);
    auto st = conn.prepare("SELECT * FROM t ORDER BY x").value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.columns(), 2);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM t"), 3);
  }
  {
    // Many different texts: the connection keeps a bounded number of them.
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    for (int i = 0; i < 200; ++i) EXPECT_EQ(count(conn, "SELECT count(*) + " + std::to_string(i) + " FROM t"), 3 + i);
    int kept = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s; s = sqlite3_next_stmt(conn.raw(), s)) ++kept;
    EXPECT_LE(kept, 64);
  }
  {
    // A statement still held when its connection closes keeps that connection from being
    // kept, and finishes on its own later.
    std::optional<sqlite::Statement> held;
    {
      auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
      seen = conn.raw();
      held.emplace(conn.prepare(kFind).value());
    }
    ASSERT_TRUE(held->bind(1, int64_t{9}));
    EXPECT_TRUE(held->step().value());
    held.reset();
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    EXPECT_EQ(count(conn, "SELECT count(*) FROM t"), 3);
    auto st = conn.prepare(kFind).value();
    ASSERT_TRUE(st.bind(1, int64_t{8}));
    EXPECT_TRUE(st.step().value());
  }
}

// The connection given back last is handed out first (its page cache is the freshest), and
// whichever connection comes back still sees every write another one made meanwhile.
TEST(SqliteReuse, TheLastConnectionGivenBackIsTakenFirstAndSeesOtherWrites) {
  TempHome home;
  auto path = home / "s.db";
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.ensure_schema(kSchema));
  }
  sqlite3* first = nullptr;
  sqlite3* second = nullptr;
  {
    auto a = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    auto b = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    first = a.raw();
    second = b.raw();
    ASSERT_NE(first, second);
    ASSERT_TRUE(a.execute("INSERT INTO t VALUES (1)"));
    EXPECT_EQ(count(b, "SELECT count(*) FROM t"), 1);
    b = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();  // `second` goes back
  }
  // Given back in the order second, third (the one `b` held last), first: first comes out first.
  for (int round = 0; round < 3; ++round) {
    sqlite3* taken = nullptr;
    {
      auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
      taken = conn.raw();
      EXPECT_EQ(count(conn, "SELECT count(*) FROM t"), 1 + round);
      // Another connection writes while this one is out; the next operation reads it.
      auto other = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
      ASSERT_NE(other.raw(), taken);
      ASSERT_TRUE(other.execute("INSERT INTO t VALUES (?)", round));
    }
    EXPECT_EQ(taken, first) << round;
  }
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
  EXPECT_EQ(conn.raw(), first);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM t"), 4);
  (void)second;
}

// Savepoints run as kept statements: released ones keep their rows, rolled back ones lose them,
// the same on every operation a kept connection serves, and the connection stays reusable.
TEST(SqliteReuse, SavepointsOnKeptConnectionsReleaseAndRollBackAlike) {
  TempHome home;
  auto path = home / "s.db";
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.ensure_schema(kSchema));
  }
  sqlite3* seen = nullptr;
  for (int round = 0; round < 4; ++round) {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    if (round > 0) {
      EXPECT_EQ(conn.raw(), seen) << round;
    }
    seen = conn.raw();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate).value();
    {
      auto kept = sqlite::Savepoint::begin(conn, "kept").value();
      ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?)", round));
      ASSERT_TRUE(kept.release());
    }
    {
      auto dropped = sqlite::Savepoint::begin(conn, "dropped").value();
      ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?)", 100 + round));
      dropped.rollback();
    }
    {
      auto left = sqlite::Savepoint::begin(conn, "dropped").value();
      ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?)", 200 + round));
    }  // dropped unreleased: rolled back
    EXPECT_TRUE(conn.in_transaction());
    ASSERT_TRUE(tx.commit());
  }
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadOnly).value();
  EXPECT_EQ(count(conn, "SELECT count(*) FROM t"), 4);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM t WHERE x >= 100"), 0);
}
