// A rewrite that keeps all of the old value (an appended array) need not zero the pages the old
// value leaves: the log then holds each page once instead of twice, and the value reads back
// whole. Outside the guard the connection zeroes freed pages as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/sqlite/sqlite.hpp"
#include "tests/platform/sqlite/log_shape.hpp"
#include "tests/support/temp_home.hpp"

namespace sqlite = tovira::platform::sqlite;
using tovira::testing::TempHome;

namespace {

int64_t secure_delete(sqlite::Connection& conn) {
  auto st = conn.prepare("PRAGMA secure_delete");
  EXPECT_TRUE(st && st->step().value_or(false));
  return st->get_i64(0).value_or(-1);
}

// Log pages a committed rewrite of row 1 to `text` adds (counted as frames: the log file may
// also gain zeros past its last frame), far below the checkpoint threshold.
int64_t frames_for(const std::filesystem::path& db, const std::string& text, bool keep_freed) {
  auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWrite);
  EXPECT_TRUE(conn.has_value());
  auto log = db.string() + "-wal";
  int64_t before = tovira::testing::log_shape(log).frames;
  {
    auto tx = sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate);
    EXPECT_TRUE(tx.has_value());
    std::optional<sqlite::KeepFreedPages> keep;
    if (keep_freed) keep.emplace(*conn, text.size());
    EXPECT_EQ(conn->execute("UPDATE t SET v=? WHERE id=1", text).value_or(-1), 1);
    keep.reset();
    EXPECT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(secure_delete(*conn), 1);
  return tovira::testing::log_shape(log).frames - before;
}

TEST(KeepFreedPages, AnAppendingRewriteLogsEachPageOnceAndReadsBackWhole) {
  TempHome home;
  auto db = home.path() / "freed.db";
  {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL; PRAGMA secure_delete=ON;"
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)")
                    .has_value());
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (1, ?)", std::string(400 * 1024, 'a')).has_value());
  }
  std::string text(400 * 1024, 'a');
  text += "b";
  int64_t zeroing = frames_for(db, text, false);
  text += "c";
  int64_t keeping = frames_for(db, text, true);
  // About 100 pages of overflow: written once for the new value, and once more zeroed.
  EXPECT_GT(zeroing, 190);
  EXPECT_LT(keeping, 110);
  auto conn = sqlite::Connection::open(db, sqlite::Open::ReadOnly);
  ASSERT_TRUE(conn.has_value());
  auto st = conn->prepare("SELECT v FROM t WHERE id=1");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->get_text(0).value_or(""), text);
}

TEST(KeepFreedPages, AConnectionNotZeroingIsLeftAsItIs) {
  TempHome home;
  auto db = home.path() / "off.db";
  auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate);
  ASSERT_TRUE(conn.has_value());
  for (const char* mode : {"OFF", "FAST"}) {
    ASSERT_TRUE(conn->exec(std::string("PRAGMA secure_delete=") + mode).has_value());
    int64_t set = secure_delete(*conn);
    { sqlite::KeepFreedPages keep(*conn, 400 * 1024); }
    EXPECT_EQ(secure_delete(*conn), set) << mode;
  }
}

}  // namespace
