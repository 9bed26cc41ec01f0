/*
 * Drives the session store through its public functions and compares the results with fixed tables
 * or with a second way of computing the same answer. The timestamp and title tables need no
 * database, while the Tree tests each fill a fresh SQLite database through the harness and read it
 * back by agent home. The listing tests form a chain: summaries check the JSON value, and the JSON
 * value checks the text writer. Tests that print local times set TZ first, because the zone is
 * process-wide and stays as the previous test left it.
 */
#include "agent_server/session_store/store.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/json/json.hpp"
#include "tests/support/server_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace store = tovira_app_server::session_store;
using tovira::testing::ServerHarness;

// One row of the timestamp table: milliseconds since the Unix epoch, negative before 1970, and the
// text expected in the given zone.
struct StampCase {
  const char* zone;
  int64_t ms;
  const char* text;
};

class Timestamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(Timestamps, FormatInTheLocalZone) {
  // The zone is replaced for the whole process, so each row sets its own and none depends on the
  // order the rows run in.
  setenv("TZ", GetParam().zone, 1);
  // The first argument is a column index; it plays no part in the text and shows up only in the
  // error for an unprintable value.
  EXPECT_EQ(store::format_timestamp(2, GetParam().ms).value(), GetParam().text);
}

// The fraction loses its trailing zeros but keeps leading ones: 120 ms prints .12, 5 ms prints
// .005, and a whole second prints none. UTC ends in Z, other zones in a numeric offset. Negative
// input rounds toward the past, so -1 is the last millisecond of 1969. The two New York rows one
// second apart cross the spring change, from 01:59:59-05:00 to 03:00:00-04:00. Years above 9999
// and below 0000 carry a sign.
INSTANTIATE_TEST_SUITE_P(Table, Timestamps,
                         ::testing::Values(StampCase{"UTC", 1700000000123, "2023-11-14T22:13:20.123Z"},
                                           StampCase{"Asia/Shanghai", 1700000000123, "2023-11-15T06:13:20.123+08:00"},
                                           StampCase{"UTC", 1700000000000, "2023-11-14T22:13:20Z"},
                                           StampCase{"UTC", 1700000000120, "2023-11-14T22:13:20.12Z"},
                                           StampCase{"UTC", 1700000000100, "2023-11-14T22:13:20.1Z"},
                                           StampCase{"UTC", 1700000000005, "2023-11-14T22:13:20.005Z"},
                                           StampCase{"UTC", -1, "1969-12-31T23:59:59.999Z"},
                                           StampCase{"America/New_York", 1710054000000, "2024-03-10T03:00:00-04:00"},
                                           StampCase{"America/New_York", 1710053999000, "2024-03-10T01:59:59-05:00"},
                                           StampCase{"Asia/Kolkata", 0, "1970-01-01T05:30:00+05:30"},
                                           StampCase{"UTC", 253402300800000, "+10000-01-01T00:00:00Z"},
                                           StampCase{"UTC", 253402300799999, "9999-12-31T23:59:59.999Z"},
                                           StampCase{"UTC", -62167219200000, "0000-01-01T00:00:00Z"},
                                           StampCase{"UTC", -62198755200000, "-0001-01-01T00:00:00Z"},
                                           StampCase{"UTC", 8210266876799999, "+262142-12-31T23:59:59.999Z"},
                                           StampCase{"UTC", -8334601228800000, "-262143-01-01T00:00:00Z"},
                                           StampCase{"America/New_York", 1710053999500,
                                                     "2024-03-10T01:59:59.5-05:00"}));

// A value too large for the calendar is returned as an error, not wrapped or clamped, and the
// message carries the index the caller passed in.
TEST(Timestamps, OutOfCalendarRangeNamesTheColumn) {
  auto r = store::format_timestamp(8, INT64_MAX);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("index: 8"), std::string::npos);
}

struct TitleCase {
  std::string input;
  std::string expected;  // title, or the refusal
  bool ok;
};

class Titles : public ::testing::TestWithParam<TitleCase> {};

TEST_P(Titles, Normalize) {
  // The outcome is asserted before the text, so a refusal can't pass for a title that happens to
  // read the same.
  auto r = store::normalize_title(GetParam().input);
  ASSERT_EQ(r.has_value(), GetParam().ok);
  EXPECT_EQ(r ? std::string(*r) : r.error(), GetParam().expected);
}

// Joins n copies of s; zero or a negative n gives an empty string. Repeating a three-byte
// character shows that the title limit counts characters: 200 of them are 600 bytes and still
// pass.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Trimming covers the ideographic space U+3000 as well as ASCII blanks, and a title left empty by
// it is refused like an empty one. The limit lies between 200 and 201 characters. U+0085 and 0x7f
// are refused along with newline and tab. The 0x7f literal is split in two because a hex escape
// would otherwise take the following b as another digit.
INSTANTIATE_TEST_SUITE_P(Table, Titles,
                         ::testing::Values(TitleCase{"  Plan  ", "Plan", true},
                                           TitleCase{"\u3000全角空格\u3000", "全角空格", true},
                                           TitleCase{"   ", "会话名称不能为空", false},
                                           TitleCase{"", "会话名称不能为空", false},
                                           TitleCase{repeat("中", 200), repeat("中", 200), true},
                                           TitleCase{repeat("中", 201), "会话名称最多 200 个字符", false},
                                           TitleCase{"a\nb", "会话名称不能包含换行或控制字符", false},
                                           TitleCase{"a\tb", "会话名称不能包含换行或控制字符", false},
                                           TitleCase{"a\u0085b", "会话名称不能包含换行或控制字符", false},
                                           TitleCase{"a\x7f"
                                                     "b",
                                                     "会话名称不能包含换行或控制字符", false}));

// Gives each test its own database of seven unarchived sessions whose parent links live in the
// config JSON, not in a column.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to exist first: SQLite creates a missing database file but not the folders
    // above it.
    std::filesystem::create_directories(h.agent_home());
    // R has the children C1 (updated 5) and C2 (updated 3), and G hangs under C1. X and Y name
    // each other as parent, forming a cycle, and N has an explicit null parent. The update times
    // all differ, so ordering by them has one possible result.
    h.sql(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,"
        " updated_at INTEGER NOT NULL, workdir TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '',"
        " turn_count INTEGER NOT NULL DEFAULT 0, config TEXT NOT NULL DEFAULT '{}', messages TEXT NOT NULL DEFAULT "
        "'[]',"
        " archived_at INTEGER NOT NULL DEFAULT 0, manual_title TEXT NOT NULL DEFAULT '');"
        "INSERT INTO sessions (id,created_at,updated_at,config) VALUES"
        " ('R',1,1,'{}'), ('C1',1,5,'{\"parentId\":\"R\"}'), ('C2',1,3,'{\"parentId\":\"R\"}'),"
        " ('G',1,4,'{\"parentId\":\"C1\"}'), ('X',1,9,'{\"parentId\":\"Y\"}'), ('Y',1,8,'{\"parentId\":\"X\"}'),"
        " ('N',1,7,'{\"parentId\":null}');");
  }
  std::vector<std::string> tree(const std::string& root) {
    // The opened value is an optional that is empty when there is no database; SetUp has created
    // one, so the dereference below holds.
    auto conn = store::open_read(h.agent_home()).value();
    return store::session_tree(*conn, root).value();
  }
  ServerHarness h;
};

// Children are visited newest first and each is listed after its own descendants. From R that
// means C1 before C2, since 5 is later than 3, with G ahead of C1 and the root last. An unknown
// root still yields itself. The cycle ends because a session already seen isn't entered again:
// from X the walk reaches Y and stops.
TEST_F(Tree, DescendantsComeFirstNewestChildFirst) {
  EXPECT_EQ(tree("R"), (std::vector<std::string>{"G", "C1", "C2", "R"}));
  EXPECT_EQ(tree("C2"), (std::vector<std::string>{"C2"}));
  EXPECT_EQ(tree("missing"), (std::vector<std::string>{"missing"}));
  EXPECT_EQ(tree("X"), (std::vector<std::string>{"Y", "X"}));
}

// The listing written straight from the rows is the listing built from summaries.
TEST_F(Tree, ListingJsonIsTheSummariesJson) {
  // An offset of five and a half hours makes a listing that printed UTC or whole-hour offsets
  // differ from the expected text.
  setenv("TZ", "Asia/Kolkata", 1);
  auto home = h.agent_home();
  h.sql(
      "UPDATE sessions SET title='t \"q\" 中', workdir='/w', model='m', turn_count=3, created_at=1700000000123 "
      "WHERE id='C1'; UPDATE sessions SET archived_at=1700000000005 WHERE id IN ('G','Y');"
      "UPDATE sessions SET config='not json' WHERE id='N'");
  // Archiving G and Y splits the seven rows into two archived and five active, and N stays listed
  // although its config is no longer JSON.
  for (bool archived : {false, true}) {
    auto built = store::list_sessions_json(home, archived);
    ASSERT_TRUE(built);
    EXPECT_EQ(tovira::platform::json::dump(*built),
              tovira::platform::json::dump(store::to_json(store::list_sessions(home, archived).value())));
    EXPECT_EQ(built->size(), archived ? 2u : 5u);
  }
  // One row with an unprintable time fails the whole listing; the row isn't silently left out.
  h.sql("UPDATE sessions SET updated_at=9223372036854775807 WHERE id='R'");
  EXPECT_FALSE(store::list_sessions_json(home, false));
}

// The listing written as text is the text of the listing's value, whatever the rows hold:
// quotes, control characters, text that is not UTF-8, a broken configuration; members given
// for a session come after its own.
TEST_F(Tree, ListingTextIsThePrintedListing) {
  setenv("TZ", "Asia/Kolkata", 1);
  auto home = h.agent_home();
  // The title of C1 ends in a backslash, a newline and the control character 1, all of which JSON
  // must escape. The title of X starts with the byte ff, which can't occur in UTF-8, and the cast
  // stores it as text unchecked.
  h.sql(
      "UPDATE sessions SET title='t \"q\" 中\\'||char(10)||char(1), workdir='/w', model='m', turn_count=3, "
      "created_at=1700000000123 WHERE id='C1'; UPDATE sessions SET archived_at=1700000000005 WHERE id IN ('G','Y');"
      "UPDATE sessions SET config='not json' WHERE id='N'; UPDATE sessions SET title=CAST(x'ff61' AS TEXT) WHERE "
      "id='X'");
  namespace json = tovira::platform::json;
  // Returns members for C1 alone, so the same listing covers sessions with and without additions;
  // one value holds quotes to check that it is escaped too.
  store::ExtraMembers extra = [](std::string_view id) {
    std::vector<std::pair<std::string, std::string>> out;
    if (id == "C1") out = {{"agentPath", "/root/a \"b\""}, {"agentStatus", "running"}};
    return out;
  };
  for (bool archived : {false, true}) {
    SCOPED_TRACE(archived);
    auto built = store::list_sessions_json(home, archived);
    ASSERT_TRUE(built);
    std::string plain;
    ASSERT_TRUE(store::write_sessions_json(home, archived, nullptr, plain));
    EXPECT_EQ(plain, json::dump(*built));
    for (auto& s : *built)
      for (const auto& [k, v] : extra(s["id"].get<std::string>())) s[k] = v;
    // The leading x proves that the writer appends to the caller's string and doesn't clear it.
    std::string with_extra = "x";
    ASSERT_TRUE(store::write_sessions_json(home, archived, extra, with_extra));
    EXPECT_EQ(with_extra, "x" + json::dump(*built));
  }
  // No database yet: an empty listing, like the value form's.
  ServerHarness empty;
  std::string none;
  ASSERT_TRUE(store::write_sessions_json(empty.agent_home(), false, nullptr, none));
  EXPECT_EQ(none, "[]");
  h.sql("UPDATE sessions SET updated_at=9223372036854775807 WHERE id='R'");
  std::string failed;
  EXPECT_FALSE(store::write_sessions_json(home, false, nullptr, failed));
}

// Another process adds and removes rows far longer than the listing's estimate of a row
// while the listing is written: each listing is whole JSON and holds the rows of one moment,
// before a batch or after it, never part of one.
TEST_F(Tree, AListingWrittenWhileAnotherProcessWritesHoldsOneMomentsRows) {
  const std::string db = store::database_path(h.agent_home()).string();
  // In WAL mode readers and a writer don't block each other, so listings can really overlap the
  // commits.
  h.sql("PRAGMA journal_mode=WAL");
  std::atomic<bool> writing{true};
  // Inserts w1 to w300 in one transaction. Each title is 4096 characters long, because the hex of
  // 2048 zero bytes is twice as many digits, with every 0 turned into x.
  const std::string batch =
      "BEGIN; WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 300)"
      " INSERT INTO sessions (id, title, created_at, updated_at) SELECT 'w' || k,"
      " replace(hex(zeroblob(2048)), '0', 'x'), 1, 2 FROM n; COMMIT;";
  const std::string removal = "DELETE FROM sessions WHERE id LIKE 'w%'";
  std::thread writer([&] {
    // The SQL goes to the shell in double quotes, so its own single quotes reach sqlite3
    // unchanged.
    const std::string cli = "sqlite3 '" + db + "' ";
    tovira::testing::run_command("for i in $(seq 1 15); do " + cli + "\"" + batch + "\"; " + cli + "\"" + removal +
                                 "\"; done");
    // Cleared only after the last removal has finished; the reading loop below runs until then.
    writing = false;
  });
  std::size_t listings = 0;
  std::set<std::size_t> sizes;
  while (writing) {
    // Failures do not leave the loop early: the writer is joined below.
    std::string text;
    if (!store::write_sessions_json(h.agent_home(), false, nullptr, text)) {
      ADD_FAILURE() << "the listing failed while another process wrote";
      continue;
    }
    auto parsed = tovira::platform::json::parse(text);
    if (!parsed || !parsed->is_array()) {
      ADD_FAILURE() << "a listing of " << text.size() << " bytes is not a JSON array";
      continue;
    }
    sizes.insert(parsed->size());
    ++listings;
  }
  writer.join();
  // Guards against a loop that never completed a listing, in which case the size check below would
  // pass on an empty set.
  EXPECT_GT(listings, 0u);
  // Seven is the fixture alone and 307 is the fixture plus a full batch of 300; a number in
  // between would mean a batch was seen half written.
  for (std::size_t n : sizes) EXPECT_TRUE(n == 7 || n == 307) << n;
}

// An active root exists, has no parent and isn't archived; a null parent counts as none, and an
// unknown id gives false, not an error. Archiving R hides its directory from active_workdir, while
// workdir still returns it.
TEST_F(Tree, LookupsByIdentifier) {
  auto home = h.agent_home();
  EXPECT_TRUE(store::is_active_root(home, "R").value());
  EXPECT_TRUE(store::is_active_root(home, "N").value());
  EXPECT_FALSE(store::is_active_root(home, "C1").value());
  EXPECT_FALSE(store::is_active_root(home, "nope").value());
  h.sql("UPDATE sessions SET archived_at=5, workdir='/w' WHERE id='R'");
  EXPECT_FALSE(store::is_active_root(home, "R").value());
  EXPECT_EQ(store::workdir(home, "R").value(), "/w");
  EXPECT_FALSE(store::active_workdir(home, "R").value().has_value());
  EXPECT_FALSE(store::workdir(home, "").value().has_value());
  EXPECT_TRUE(store::exists(home, "G").value());
  EXPECT_FALSE(store::exists(home, "zz").value());
}

// A missing database is an ordinary state: lookups answer no, both open calls succeed with an
// empty optional, and rename reports that nothing changed. delete_tree still returns the id it was
// asked for. The last check matters most, since none of these calls, the writing ones included,
// may create the home directory.
TEST(StoreWithoutDatabase, NothingIsCreated) {
  ServerHarness h;
  auto home = h.agent_home();
  EXPECT_FALSE(store::exists(home, "s_x").value());
  EXPECT_FALSE(store::open_read(home).value().has_value());
  EXPECT_FALSE(store::open_existing_for_write(home).value().has_value());
  EXPECT_FALSE(store::rename(home, "s_x", "t").value());
  EXPECT_EQ(store::delete_tree(home, "s_x", {}).value(), std::vector<std::string>{"s_x"});
  EXPECT_FALSE(store::is_active_root(home, "s_x").value());
  EXPECT_FALSE(std::filesystem::exists(home));
}

}  // namespace
