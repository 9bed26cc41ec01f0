// The start-up check of a database file and the move of one it cannot read: only what SQLite
// calls no database or malformed is unreadable (a busy, locked or out-of-reach file never
// is), and the move keeps the file and its companions under a new name, replacing nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "platform/sqlite/sqlite.hpp"
#include "platform/sqlite/unreadable.hpp"
#include "tests/platform/sqlite/outside_readers.hpp"
#include "tests/support/damaged_store.hpp"
#include "tests/support/sqlite_shell.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace sqlite = tovira::platform::sqlite;
using namespace std::chrono_literals;
using tovira::testing::Damage;
using tovira::testing::file_bytes;
using tovira::testing::Raw;

// A database of several pages, as the sqlite3 shell writes it.
void make_store(const std::filesystem::path& db) {
  ASSERT_EQ(tovira::testing::sqlite_shell(
                db,
                "CREATE TABLE t(v TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                "WHERE i < 400) INSERT INTO t SELECT printf('%0500d', i) FROM n;"),
            "");
}

TEST(UnreadableDatabase, OnlyWhatSqliteCallsNoDatabaseOrMalformedIsUnreadable) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    sqlite::Health health;
  };
  const std::vector<Case> cases = {
      {"missing", [](const auto&) {}, sqlite::Health::Missing},
      {"sound", make_store, sqlite::Health::Sound},
      {"empty file", [](const auto& db) { std::ofstream(db).flush(); }, sqlite::Health::Sound},
      {"text", [](const auto& db) { std::ofstream(db) << "just some words\n"; }, sqlite::Health::Unreadable},
      {"schema page",
       [](const auto& db) {
         make_store(db);
         tovira::testing::damage(db, Damage::SchemaPage);
       },
       sqlite::Health::Unreadable},
      {"data page",
       [](const auto& db) {
         make_store(db);
         tovira::testing::damage(db, Damage::DataPage);
       },
       sqlite::Health::Unreadable},
      {"a directory", [](const auto& db) { std::filesystem::create_directory(db); }, sqlite::Health::Unknown},
      {"a link",
       [](const auto& db) {
         make_store(db.parent_path() / "elsewhere.db");
         std::filesystem::create_symlink(db.parent_path() / "elsewhere.db", db);
       },
       sqlite::Health::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovira::testing::TempHome home;
    const auto db = home.path() / "data.db";
    c.make(db);
    const std::string before = file_bytes(db);
    EXPECT_EQ(sqlite::examine(db, 2s).health, c.health);
    // The check reads: the file is exactly as it was.
    EXPECT_TRUE(file_bytes(db) == before);
  }
}

// What SQLite deletes as it opens a file (a log beside a file with no page of its own, a
// journal beside an empty file) is the file's content: such a file is unreadable, found
// without a connection (which would delete it), and nothing is changed by looking.
TEST(UnreadableDatabase, AFileWhoseContentSqliteWouldDeleteIsUnreadable) {
  auto logged = [](const std::filesystem::path& db) {
    make_store(db);
    tovira::testing::write_all_to_log(db);
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    sqlite::Health health;
  };
  const std::vector<Case> cases = {
      {"a sound file beside its log", logged, sqlite::Health::Sound},
      {"an empty file beside its log",
       [&](const auto& db) {
         logged(db);
         std::filesystem::resize_file(db, 0);
       },
       sqlite::Health::Unreadable},
      {"a file shorter than a page beside its log",
       [&](const auto& db) {
         logged(db);
         std::filesystem::resize_file(db, 100);
       },
       sqlite::Health::Unreadable},
      {"the log alone",
       [&](const auto& db) {
         logged(db);
         std::filesystem::remove(db);
       },
       sqlite::Health::Unreadable},
      {"an empty file beside a log of no frames",
       [](const auto& db) {
         std::ofstream(db).flush();
         std::ofstream(db.string() + "-wal") << std::string(32, '\0');
       },
       sqlite::Health::Sound},
      {"an empty file beside a journal of pages",
       [](const auto& db) {
         std::ofstream(db).flush();
         std::ofstream(db.string() + "-journal", std::ios::binary)
             << std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7\0\0\0\x01", 12) << std::string(1024, 'p');
       },
       sqlite::Health::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovira::testing::TempHome home;
    const auto db = home.path() / "data.db";
    c.make(db);
    const std::string before = file_bytes(db), log = file_bytes(db.string() + "-wal");
    EXPECT_EQ(sqlite::examine(db, 2s).health, c.health);
    EXPECT_EQ(sqlite::lost_on_open(db).has_value(), c.health == sqlite::Health::Unreadable);
    EXPECT_TRUE(file_bytes(db) == before);
    // (A log of no frames holds nothing, and SQLite's read of the empty file removes it.)
    if (c.health == sqlite::Health::Unreadable) {
      EXPECT_TRUE(file_bytes(db.string() + "-wal") == log);
    }
  }
}

// A store too large to be read whole at every start is read as far as a start reads it: a
// broken schema or table root is found, a broken page deeper inside is left to show where
// it is read; the whole read finds it.
TEST(UnreadableDatabase, ALargeStoreIsReadAsFarAsAStartReadsIt) {
  tovira::testing::TempHome home;
  const auto db = home.path() / "data.db";
  auto damaged = [&](const std::function<void()>& damage) {
    std::filesystem::remove(db);
    make_store(db);
    damage();
    return std::pair{sqlite::examine(db, 2s, 0).health, sqlite::examine(db, 2s).health};
  };
  using Both = std::pair<sqlite::Health, sqlite::Health>;
  const auto unreadable = Both{sqlite::Health::Unreadable, sqlite::Health::Unreadable};
  EXPECT_EQ(damaged([] {}), (Both{sqlite::Health::Sound, sqlite::Health::Sound}));
  EXPECT_EQ(damaged([&] { tovira::testing::damage(db, Damage::NotADatabase); }), unreadable);
  EXPECT_EQ(damaged([&] { tovira::testing::damage(db, Damage::SchemaPage); }), unreadable);
  EXPECT_EQ(damaged([&] { tovira::testing::damage(db, Damage::DataPage); }), unreadable);
  // The last page: a leaf far from the first row.
  EXPECT_EQ(damaged([&] {
              std::string bytes = file_bytes(db);
              for (std::size_t i = bytes.size() - 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0x5A ^ i);
              std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
            }),
            (Both{sqlite::Health::Sound, sqlite::Health::Unreadable}));
}

TEST(UnreadableDatabase, AFileHeldByAWriterIsNotJudged) {
  tovira::testing::TempHome home;
  const auto db = home.path() / "data.db";
  make_store(db);
  Raw writer(db);
  ASSERT_EQ(sqlite3_exec(writer.db, "BEGIN EXCLUSIVE; DELETE FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  auto examined = sqlite::examine(db, 300ms);
  EXPECT_EQ(examined.health, sqlite::Health::Unknown) << examined.detail;
  ASSERT_EQ(sqlite3_exec(writer.db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite::examine(db, 2s).health, sqlite::Health::Sound);
}

TEST(UnreadableDatabase, AFileAnotherProcessHasOpenIsNotJudged) {
  tovira::testing::TempHome home;
  const auto db = home.path() / "data.db";
  make_store(db);
  ASSERT_EQ(tovira::testing::sqlite_shell(db, "PRAGMA journal_mode=WAL;"), "wal\n");
  tovira::testing::damage(db, Damage::DataPage);
  ASSERT_EQ(sqlite::examine(db, 2s).health, sqlite::Health::Unreadable);
  // Another program with the file open (the sqlite3 shell, waiting for its next command).
  FILE* other = ::popen(("sqlite3 '" + db.string() + "' > /dev/null 2>&1").c_str(), "w");
  ASSERT_NE(other, nullptr);
  std::fputs("SELECT count(*) FROM sqlite_schema;\n", other);
  std::fflush(other);
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i, std::this_thread::sleep_for(20ms))
    held = sqlite::examine(db, 2s).health == sqlite::Health::Unknown;
  EXPECT_TRUE(held);
  ::pclose(other);
  EXPECT_EQ(sqlite::examine(db, 2s).health, sqlite::Health::Unreadable);
}

TEST(UnreadableDatabase, SetAsideKeepsTheFileWithItsCompanionsAndReplacesNothing) {
  tovira::testing::TempHome home;
  const auto db = home.path() / "data.db";
  const std::time_t now = 1767268800;  // one second for every move below
  auto plant = [&](const std::string& body) {
    std::ofstream(db) << body;
    std::ofstream(db.string() + "-wal") << body << " log";
    std::ofstream(db.string() + "-journal") << body << " journal";
  };
  plant("first");
  auto first = sqlite::set_aside(db, now);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->parent_path(), home.path());
  EXPECT_TRUE(first->filename().string().starts_with("data.db.unreadable-")) << *first;
  // A file already under the next name is the user's: never written over.
  const std::filesystem::path taken = first->string() + "-2";
  std::ofstream(taken) << "someone's";
  plant("second");
  auto second = sqlite::set_aside(db, now);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, std::filesystem::path(first->string() + "-3"));
  EXPECT_EQ(file_bytes(taken), "someone's");
  for (const auto& [kept, body] :
       {std::pair{*first, std::string("first")}, std::pair{*second, std::string("second")}}) {
    EXPECT_EQ(file_bytes(kept), body);
    EXPECT_EQ(file_bytes(kept.string() + "-wal"), body + " log");
    EXPECT_EQ(file_bytes(kept.string() + "-journal"), body + " journal");
    EXPECT_FALSE(std::filesystem::exists(kept.string() + "-shm"));
  }
  // Nothing is left at the old names for a new database to meet.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(std::filesystem::exists(db.string() + suffix));
}

}  // namespace

namespace {

// A move that fails part way (here the journal's kept name is longer than a file name may be,
// the log's and the index's are not) puts back what had moved: every file is where it was,
// with what it held, and nothing stays under a kept name.
TEST(UnreadableDatabase, AMoveThatFailsPartWayPutsBackWhatMoved) {
  tovira::testing::TempHome home;
  const auto db = home.path() / (std::string(219, 'd') + ".db");
  const std::map<std::string, std::string> files = {
      {"", "the database"}, {"-wal", "its log"}, {"-shm", "its index"}, {"-journal", "its journal"}};
  for (const auto& [suffix, body] : files) std::ofstream(db.string() + suffix) << body;
  auto moved = sqlite::set_aside(db, 1767268800);
  ASSERT_FALSE(moved);
  for (const auto& [suffix, body] : files) EXPECT_EQ(file_bytes(db.string() + suffix), body) << suffix;
  EXPECT_TRUE(tovira::testing::kept_copies(db).empty());
}

// Another process of this application that has met the file holds it, though in rollback
// mode no connection stays open between its operations: the file is neither judged nor moved
// until that process has ended.
TEST(UnreadableDatabase, AFileAProcessOfThisApplicationUsesInRollbackModeIsNotMoved) {
  tovira::testing::TempHome home;
  const auto db = home.path() / "data.db";
  make_store(db);
  tovira::testing::damage(db, Damage::DataPage);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      auto conn = sqlite::Connection::open(db, sqlite::Open::ReadOnly);
      if (!conn) ::_exit(1);
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1 || ::read(done[0], &byte, 1) < 0) ::_exit(2);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(Raw(db).text("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(sqlite::examine(db, 2s).health, sqlite::Health::Unknown);
  EXPECT_FALSE(sqlite::set_aside(db, 1767268800));
  EXPECT_TRUE(std::filesystem::exists(db));
  ASSERT_EQ(::write(done[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sqlite::examine(db, 2s).health, sqlite::Health::Unreadable);
  EXPECT_TRUE(sqlite::set_aside(db, 1767268800));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
