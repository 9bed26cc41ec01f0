// Write transactions of one process take turns on the file in the order they asked: a writer
// that waits is not overtaken, however busy the others keep the file, so its wait is bounded by
// the writers ahead of it rather than ended by the lock timeout. Connections that make a new
// file's schema at the same moment all get it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlite/sqlite.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace sqlite = tovira::platform::sqlite;
using Clock = std::chrono::steady_clock;

TEST(SqliteWriters, AWaitingWriterIsNotOvertakenByWritersThatKeepTheFileBusy) {
  constexpr int kWriters = 8;
  tovira::testing::TempHome home;
  auto path = home / "w.db";
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (who INTEGER, n INTEGER)"));
  }
  // Writers that begin their next transaction the moment their last one ends, each holding
  // the file for a millisecond: as many sessions' turns writing side by side.
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> busy;
  for (int who = 0; who < kWriters; ++who)
    busy.emplace_back([&, who] {
      auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
      for (int n = 0; !stop.load(); ++n) {
        auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate);
        if (!tx) continue;
        (void)conn.execute("INSERT INTO t VALUES (?,?)", who, n);
        started.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)tx->commit();
      }
    });
  while (started.load() < 4 * kWriters) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
  auto rows = [&conn] {
    auto st = conn.prepare("SELECT count(*) FROM t WHERE who >= 0").value();
    return st.step().value() ? st.i64(0) : -1;
  };
  for (int i = 0; i < 20; ++i) {
    int64_t before = rows();
    auto asked = Clock::now();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate);
    double waited = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    ASSERT_TRUE(tx) << tx.error().message << " after " << waited << " ms";
    // Only the writers already holding or waiting for the file went first (one more may have
    // asked while the count was read).
    int64_t overtaken = rows() - before;
    EXPECT_LE(overtaken, kWriters + 1) << "waited " << waited << " ms";
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?,?)", -1, i));
    ASSERT_TRUE(tx->commit());
  }
  stop.store(true);
  for (auto& t : busy) t.join();
}

// A file no one has made yet, opened by several connections at once that each run the schema
// (its switch to the write-ahead log first) and write a row: before the switch the file uses a
// rollback journal, where two connections can each hold the lock the other waits for and SQLite
// fails one of them at once instead of waiting. Every connection gets its schema and its row.
TEST(SqliteWriters, ConnectionsMakingANewFilesSchemaAtOnceAllSucceed) {
  constexpr int kConnections = 4;
  constexpr const char* kSchema =
      "PRAGMA journal_mode=WAL;CREATE TABLE IF NOT EXISTS t (who INTEGER);"
      "CREATE INDEX IF NOT EXISTS t_who ON t (who)";
  tovira::testing::TempHome home;
  for (int round = 0; round < 20; ++round) {
    auto path = home / ("new" + std::to_string(round) + ".db");
    std::mutex m;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int who = 0; who < kConnections; ++who)
      threads.emplace_back([&, who] {
        auto failed = [&](const std::string& step, const std::string& why) {
          std::lock_guard lock(m);
          failures.push_back(step + ": " + why);
        };
        auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate);
        if (!conn) return failed("open", conn.error().message);
        if (auto made = conn->ensure_schema(kSchema); !made) return failed("schema", made.error().message);
        if (auto row = conn->execute("INSERT INTO t VALUES (?)", who); !row) failed("insert", row.error().message);
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures, std::vector<std::string>{}) << "round " << round;
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadOnly).value();
    auto st = conn.prepare("SELECT count(*) FROM t").value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.i64(0), kConnections);
    auto mode = conn.prepare("PRAGMA journal_mode").value();
    ASSERT_TRUE(mode.step().value());
    EXPECT_EQ(mode.text(0), "wal");
  }
}

}  // namespace
