/*
 * Tests reading a stored session back as rendered timeline items, and merging child steps and
 * phases from the work_state table into such items. The StoredHistory tests write a sessions.db
 * under a temporary home and read it through stored_history, which is handed the directory and not
 * the open connection. The Evidence tests skip the rendering and pass items straight to
 * include_evidence on their own connection. Results are mostly compared as dumped JSON text, so
 * key order counts as well as values.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "agent_server/history/render.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/agent_server/history_render/store.hpp"
#include "tests/support/temp_home.hpp"

namespace history = tovira_app_server::history;
namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
using history_test::Json;

namespace {

// The name that reaches the items is the inner one, at model.model; a flat {"model":"gpt-x"} gives
// items without a model.
const char* kConfig = R"({"model":{"model":"gpt-x","effort":"high"}})";

// GoogleTest builds a new fixture object for each test, so no test sees the home of another.
class StoredHistory : public ::testing::Test {
 protected:
  tovira::testing::TempHome home;

  // Unwraps the two layers of the result: the outer one carries a failure, the inner one is empty
  // when the session does not exist. ADD_FAILURE is used because the fatal ASSERT macros do not
  // compile in a function that returns a value. After a failure the list is empty, so callers
  // check the size before they index it.
  std::vector<std::string> history_of(std::string_view session) {
    auto got = history::stored_history(home.path(), session);
    if (!got) {
      ADD_FAILURE() << got.error().message;
      return {};
    }
    if (!*got) {
      ADD_FAILURE() << "no such session";
      return {};
    }
    return history_test::dumps(**got);
  }

  std::vector<Json> items_of(std::string_view session) {
    std::vector<Json> out;
    for (const std::string& s : history_of(session)) out.push_back(MUST(json::parse(s)));
    return out;
  }
};

// Absence is an answer here, not an error: the outer result holds a value and the inner one is
// empty.
TEST_F(StoredHistory, NoDatabaseMeansNoSuchSessionAndCreatesNothing) {
  auto got = history::stored_history(home.path(), "s1");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(*got);
  // An ordinary SQLite open creates a missing file, so this fails if the read opens the database
  // that way.
  EXPECT_FALSE(std::filesystem::exists(home / "sessions.db"));
  auto missing_home = history::stored_history(home / "no-such-dir", "s1");
  ASSERT_TRUE(missing_home);
  EXPECT_FALSE(*missing_home);
}

TEST_F(StoredHistory, UnknownSessionIsNoSuchSession) {
  auto db = history_test::create_store(home.path());
  history_test::add_session(db, "s1");
  auto got = history::stored_history(home.path(), "s2");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(*got);
}

TEST_F(StoredHistory, FixtureFromTheColumnOrFromTranscriptRowsRendersTheSame) {
  const auto want_fixture = history_test::dumps(history_test::fixture("items.json"));
  const std::string records = history_test::fixture_text("records.json");
  Json parsed = history_test::fixture("records.json");

  // Old database: no transcript and no work_state table; codeChildren stay on their item.
  {
    // Each block has its own home, because the two stores differ in their tables and would
    // otherwise share one sessions.db.
    tovira::testing::TempHome h;
    auto db = history_test::create_store(h.path(), {.transcript = false, .work_state = false});
    history_test::add_session(db, "s1", kConfig, records);
    auto got = history::stored_history(h.path(), "s1");
    ASSERT_TRUE(got && *got) << (got ? "no session" : got.error().message);
    EXPECT_EQ(history_test::dumps(**got), want_fixture);
  }
  // Transcript rows written by the legacy copy; the column holds something else entirely.
  {
    tovira::testing::TempHome h;
    auto db = history_test::create_store(h.path(), {.transcript = true, .work_state = false});
    // An empty column would render as an empty list, so a match with the fixture proves that the
    // rows were read in its place.
    history_test::add_session(db, "s1", kConfig, "[]");
    ASSERT_TRUE(history::copy_to_transcript(db, "s1", std::vector<Json>(parsed.begin(), parsed.end())));
    auto got = history::stored_history(h.path(), "s1");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(history_test::dumps(**got), want_fixture);
  }
}

TEST_F(StoredHistory, WithWorkStateCodeChildrenFollowTheirParent) {
  auto db = history_test::create_store(home.path());
  history_test::add_session(db, "s1", kConfig, history_test::fixture_text("records.json"));
  auto items = items_of("s1");
  Json want = history_test::fixture("items.json");
  // The exec item loses codeChildren; its one object child follows it with parentId and
  // is numbered like a tool item; everything else is as rendered.
  Json exec = want[6];
  exec.erase("codeChildren");
  // One child adds one item. The size is asserted first because the lines below index up to the
  // last item.
  ASSERT_EQ(items.size(), want.size() + 1);
  EXPECT_EQ(json::dump(items[6]), json::dump(exec));
  EXPECT_EQ(json::dump(items[7]),
            R"({"id":"child_1","kind":"toolCall","toolName":"read_file","parentId":"tool_9","seq":6})");
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(json::dump(items[i]), json::dump(want[i])) << i;
  // Past the child the lists are offset by one: want[7] is compared with items[8].
  for (std::size_t i = 7; i < want.size(); ++i) EXPECT_EQ(json::dump(items[i + 1]), json::dump(want[i])) << i;
}

// An existing session with nothing to show gives a present but empty list, which differs from no
// such session. The record of s1 is hidden and yields no item; s2 has no records.
TEST_F(StoredHistory, EmptyRenderingIsAnEmptyList) {
  auto db = history_test::create_store(home.path());
  history_test::add_session(db, "s1", "{}", R"([{"Role":"user","Content":"x","Shown":{"Hidden":true}}])");
  history_test::add_session(db, "s2", "{}", "[]");
  for (const char* id : {"s1", "s2"}) {
    auto got = history::stored_history(home.path(), id);
    ASSERT_TRUE(got && *got) << id;
    EXPECT_TRUE((*got)->is_array()) << id;
    EXPECT_TRUE((*got)->empty()) << id;
  }
}

TEST_F(StoredHistory, ModelNameComesFromTheNestedModelSetting) {
  auto db = history_test::create_store(home.path());
  struct Case {
    const char* id;
    const char* config;
    const char* model;  // nullptr: no model on the item
  };
  // Case a is the one shape that gives a name. In b the setting is a string, in c the name is a
  // number, d lacks the setting and e is an array. None of these makes the read fail.
  const Case cases[] = {
      {"a", R"({"model":{"model":"gpt-x"}})", "gpt-x"},
      {"b", R"({"model":"gpt-x"})", nullptr},
      {"c", R"({"model":{"model":5}})", nullptr},
      {"d", R"({})", nullptr},
      {"e", R"([1])", nullptr},
  };
  for (const Case& c : cases) {
    history_test::add_session(db, c.id, c.config, R"([{"Role":"assistant"}])");
    auto items = items_of(c.id);
    ASSERT_EQ(items.size(), 1u) << c.id;
    // The summary of a bare assistant item is the model name too. Without a model the key is left
    // out, not set to null.
    if (c.model) {
      EXPECT_EQ(items[0]["model"], c.model) << c.id;
      EXPECT_EQ(items[0]["summary"], c.model) << c.id;
    } else {
      EXPECT_FALSE(items[0].contains("model")) << c.id;
    }
  }
}

TEST_F(StoredHistory, FailuresComeBackWithTheirOwnText) {
  auto db = history_test::create_store(home.path());
  // The records are a valid empty list, so the error has to come from the config, which is parsed
  // even when there is nothing to render.
  history_test::add_session(db, "bad-config", "{not json", "[]");
  history_test::add_session(db, "bad-record", "{}", "[]");
  // The column is valid here; the transcript row is what fails, since At must be an integer and
  // 1.5 is not.
  history_test::add_transcript(db, "bad-record", "a", R"({"At":1.5})");
  struct Case {
    const char* id;
    history::Error::Kind kind;
    const char* text;
  };
  for (const Case c : {Case{"bad-config", history::Error::Kind::Json, "parse error"},
                       Case{"bad-record", history::Error::Kind::Json, "expected i64"}}) {
    auto got = history::stored_history(home.path(), c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().kind, c.kind) << c.id;
    EXPECT_NE(got.error().message.find(c.text), std::string::npos) << got.error().message;
  }
  // A database that cannot be opened is a storage failure, not "no such session". (A file
  // that is no database is set aside and replaced: tests/agent_server/app_server.)
  tovira::testing::TempHome other;
  // A directory of this name exists but cannot be opened as a database, unlike a missing file,
  // which counts as no such session.
  std::filesystem::create_directory(other / "sessions.db");
  auto got = history::stored_history(other.path(), "s1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, history::Error::Kind::Storage);
}

TEST_F(StoredHistory, ReadsDoNotHoldTheDatabaseAfterwards) {
  auto db = history_test::create_store(home.path());
  history_test::add_session(db, "s1", "{}", R"([{"Role":"assistant"}])");
  ASSERT_EQ(history_of("s1").size(), 1u);
  // A failing read (bad record) also leaves no transaction or lock behind.
  history_test::add_session(db, "s2", "{}", "[]");
  history_test::add_transcript(db, "s2", "a", "{broken");
  ASSERT_FALSE(history::stored_history(home.path(), "s2"));
  // With a rollback journal, BEGIN EXCLUSIVE fails while another connection holds even a shared
  // lock, so a read transaction left open by either call would show up here.
  ASSERT_TRUE(db.exec("BEGIN EXCLUSIVE; UPDATE sessions SET title = 'x'; COMMIT;"));
}

// include_evidence on its own: items and rows written directly.
class Evidence : public ::testing::Test {
 protected:
  // Declared before db, whose initializer needs the path. Members are destroyed in reverse order,
  // so the connection closes before the home goes.
  tovira::testing::TempHome home;
  sqlite::Connection db = history_test::create_store(home.path());

  void SetUp() override { history_test::add_session(db, "s1"); }

  std::vector<std::string> include(std::string_view items) {
    Json parsed = MUST(json::parse(items));
    auto got = history::include_evidence(db, "s1", std::vector<Json>(parsed.begin(), parsed.end()));
    if (!got) {
      ADD_FAILURE() << got.error().message;
      return {};
    }
    return history_test::dumps(*got);
  }
  // Sends the expected text through the same parse and dump, so the layout of the raw strings does
  // not matter.
  static std::vector<std::string> lines(std::string_view items) {
    return history_test::dumps(MUST(json::parse(items)));
  }
};

// Of the four children, 3 and "x" are not objects and are dropped. The other two follow t1 and get
// its id as parentId, replacing "old". Numbers go to llm and toolCall items but not to userMessage
// or note: k1 takes 3, llm_2 moves from 3 to 4, and the last item, which had no seq, gets 5.
TEST_F(Evidence, CodeChildrenOfAToolItemAreAddedAndTheTimelineRenumbered) {
  EXPECT_EQ(include(R"([
      {"id":"u","kind":"userMessage"},
      {"id":"llm_1","kind":"llm","seq":1},
      {"id":"t1","kind":"toolCall","toolName":"exec","callId":"c1","seq":2,"codeChildren":[3,{"id":"k1","kind":"toolCall"},"x",{"kind":"note","parentId":"old"}]},
      {"id":"llm_2","kind":"llm","seq":3},
      {"kind":"toolCall"}])"),
            lines(R"([
      {"id":"u","kind":"userMessage"},
      {"id":"llm_1","kind":"llm","seq":1},
      {"id":"t1","kind":"toolCall","toolName":"exec","callId":"c1","seq":2},
      {"id":"k1","kind":"toolCall","parentId":"t1","seq":3},
      {"kind":"note","parentId":"t1"},
      {"id":"llm_2","kind":"llm","seq":4},
      {"kind":"toolCall","seq":5}])"));
}

// Renumbering depends on a child being added, not on codeChildren being present. The key is
// removed here, yet seq 9 stays and the unnumbered items stay unnumbered.
TEST_F(Evidence, WithoutAddedChildrenNothingIsRenumbered) {
  const char* items =
      R"([{"id":"a","kind":"llm","seq":9},{"id":"b","kind":"toolCall","codeChildren":[1,"x"]},{"kind":"llm"}])";
  EXPECT_EQ(include(items), lines(R"([{"id":"a","kind":"llm","seq":9},{"id":"b","kind":"toolCall"},{"kind":"llm"}])"));
}

// The trace is looked up by callId, under "code-trace:" plus the id, for exec items that have no
// codeChildren key. A null value still counts as present, so x4 gets no children. The fourth item
// has no id, so its children carry a null parentId; they repeat step1 and step2, as children are
// not checked for duplicate ids.
TEST_F(Evidence, ExecItemsWithoutCodeChildrenReadTheirTrace) {
  history_test::add_work_state(db, "s1", "code-trace:c1",
                               R"([{"id":"step1","kind":"toolCall"},7,{"id":"step2","kind":"llm"}])");
  // A body that is valid JSON but not an array adds nothing and is no error.
  history_test::add_work_state(db, "s1", "code-trace:c2", R"({"not":"an array"})");
  history_test::add_work_state(db, "s1", "code-trace:c3", R"([{"id":"never"}])");
  EXPECT_EQ(include(R"([
      {"id":"x1","kind":"toolCall","toolName":"exec","callId":"c1"},
      {"id":"x2","kind":"toolCall","toolName":"exec","callId":"c2"},
      {"id":"x3","kind":"toolCall","toolName":"read_file","callId":"c3"},
      {"kind":"toolCall","toolName":"exec","callId":"c1"},
      {"id":"x4","kind":"toolCall","toolName":"exec","callId":"c1","codeChildren":null}])"),
            lines(R"([
      {"id":"x1","kind":"toolCall","toolName":"exec","callId":"c1","seq":1},
      {"id":"step1","kind":"toolCall","parentId":"x1","seq":2},
      {"id":"step2","kind":"llm","parentId":"x1","seq":3},
      {"id":"x2","kind":"toolCall","toolName":"exec","callId":"c2","seq":4},
      {"id":"x3","kind":"toolCall","toolName":"read_file","callId":"c3","seq":5},
      {"kind":"toolCall","toolName":"exec","callId":"c1","seq":6},
      {"id":"step1","kind":"toolCall","parentId":null,"seq":7},
      {"id":"step2","kind":"llm","parentId":null,"seq":8},
      {"id":"x4","kind":"toolCall","toolName":"exec","callId":"c1","seq":9}])"));
}

// The emitted order is item, then each child with its own phases, then the phases of the item.
// Phases get neither seq nor parentId.
TEST_F(Evidence, PhasesFollowTheirItemAndItsChildren) {
  // Only the first p1 survives: u is the id of an item, the second p1 is a repeat, one entry has
  // no id, and p2 has already been placed under k1.
  history_test::add_work_state(
      db, "s1", "ui-phase:t1",
      R"([{"id":"p1","kind":"phase"},{"id":"u"},{"id":"p1","kind":"again"},{"kind":"no id"},{"id":"p2"}])");
  history_test::add_work_state(db, "s1", "ui-phase:k1",
                               R"([{"id":"p3","kind":"phase"},{"id":"p2","kind":"first here"}])");
  // k1 is refused although it appears later, so item and child ids must be known before phases are
  // placed. The empty id is kept despite the llm item with the same empty id.
  history_test::add_work_state(db, "s1", "ui-phase:u",
                               R"([{"id":"k1","kind":"clashes with a later item"},{"id":"","kind":"empty id"}])");
  // This row is never read: an item with an empty id has no phases looked up.
  history_test::add_work_state(db, "s1", "ui-phase:", R"([{"id":"from an empty id"}])");
  EXPECT_EQ(include(R"([
      {"id":"u","kind":"userMessage"},
      {"id":"t1","kind":"toolCall","codeChildren":[{"id":"k1","kind":"toolCall"},{"kind":"toolCall"}]},
      {"id":"","kind":"llm"},
      {"id":"after","kind":"llm"}])"),
            lines(R"([
      {"id":"u","kind":"userMessage"},
      {"id":"","kind":"empty id"},
      {"id":"t1","kind":"toolCall","seq":1},
      {"id":"k1","kind":"toolCall","parentId":"t1","seq":2},
      {"id":"p3","kind":"phase"},
      {"id":"p2","kind":"first here"},
      {"kind":"toolCall","parentId":"t1","seq":3},
      {"id":"p1","kind":"phase"},
      {"id":"","kind":"llm","seq":4},
      {"id":"after","kind":"llm","seq":5}])"));
}

TEST_F(Evidence, ABodyThatIsNotTextFailsTheCall) {
  // The X'' literal stores a blob, so the column type is what fails the read, before any JSON
  // parsing.
  ASSERT_TRUE(db.execute("INSERT INTO work_state (session_id, kind, body) VALUES ('s1', 'ui-phase:a', X'5B5D')"));
  auto got = history::include_evidence(db, "s1", {Json{{"id", "a"}, {"kind", "llm"}}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, history::Error::Kind::Storage);
}

TEST_F(Evidence, WithoutTheTableTheStatementFails) {
  tovira::testing::TempHome h;
  auto old = history_test::create_store(h.path(), {.transcript = true, .work_state = false});
  // Fails even with no items to extend. A caller has to find out whether the table exists first;
  // stored_history reads a store without it successfully.
  auto got = history::include_evidence(old, "s1", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, history::Error::Kind::Storage);
}

}  // namespace
