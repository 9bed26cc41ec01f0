// The committed stamp of a database file and the cache keyed on it: a commit by any
// connection, of this process or of the sqlite3 shell, a replaced or removed file and a
// commit under way all give a stamp not seen before; nothing else does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fs/fs.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/sqlite/stamp.hpp"
#include "tests/platform/sqlite/outside_readers.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace sqlite = tovira::platform::sqlite;
using tovira::testing::cli;
using tovira::testing::Raw;

void write_row(const std::filesystem::path& db, const std::string& value) {
  auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWriteCreate);
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS t(v TEXT)"));
  ASSERT_TRUE(conn->execute("INSERT INTO t(v) VALUES (?)", value));
}

TEST(CommittedStamp, EveryCommitAndOnlyACommitMovesIt) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    tovira::testing::TempHome home;
    const auto db = home.path() / "data.db";
    EXPECT_EQ(sqlite::committed_stamp(db), 0u);
    write_row(db, "a");
    EXPECT_NE(cli(db, std::string("PRAGMA journal_mode=") + mode).find(mode == std::string("WAL") ? "wal" : "delete"),
              std::string::npos);
    uint64_t first = sqlite::committed_stamp(db);
    EXPECT_NE(first, 0u);
    // Reading, by this process or another, commits nothing.
    EXPECT_EQ(cli(db, "SELECT count(*) FROM t"), "1\n");
    {
      auto reader = sqlite::Connection::open(db, sqlite::Open::ReadOnly);
      ASSERT_TRUE(reader);
      auto st = reader->prepare("SELECT v FROM t");
      ASSERT_TRUE(st && st->step());
    }
    EXPECT_EQ(sqlite::committed_stamp(db), first);
    EXPECT_EQ(sqlite::committed_stamp(db), first);

    // A commit of this process's own connections.
    write_row(db, "b");
    uint64_t second = sqlite::committed_stamp(db);
    EXPECT_NE(second, first);
    EXPECT_EQ(sqlite::committed_stamp(db), second);
    // A commit of another program.
    EXPECT_EQ(cli(db, "UPDATE t SET v=upper(v)"), "");
    uint64_t third = sqlite::committed_stamp(db);
    EXPECT_NE(third, second);
    // A transaction rolled back commits nothing.
    {
      Raw raw(db);
      ASSERT_EQ(sqlite3_exec(raw.db, "BEGIN IMMEDIATE; DELETE FROM t; ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    EXPECT_EQ(sqlite::committed_stamp(db), third);
  }
}

TEST(CommittedStamp, AReplacedOrRemovedFileAndACommitUnderWayAreChanges) {
  tovira::testing::TempHome home;
  const auto db = home.path() / "data.db";
  const auto other = home.path() / "other.db";
  write_row(db, "a");
  write_row(other, "b");
  uint64_t before = sqlite::committed_stamp(db);
  // Another file moved over this one: same content size, another file.
  std::filesystem::rename(other, db);
  uint64_t replaced = sqlite::committed_stamp(db);
  EXPECT_NE(replaced, before);
  EXPECT_EQ(sqlite::committed_stamp(db), replaced);

  // A writer holding the file: the state cannot be read, so it counts as changed, and the
  // commit that follows as another change.
  {
    Raw writer(db);
    ASSERT_EQ(sqlite3_exec(writer.db, "BEGIN EXCLUSIVE; INSERT INTO t(v) VALUES ('x')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    uint64_t busy = sqlite::committed_stamp(db);
    EXPECT_NE(busy, replaced);
    EXPECT_NE(sqlite::committed_stamp(db), busy);
    ASSERT_EQ(sqlite3_exec(writer.db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  uint64_t after = sqlite::committed_stamp(db);
  EXPECT_EQ(sqlite::committed_stamp(db), after);

  std::filesystem::remove(db);
  EXPECT_EQ(sqlite::committed_stamp(db), 0u);
  write_row(db, "again");
  uint64_t created = sqlite::committed_stamp(db);
  EXPECT_NE(created, 0u);
  EXPECT_NE(created, after);
}

TEST(CommittedStamp, AScopeTakesEachStampOnceAndTheNextOneSeesTheCommit) {
  tovira::testing::TempHome home;
  const auto db = home.path() / "data.db";
  write_row(db, "a");
  uint64_t before = sqlite::committed_stamp(db);
  {
    sqlite::StampScope scope;
    EXPECT_EQ(sqlite::committed_stamp(db), before);
    write_row(db, "b");
    {
      sqlite::StampScope inner;
      EXPECT_EQ(sqlite::committed_stamp(db), before);
    }
    EXPECT_EQ(sqlite::committed_stamp(db), before);
    // Another thread has no scope of its own.
    uint64_t elsewhere = 0;
    std::thread([&] { elsewhere = sqlite::committed_stamp(db); }).join();
    EXPECT_NE(elsewhere, before);
  }
  EXPECT_NE(sqlite::committed_stamp(db), before);
}

TEST(ReadCache, KeepsAValueWhileItsSourcesVersionStays) {
  tovira::testing::TempHome home;
  const auto db = home.path() / "data.db";
  write_row(db, "a");
  sqlite::ReadCache<std::string> cache(2);
  int reads = 0;
  auto read = [&]() -> std::optional<std::string> {
    ++reads;
    return Raw(db).text("SELECT group_concat(v) FROM t");
  };
  auto get = [&](const std::string& key) { return cache.get(key, sqlite::database_version(db), read); };
  EXPECT_EQ(get("k"), "a");
  EXPECT_EQ(get("k"), "a");
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(cli(db, "INSERT INTO t(v) VALUES (\"b\")"), "");
  EXPECT_EQ(get("k"), "a,b");
  EXPECT_EQ(reads, 2);
  // A failed read is not kept.
  int failures = 0;
  auto failing = [&]() -> std::optional<std::string> {
    ++failures;
    return std::nullopt;
  };
  EXPECT_FALSE(cache.get("f", "v", failing));
  EXPECT_FALSE(cache.get("f", "v", failing));
  EXPECT_EQ(failures, 2);
  // The oldest key goes once more are kept than it holds.
  EXPECT_EQ(cache.get("x", "1", [] { return std::optional<std::string>("x"); }), "x");
  EXPECT_EQ(cache.get("y", "1", [] { return std::optional<std::string>("y"); }), "y");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(get("k"), "a,b");
  EXPECT_EQ(reads, 3);
}

// A value kept at another version is given again only when its confirmation says it still
// holds, and is then kept at the new version; one that does not hold is read again.
TEST(ReadCache, AValueConfirmedAtANewVersionIsKeptThereAndOneThatIsNotIsReadAgain) {
  sqlite::ReadCache<std::string> cache(4);
  int reads = 0;
  int confirms = 0;
  std::string source = "a";
  bool holds = true;
  auto get = [&](const std::string& version) {
    return cache.get(
        "k", version,
        [&](const std::string& kept) {
          ++confirms;
          return holds && kept == source;
        },
        [&]() -> std::optional<std::string> {
          ++reads;
          return source;
        });
  };
  EXPECT_EQ(get("1"), "a");
  EXPECT_EQ(get("1"), "a");
  EXPECT_EQ(std::make_pair(reads, confirms), std::make_pair(1, 0));  // nothing to confirm at its own version
  EXPECT_EQ(get("2"), "a");
  EXPECT_EQ(std::make_pair(reads, confirms), std::make_pair(1, 1));
  EXPECT_EQ(get("2"), "a");  // kept at the new version: no confirmation needed
  EXPECT_EQ(std::make_pair(reads, confirms), std::make_pair(1, 1));
  source = "b";  // the source changed: the kept value is not confirmed
  EXPECT_EQ(get("3"), "b");
  EXPECT_EQ(std::make_pair(reads, confirms), std::make_pair(2, 2));
  holds = false;
  EXPECT_EQ(get("4"), "b");
  EXPECT_EQ(std::make_pair(reads, confirms), std::make_pair(3, 3));
  // A failed read is not kept, confirmed or not.
  auto failing = [&]() -> std::optional<std::string> { return std::nullopt; };
  EXPECT_FALSE(cache.get(
      "f", "1", [](const std::string&) { return true; }, failing));
  EXPECT_FALSE(cache.get(
      "f", "2", [](const std::string&) { return true; }, failing));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(FileState, AChangeOfContentNameOrTypeShowsAndARecentChangeIsNotSettled) {
  namespace pfs = tovira::platform::fs;
  tovira::testing::TempHome home;
  const auto file = home.path() / "f";
  std::ofstream(file) << "one";
  auto first = pfs::file_state(file);
  ASSERT_TRUE(first);
  EXPECT_FALSE(pfs::settled(*first));
  EXPECT_EQ(pfs::state_text(pfs::file_state(file)), pfs::state_text(first));
  std::ofstream(file) << "two!";
  EXPECT_NE(pfs::state_text(pfs::file_state(file)), pfs::state_text(first));
  const auto link = home.path() / "l";
  std::filesystem::create_symlink(file, link);
  EXPECT_NE(pfs::state_text(pfs::file_state(link)), pfs::state_text(pfs::file_state(link, true)));
  EXPECT_EQ(pfs::state_text(pfs::file_state(home.path() / "missing")), "-");
  pfs::FileState old = *first;
  old.mtime_ns = old.ctime_ns = 1;
  EXPECT_TRUE(pfs::settled(old));
}

}  // namespace
