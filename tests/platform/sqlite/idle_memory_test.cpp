// Once nothing runs, the connections kept for the next operation give back the pages they
// cached; a connection still in use keeps its own, and a kept one reads on as before.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "platform/sqlite/idle_memory.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/temp_home.hpp"

namespace sqlite = tovira::platform::sqlite;
using tovira::testing::TempHome;

namespace {

constexpr std::size_t kRow = 400 * 1024;

int cache_used(sqlite::Connection& conn) {
  int used = 0, high = 0;
  sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &high, 0);
  return used;
}

std::string read_row(sqlite::Connection& conn) {
  auto st = conn.prepare("SELECT v FROM t WHERE id=1");
  EXPECT_TRUE(st && st->step().value_or(false));
  return st->get_text(0).value_or("");
}

TEST(IdleConnections, GiveBackTheirPageCachesAndReadOnAfterwards) {
  // Whatever earlier tests of this program left kept is given back first.
  sqlite::release_idle_memory();
  TempHome home;
  auto db = home.path() / "idle.db";
  const std::string row(kRow, 'x');
  {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(
        conn->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)").has_value());
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (1, ?)", row).has_value());
  }
  // One connection reads the long row and goes back to be kept; another stays in use.
  {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWrite);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(read_row(*conn), row);
    EXPECT_GE(cache_used(*conn), static_cast<int>(kRow));
  }
  auto busy = sqlite::Connection::open(db, sqlite::Open::ReadOnly);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(read_row(*busy), row);
  const int busy_before = cache_used(*busy);

  std::size_t freed = sqlite::release_idle_memory();
  EXPECT_GE(freed, kRow);
  EXPECT_EQ(cache_used(*busy), busy_before);

  // The kept connection is the one taken next, and it reads the row again from the file.
  auto again = sqlite::Connection::open(db, sqlite::Open::ReadWrite);
  ASSERT_TRUE(again.has_value());
  EXPECT_LT(cache_used(*again), static_cast<int>(kRow) / 4);
  EXPECT_EQ(read_row(*again), row);
  // Nothing more to give back while nothing was kept since.
  EXPECT_LT(sqlite::release_idle_memory(), kRow / 4);
}

}  // namespace
