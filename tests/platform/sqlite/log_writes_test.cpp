// The log's writes are gathered into few system calls, and nothing that could observe the log
// (another connection, another process, SQLite's own reads, a crash) ever meets a commit whose
// bytes are not in the file.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "platform/sqlite/sqlite.hpp"
#include "tests/platform/sqlite/outside_readers.hpp"
#include "tests/support/temp_home.hpp"

namespace sqlite = tovira::platform::sqlite;
using tovira::testing::cli;
using tovira::testing::Raw;
using tovira::testing::TempHome;

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, b BLOB NOT NULL);";

// Write system calls of this process so far (write, pwrite, writev, ...), or -1 when the kernel
// does not say.
int64_t write_calls() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value)
    if (key == "syscw:") return value;
  return -1;
}

sqlite::Connection fresh(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
  EXPECT_TRUE(conn.ensure_schema(kSchema));
  return conn;
}

// Inserts `rows` rows of `bytes` random bytes each in one transaction.
sqlite::Expected<void> insert(sqlite::Connection& conn, int64_t first, int rows, int bytes, bool commit = true) {
  auto tx = TRY(sqlite::Transaction::begin(conn, sqlite::Begin::Immediate));
  for (int i = 0; i < rows; ++i) TRY(conn.execute("INSERT INTO t VALUES (?, randomblob(?))", first + i, bytes));
  if (commit) return tx.commit();
  tx.rollback();
  return {};
}

}  // namespace

TEST(SqliteLogWrites, ACommitWritesItsFramesInFewCalls) {
  if (write_calls() < 0) GTEST_SKIP() << "no write counts from the kernel";
  TempHome home;
  auto path = home / "w.db";
  auto conn = fresh(path);
  ASSERT_TRUE(insert(conn, 0, 1, 10));  // the log exists and has its header
  struct Case {
    const char* what;
    int rows, bytes;
  };
  // Pages reach the log at commit; the largest case passes the page cache's default and the
  // gathering buffer several times over.
  const Case cases[] = {{"one page", 1, 100}, {"about fifteen pages", 12, 5000}, {"about 1,000 pages", 40, 100000}};
  int64_t id = 10;
  for (const auto& c : cases) {
    auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate).value();
    for (int i = 0; i < c.rows; ++i)
      ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?, randomblob(?))", id++, c.bytes));
    int64_t before = write_calls();
    auto committed = tx.commit();
    ASSERT_TRUE(committed) << committed.error().message;
    int64_t calls = write_calls() - before;
    // Each frame is 24 bytes of header and a 4,096-byte page; SQLite alone writes each in two calls,
    // gathered they go out in writes of up to 128 KiB.
    int64_t pages = static_cast<int64_t>(c.rows) * (c.bytes / 4000 + 1);
    int64_t bound = pages * 4120 / 131071 + 3;
    EXPECT_LE(calls, bound) << c.what;
    EXPECT_GE(calls, 1) << c.what;
  }
  Raw raw(path);
  EXPECT_EQ(raw.number("SELECT count(*) FROM t"), 1 + 1 + 12 + 40);
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
}

TEST(SqliteLogWrites, EveryCommitIsVisibleAtOnceToOtherReaders) {
  for (const char* sync : {"FULL", "OFF"}) {
    SCOPED_TRACE(sync);
    TempHome home;
    auto path = home / "v.db";
    auto conn = fresh(path);
    ASSERT_TRUE(conn.exec(std::string("PRAGMA synchronous=") + sync));
    Raw raw(path);  // open throughout: it learns of new frames through the shared index only
    for (int i = 0; i < 30; ++i) {
      // Small and large commits, and one past the gathering buffer.
      int bytes = i % 10 == 9 ? 1500000 : 200 + i * 3000;
      ASSERT_TRUE(insert(conn, i, 1, bytes));
      ASSERT_EQ(raw.number("SELECT count(*) FROM t"), i + 1);
      ASSERT_EQ(raw.number("SELECT length(b) FROM t WHERE id = " + std::to_string(i)), bytes);
      auto other = sqlite::Connection::open(path, sqlite::Open::ReadOnly).value();
      auto st = other.prepare("SELECT count(*) FROM t").value();
      ASSERT_TRUE(st.step().value());
      ASSERT_EQ(st.i64(0), i + 1);
    }
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(cli(path, "SELECT count(*), sum(length(b)) FROM t"), "30|" + std::to_string([] {
                                                                     int64_t s = 0;
                                                                     for (int i = 0; i < 30; ++i)
                                                                       s += i % 10 == 9 ? 1500000 : 200 + i * 3000;
                                                                     return s;
                                                                   }()) +
                                                                       "\n");
    ASSERT_TRUE(conn.exec("PRAGMA synchronous=FULL"));
  }
}

TEST(SqliteLogWrites, ATransactionPastTheBufferAndThePageCacheRollsBackOrCommitsWhole) {
  TempHome home;
  auto path = home / "s.db";
  auto conn = fresh(path);
  ASSERT_TRUE(insert(conn, 0, 20, 3000));
  // A small page cache spills dirty pages into the log in the middle of the transaction; reading
  // them back afterwards goes through the log too.
  ASSERT_TRUE(conn.exec("PRAGMA cache_size=16"));
  Raw raw(path);
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate).value();
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?, randomblob(?))", 100 + i, 70000));
    ASSERT_TRUE(conn.execute("UPDATE t SET b = randomblob(5000) WHERE id < 10"));
    auto st = conn.prepare("SELECT count(*), sum(length(b)) FROM t").value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.i64(0), 80);
    EXPECT_EQ(st.i64(1), 60 * 70000 + 10 * 5000 + 10 * 3000);
    st.reset();
    // Nothing of the open transaction is visible outside it.
    EXPECT_EQ(raw.number("SELECT count(*) FROM t"), 20);
    if (commit)
      ASSERT_TRUE(tx.commit());
    else
      tx.rollback();
    EXPECT_EQ(raw.number("SELECT count(*) FROM t"), commit ? 80 : 20);
    EXPECT_EQ(raw.number("SELECT sum(length(b)) FROM t"), commit ? 60 * 70000 + 10 * 5000 + 10 * 3000 : 20 * 3000);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  }
  ASSERT_TRUE(conn.exec("PRAGMA cache_size=-8192"));
  EXPECT_EQ(raw.text("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  EXPECT_EQ(cli(path, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(cli(path, "SELECT count(*) FROM t"), "80\n");
}

// A writer killed in a burst of commits: every commit it saw succeed is in the file.
TEST(SqliteLogWrites, AKilledWriterLosesNoCommittedRow) {
  TempHome home;
  auto path = home / "k.db";
  { auto conn = fresh(path); }
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(acks[0]);
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite);
    if (!conn) ::_exit(2);
    for (int32_t i = 0;; ++i) {
      // Sizes from one page to past the gathering buffer (and in all below the checkpoint's
      // threshold: the child starts no thread).
      if (!insert(*conn, int64_t{i} * 4, 1 + i % 3, (i * 7919) % 250000 + 100)) ::_exit(3);
      if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(4);
    }
  }
  ::close(acks[1]);
  int32_t acknowledged = -1;
  for (int32_t got; acknowledged < 60 && ::read(acks[0], &got, sizeof got) == sizeof got;) acknowledged = got;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(acks[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << WEXITSTATUS(status);
  ASSERT_GE(acknowledged, 60);
  Raw raw(path);
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  for (int32_t i = 0; i <= acknowledged; ++i)
    ASSERT_EQ(raw.number("SELECT count(*) FROM t WHERE id BETWEEN " + std::to_string(i * 4) + " AND " +
                         std::to_string(i * 4 + 3)),
              1 + i % 3)
        << i;
}

// A log that cannot grow (here: the process's file size limit) fails the commit with SQLite's
// own error; the database keeps every earlier commit and takes the next one once there is room.
TEST(SqliteLogWrites, AFailedWriteFailsTheCommitAndLosesNothing) {
  TempHome home;
  auto path = home / "f.db";
  std::string log = path.string() + "-wal";
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto conn = fresh(path);
    if (!insert(conn, 0, 5, 1000)) ::_exit(2);
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0) ::_exit(3);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = static_cast<rlim_t>(st.st_size) + 20000;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(4);
    auto failed = insert(conn, 100, 20, 30000);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    if (failed) ::_exit(5);
    if (failed.error().code != SQLITE_IOERR && failed.error().code != SQLITE_FULL) {
      std::fprintf(stderr, "unexpected error %d %s\n", failed.error().code, failed.error().message.c_str());
      ::_exit(6);
    }
    // Room again: the same connection commits, and nothing of the failed commit is there.
    if (!insert(conn, 200, 3, 1000)) ::_exit(7);
    auto st2 = conn.prepare("SELECT count(*) FROM t").value();
    if (!st2.step().value() || st2.i64(0) != 8) ::_exit(8);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  Raw raw(path);
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.number("SELECT count(*) FROM t"), 8);
  EXPECT_EQ(raw.number("SELECT count(*) FROM t WHERE id >= 100 AND id < 200"), 0);
}
