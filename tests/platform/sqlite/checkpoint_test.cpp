// A log past the checkpoint threshold is copied into the database file in the background: the
// rows reach the file itself with no further commit, the log stays in place, and a process
// that exits with checkpoints in flight leaves an intact database.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlite/sqlite.hpp"
#include "tests/support/rerun.hpp"
#include "tests/support/temp_home.hpp"

namespace sqlite = tovira::platform::sqlite;
using tovira::testing::TempHome;

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, b BLOB);";
// Each commit adds about 1,000 frames; nine pass the 8,192 frames at which the log is copied.
constexpr int kRowBytes = 4 << 20;
constexpr int kCommits = 9;

ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The database file alone, as if the log were lost: rows in it were checkpointed.
std::string rows_in_file_alone(const std::filesystem::path& db, const std::filesystem::path& copy) {
  std::error_code ec;
  for (const char* tail : {"", "-wal", "-shm"}) std::filesystem::remove(copy.string() + tail, ec);
  std::filesystem::copy_file(db, copy, ec);
  if (ec) return "copy failed";
  sqlite3* raw = nullptr;
  std::string out;
  if (sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT count(*) || ' ' || sum(length(b)) FROM t", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    else
      out = sqlite3_errmsg(raw);
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(raw);
  return out;
}

void commit_rows(const std::filesystem::path& path, int from, int count) {
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
  for (int i = from; i < from + count; ++i) {
    auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate).value();
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?, randomblob(?))", i, kRowBytes));
    ASSERT_TRUE(tx.commit());
  }
}

}  // namespace

TEST(SqliteCheckpoint, ALongLogReachesTheDatabaseFileWithoutAnotherCommit) {
  TempHome home;
  auto path = home / "c.db";
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.ensure_schema(kSchema));
  }
  std::filesystem::path log = path.string() + "-wal";
  ino_t log_inode = inode(log);
  ASSERT_NE(log_inode, 0u);
  commit_rows(path, 0, kCommits);
  std::string expected = std::to_string(kCommits) + " " + std::to_string(int64_t{kCommits} * kRowBytes);
  std::string seen;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    if ((seen = rows_in_file_alone(path, home / "copy.db")) == expected) break;
  EXPECT_EQ(seen, expected);
  // The log is still the same file, and takes the next commit.
  EXPECT_EQ(inode(log), log_inode);
  commit_rows(path, 100, 1);
  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadOnly).value();
  auto st = conn.prepare("SELECT count(*) FROM t").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.i64(0), kCommits + 1);
}

// Run as a fresh process (this test binary again, picking the test by name), so that the child's
// threads start in a process that never forked.
constexpr const char* kChildPath = "TOVIRA_CHECKPOINT_CHILD_DB";

TEST(SqliteCheckpoint, AProcessExitingWithCheckpointsInFlightLeavesAnIntactDatabase) {
  if (const char* child_path = std::getenv(kChildPath)) {
    // Commits from two threads while the log passes the threshold, then an ordinary exit (static
    // destructors and all) without waiting for the background.
    std::filesystem::path path = child_path;
    auto writer = [&](int from) {
      auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite);
      if (!conn) std::_Exit(2);
      for (int i = from; i < from + 6; ++i) {
        auto tx = sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate);
        if (!tx || !conn->execute("INSERT INTO t VALUES (?, randomblob(?))", i, kRowBytes) || !tx->commit())
          std::_Exit(3);
      }
    };
    std::thread other(writer, 1000);
    writer(0);
    other.join();
    std::exit(0);
  }
  TempHome home;
  auto path = home / "e.db";
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.ensure_schema(kSchema));
  }
  tovira::testing::Rerun run("SqliteCheckpoint.AProcessExitingWithCheckpointsInFlightLeavesAnIntactDatabase",
                             {{kChildPath, path.native()}});
  pid_t child = run.spawn("/dev/null");
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (auto [sql, want] : {std::pair{"PRAGMA integrity_check", "ok"}, std::pair{"SELECT count(*) FROM t", "12"}}) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, sql, -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), want) << sql;
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(raw);
}
