// Text bound without SQLite's copy and text read in SQLite's own buffer: what is stored and
// read is the same as through the copying forms, kept statements never see an earlier
// statement's borrowed bytes, and a view reads what the row holds.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/sqlite/sqlite.hpp"
#include "tests/support/temp_home.hpp"

namespace sqlite = tovira::platform::sqlite;
using tovira::testing::TempHome;

namespace {

std::string stored(sqlite::Connection& conn, const std::string& id) {
  auto st = conn.prepare("SELECT body FROM t WHERE id=?").value();
  EXPECT_TRUE(st.bind(1, id));
  EXPECT_TRUE(st.step().value());
  return st.text(0);
}

}  // namespace

TEST(UnownedText, StoresTheSameBytesAsACopiedBinding) {
  TempHome home;
  auto conn = sqlite::Connection::open(home / "u.db", sqlite::Open::ReadWriteCreate).value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (id TEXT PRIMARY KEY, body TEXT NOT NULL)"));
  std::vector<std::string> texts = {"", "short é 中", std::string("a\0b", 3)};
  texts.emplace_back(3 * 1024 * 1024 + 17, 'x');
  texts.back().append("\"end\"");
  for (const std::string& text : texts) {
    ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO t VALUES ('copied',?)", text));
    ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO t VALUES ('unowned',?)", sqlite::Unowned{text}));
    EXPECT_TRUE(stored(conn, "unowned") == text) << text.size();
    EXPECT_TRUE(stored(conn, "copied") == stored(conn, "unowned")) << text.size();
  }
}

TEST(UnownedText, AKeptStatementForgetsTheBorrowedBytes) {
  TempHome home;
  auto path = home / "k.db";
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.exec("CREATE TABLE t (id TEXT PRIMARY KEY, body TEXT NOT NULL);INSERT INTO t VALUES ('a','');"));
  }
  for (int i = 0; i < 3; ++i) {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    {
      std::string text(100000 + i, static_cast<char>('a' + i));
      ASSERT_EQ(conn.execute("UPDATE t SET body=? WHERE id='a'", sqlite::Unowned{text}).value(), 1);
      // The bytes are overwritten once the statement is done: what was stored stays.
      text.assign(text.size(), '!');
    }
    EXPECT_EQ(stored(conn, "a"), std::string(100000 + i, static_cast<char>('a' + i)));
    // The same statement text again, kept from the run above, stepped with nothing bound:
    // its parameter is NULL, not the bytes borrowed before.
    auto st = conn.prepare("UPDATE t SET body=? WHERE id='a'").value();
    EXPECT_FALSE(st.run());
    EXPECT_EQ(stored(conn, "a"), std::string(100000 + i, static_cast<char>('a' + i)));
  }
}

TEST(UnownedText, AViewReadsTheRowsText) {
  TempHome home;
  auto conn = sqlite::Connection::open(home / "v.db", sqlite::Open::ReadWriteCreate).value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (id TEXT PRIMARY KEY, body TEXT)"));
  std::string big(200000, 'z');
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES ('big',?),('none',NULL),('empty','')", big));
  auto st = conn.prepare("SELECT body FROM t WHERE id=?").value();
  for (const auto& [id, expected, null] :
       {std::tuple<std::string, std::string, bool>{"big", big, false}, {"none", "", true}, {"empty", "", false}}) {
    st.reset();
    ASSERT_TRUE(st.bind(1, id));
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.type(0) == sqlite::Type::Null, null) << id;
    EXPECT_TRUE(st.text_view(0) == expected) << id;
  }
}
