// A log that grows is extended with zeros past its last frame, so most commits land on blocks
// already written: every reader (a plain SQLite handle, the sqlite3 shell, recovery after a
// crash) takes the zeros as the log's end, nothing committed is lost, nothing uncommitted is
// published, and a file size limit never fails a commit whose frames fit.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/sqlite/sqlite.hpp"
#include "tests/platform/sqlite/log_shape.hpp"
#include "tests/platform/sqlite/outside_readers.hpp"
#include "tests/support/temp_home.hpp"

namespace sqlite = tovira::platform::sqlite;
using tovira::testing::cli;
using tovira::testing::LogShape;
using tovira::testing::Raw;
using tovira::testing::TempHome;

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, b BLOB NOT NULL);";
constexpr int64_t kFrame = 24 + 4096;
constexpr int64_t kChunk = 64 << 10;  // the smallest extension

int64_t size_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

LogShape shape(const std::filesystem::path& log) { return tovira::testing::log_shape(log); }

// The database and its log copied to `to`, without the shared-memory index: the copy's first
// opener has to rebuild the index from the log file, as after a crash of the machine.
std::filesystem::path copy_without_index(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to);
  std::filesystem::copy_file(from.string() + "-wal", to.string() + "-wal");
  return to;
}

sqlite::Connection fresh(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
  EXPECT_TRUE(conn.ensure_schema(kSchema));
  return conn;
}

sqlite::Expected<void> insert(sqlite::Connection& conn, int64_t first, int rows, int bytes) {
  auto tx = TRY(sqlite::Transaction::begin(conn, sqlite::Begin::Immediate));
  for (int i = 0; i < rows; ++i) TRY(conn.execute("INSERT INTO t VALUES (?, randomblob(?))", first + i, bytes));
  return tx.commit();
}

// Sums of the rows of ids 0..n-1 inserted one per commit with `bytes_of(i)` bytes.
template <class F>
std::string expected_rows(int n, F bytes_of) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += bytes_of(i);
  return std::to_string(n) + "|" + std::to_string(sum);
}

}  // namespace

TEST(SqliteLogGrowth, AGrowingLogIsExtendedWithZerosAndEveryReaderSeesEveryCommit) {
  TempHome home;
  auto path = home / "g.db";
  std::string log = path.string() + "-wal";
  auto conn = fresh(path);
  Raw raw(path);  // open throughout: it learns of new frames through the shared index only
  auto bytes_of = [](int i) { return 3000 + (i * 7919) % 40000; };
  int size_changes = 0;
  int64_t last_size = size_of(log);
  constexpr int kCommits = 150;  // about 2.5 MiB of log, past the largest chunk
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(insert(conn, i, 1, bytes_of(i)));
    ASSERT_EQ(raw.number("SELECT count(*) FROM t"), i + 1);
    ASSERT_EQ(raw.number("SELECT length(b) FROM t WHERE id = " + std::to_string(i)), bytes_of(i));
    int64_t now = size_of(log);
    if (now != last_size) ++size_changes;
    last_size = now;
    if (i % 50 == 49) {
      EXPECT_EQ(cli(path, "SELECT count(*) FROM t"), std::to_string(i + 1) + "\n");
    }
  }
  LogShape s = shape(log);
  EXPECT_GT(s.size, 2 << 20);
  EXPECT_EQ(s.size % kChunk, 0) << s.size;  // it ends on a chunk boundary, past the last frame
  EXPECT_GE(s.size, s.frames_end);
  EXPECT_TRUE(s.zeros_after);
  // Most commits found their blocks written (about one in four needs the next chunk once the
  // chunks are 64 KiB, fewer as they grow).
  EXPECT_LT(size_changes, kCommits / 2) << size_changes;
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  std::string want = expected_rows(kCommits, bytes_of);
  EXPECT_EQ(raw.text("SELECT count(*) || '|' || sum(length(b)) FROM t"), want);
  EXPECT_EQ(cli(path, "SELECT count(*) || \"|\" || sum(length(b)) FROM t"), want + "\n");
}

// A large commit grows the log by itself: no zeros are written ahead of it (they would cost it
// more than they save the next commit), whether it goes out in one write or several; a small
// commit after it extends the log again.
TEST(SqliteLogGrowth, ALargeCommitAddsNoZeros) {
  for (int bytes : {60000, 600000}) {
    SCOPED_TRACE(bytes);
    TempHome home;
    auto path = home / "l.db";
    std::string log = path.string() + "-wal";
    auto conn = fresh(path);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(insert(conn, i, 1, 9000));
    int64_t grown = 0;
    for (int i = 0; i < 12; ++i) {
      int64_t before = shape(log).size;
      ASSERT_TRUE(insert(conn, 100 + i, 1, bytes));
      LogShape s = shape(log);
      if (s.frames_end > before) {
        ++grown;
        EXPECT_EQ(s.size, s.frames_end) << i;
      }
    }
    EXPECT_GT(grown, 0);
    ASSERT_TRUE(insert(conn, 200, 1, 9000));
    LogShape s = shape(log);
    EXPECT_GT(s.size, s.frames_end);
    EXPECT_EQ(s.size % kChunk, 0) << s.size;
    EXPECT_TRUE(s.zeros_after);
    Raw raw(path);
    EXPECT_EQ(raw.number("SELECT count(*) FROM t"), 33);
  }
}

// After a TRUNCATE checkpoint (by another handle) the log starts from nothing and grows, and is
// extended, again; the rows are all there.
TEST(SqliteLogGrowth, TheLogGrowsAgainAfterATruncatingCheckpoint) {
  TempHome home;
  auto path = home / "t.db";
  std::string log = path.string() + "-wal";
  auto conn = fresh(path);
  Raw raw(path);
  int64_t id = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(insert(conn, id++, 1, 9000));
    LogShape s = shape(log);
    EXPECT_GT(s.size, s.frames_end);
    EXPECT_EQ(s.size % kChunk, 0) << s.size;
    EXPECT_TRUE(s.zeros_after);
    EXPECT_EQ(raw.text("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    EXPECT_EQ(size_of(log), 0);
    EXPECT_EQ(raw.number("SELECT count(*) FROM t"), id);
  }
  // The same kept connection writes on after the log was cut: a small commit, then growth.
  ASSERT_TRUE(insert(conn, id++, 1, 100));
  EXPECT_LT(size_of(log), kChunk);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(insert(conn, id++, 1, 9000));
  EXPECT_EQ(shape(log).size % kChunk, 0);
  EXPECT_EQ(raw.number("SELECT count(*) FROM t"), id);
  EXPECT_EQ(cli(path, "SELECT count(*) FROM t"), std::to_string(id) + "\n");
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
}

// With a size limit on the log (journal_size_limit), SQLite cuts the log at the first commit after
// it starts over, zeros included; it then grows, and is extended, again.
TEST(SqliteLogGrowth, ASizeLimitedLogIsCutAndGrowsAgain) {
  TempHome home;
  auto path = home / "j.db";
  std::string log = path.string() + "-wal";
  auto conn = fresh(path);
  ASSERT_TRUE(conn.exec("PRAGMA journal_size_limit=0"));
  Raw raw(path);
  int64_t id = 0;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(insert(conn, id++, 1, 9000));
  EXPECT_GT(shape(log).size, shape(log).frames_end);
  EXPECT_EQ(raw.text("PRAGMA wal_checkpoint(RESTART)"), "0");
  ASSERT_TRUE(insert(conn, id++, 1, 100));  // starts the log over and cuts it
  LogShape cut = shape(log);
  EXPECT_EQ(cut.size, cut.frames_end);
  EXPECT_LT(cut.size, kChunk);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(insert(conn, id++, 1, 9000));
  LogShape s = shape(log);
  EXPECT_GT(s.size, s.frames_end);
  EXPECT_EQ(s.size % kChunk, 0) << s.size;
  EXPECT_TRUE(s.zeros_after);
  EXPECT_EQ(raw.number("SELECT count(*) FROM t"), id);
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(cli(path, "SELECT count(*) FROM t"), std::to_string(id) + "\n");
}

// A writer killed in a burst of commits through the extended log, and one killed inside a
// transaction that has spilled frames into it: recovery reads the log up to the zeros, keeps
// every acknowledged commit and publishes nothing of the open transaction.
TEST(SqliteLogGrowth, RecoveryAfterAKillKeepsEveryCommitAndNoOpenTransaction) {
  for (bool open_transaction : {false, true}) {
    SCOPED_TRACE(open_transaction ? "killed in a transaction" : "killed in a burst of commits");
    TempHome home;
    auto path = home / "k.db";
    std::string log = path.string() + "-wal";
    { auto conn = fresh(path); }
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(acks[0]);
      auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite);
      if (!conn) ::_exit(2);
      // Small commits, as a turn makes them, past the first chunks of the log.
      for (int32_t i = 0;; ++i) {
        if (open_transaction && i == 80) break;
        if (!insert(*conn, i, 1, 2000 + (i * 7919) % 30000)) ::_exit(3);
        if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
      // A transaction larger than the page cache writes frames into the log before its commit.
      if (!conn->exec("PRAGMA cache_size=16")) ::_exit(5);
      if (!conn->exec("BEGIN IMMEDIATE")) ::_exit(6);
      for (int i = 0; i < 200; ++i)
        if (!conn->execute("INSERT INTO t VALUES (?, randomblob(20000))", 100000 + i)) ::_exit(7);
      int32_t done = -2;
      if (::write(acks[1], &done, sizeof done) != sizeof done) ::_exit(8);
      ::pause();
      ::_exit(9);
    }
    ::close(acks[1]);
    int32_t acknowledged = -1;
    for (int32_t got; ::read(acks[0], &got, sizeof got) == sizeof got;) {
      if (got == -2) break;
      acknowledged = got;
      if (!open_transaction && acknowledged >= 120) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(acks[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << WEXITSTATUS(status);
    ASSERT_GE(acknowledged, open_transaction ? 79 : 120);
    LogShape s = shape(log);
    EXPECT_GT(s.size, 4 * kChunk);
    Raw raw(copy_without_index(path, home / "copy.db"));
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    int64_t rows = raw.number("SELECT count(*) FROM t WHERE id < 100000");
    // Commits may have landed after the last acknowledgement read; none is lost, and what is
    // there is whole commits in order.
    EXPECT_GE(rows, acknowledged + 1);
    if (open_transaction) {
      EXPECT_EQ(rows, 80);
    }
    EXPECT_EQ(raw.number("SELECT coalesce(max(id), -1) FROM t WHERE id < 100000"), rows - 1);
    for (int64_t i = 0; i < rows; ++i)
      ASSERT_EQ(raw.number("SELECT length(b) FROM t WHERE id = " + std::to_string(i)), 2000 + (i * 7919) % 30000);
    EXPECT_EQ(raw.number("SELECT count(*) FROM t WHERE id >= 100000"), 0);
    EXPECT_EQ(cli(home / "copy.db", "SELECT count(*) FROM t"), std::to_string(rows) + "\n");
    // The original still has the writer's shared index, which may not yet count a commit whose
    // frames were all written (nor acknowledged) when it was killed: it shows every acknowledged
    // one.
    int64_t shown = std::stoll(cli(path, "SELECT count(*) FROM t"));
    EXPECT_GE(shown, acknowledged + 1);
    EXPECT_LE(shown, rows);
  }
}

// A process gone without closing anything right after a commit (as in a crash) leaves frames,
// then zeros to the chunk's end: the next opener's recovery stops at the zeros with every
// commit, and the log goes on growing from there.
TEST(SqliteLogGrowth, RecoveryReadsALogEndingInZeros) {
  TempHome home;
  auto path = home / "z.db";
  std::string log = path.string() + "-wal";
  { auto conn = fresh(path); }
  pid_t child = ::fork();
  if (child == 0) {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite);
    if (!conn) ::_exit(2);
    for (int i = 0; i < 50; ++i)
      if (!insert(*conn, i, 1, 5000)) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  LogShape s = shape(log);
  EXPECT_GT(s.size, s.frames_end);
  EXPECT_EQ(s.size % kChunk, 0) << s.size;
  EXPECT_TRUE(s.zeros_after);
  for (const auto& p : {path, copy_without_index(path, home / "copy.db")}) {
    Raw raw(p);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.number("SELECT count(*) FROM t"), 50);
  }
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
  for (int i = 50; i < 80; ++i) ASSERT_TRUE(insert(conn, i, 1, 5000));
  EXPECT_EQ(cli(path, "SELECT count(*) FROM t"), "80\n");
}

// A file size limit just past the log's extended end: the zeros stop at the limit, a commit whose
// frames fit succeeds (also one that goes past the zeros already written), one that does not
// fit fails with nothing published, and the next one succeeds once there is room. With the
// limit's signal left at its default a write past the limit would kill the process: commits
// that fit go through all the same.
TEST(SqliteLogGrowth, AFileSizeLimitNeverFailsACommitThatFits) {
  for (bool signal_ignored : {true, false}) {
    SCOPED_TRACE(signal_ignored ? "SIGXFSZ ignored" : "SIGXFSZ at its default");
    TempHome home;
    auto path = home / "c.db";
    std::string log = path.string() + "-wal";
    pid_t child = ::fork();
    if (child == 0) {
      if (signal_ignored) ::signal(SIGXFSZ, SIG_IGN);
      auto conn = fresh(path);
      int64_t id = 0;
      // About 400 KiB of log: chunks of 64 KiB.
      for (int i = 0; i < 45; ++i)
        if (!insert(conn, id++, 1, 9000)) ::_exit(2);
      LogShape before = shape(log);
      if (before.size % kChunk != 0 || before.size <= before.frames_end) ::_exit(3);
      rlimit saved{};
      ::getrlimit(RLIMIT_FSIZE, &saved);
      rlimit small = saved;
      int64_t limit = before.size + 8 * kFrame;
      small.rlim_cur = static_cast<rlim_t>(limit);
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(4);
      // Commits of one page each, until one does not fit.
      bool crossed = false;
      int64_t frames_end = before.frames_end;
      for (;;) {
        // A commit of one page, or a few where the table's b-tree splits, surely fits here.
        bool fits = limit - frames_end >= 4 * kFrame;
        if (!fits && !signal_ignored) break;
        auto r = insert(conn, id, 1, 100);
        LogShape now = shape(log);
        if (now.size > limit) ::_exit(5);
        if (!r) {
          if (r.error().code != SQLITE_FULL && r.error().code != SQLITE_IOERR) ::_exit(6);
          if (fits) ::_exit(7);
          break;
        }
        ++id;
        frames_end = now.frames_end;
        if (frames_end > before.size) crossed = true;
        if (id > 10000) ::_exit(8);
      }
      if (!crossed) ::_exit(9);
      auto count = [&] {
        auto st = conn.prepare("SELECT count(*) FROM t").value();
        return st.step().value() ? st.i64(0) : -1;
      };
      if (count() != id) ::_exit(10);
      ::setrlimit(RLIMIT_FSIZE, &saved);
      if (!insert(conn, id++, 1, 100)) ::_exit(11);
      if (count() != id) ::_exit(12);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    Raw raw(path);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    int64_t rows = raw.number("SELECT count(*) FROM t");
    EXPECT_GT(rows, 46);
    EXPECT_EQ(raw.number("SELECT max(id) FROM t"), rows - 1);  // ids without a gap: nothing lost
  }
}
