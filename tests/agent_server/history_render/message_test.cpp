#include "agent_server/history/message.hpp"

#include <gtest/gtest.h>

#include "platform/sqlite/sqlite.hpp"
#include "tests/agent_server/history_render/store.hpp"
#include "tests/support/temp_home.hpp"

namespace history = tovira_app_server::history;
namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
using history_test::Json;

namespace {

TEST(MessageRecord, RoleAndContentOnlyTakeTheDefaults) {
  auto m = history::parse_message(R"({"Role":"assistant","Content":"hi"})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->role, "assistant");
  EXPECT_EQ(m->content, "hi");
  EXPECT_EQ(m->id, "");
  EXPECT_EQ(m->request_id, "");
  EXPECT_EQ(m->tool_call_id, "");
  EXPECT_EQ(m->at, 0);
  EXPECT_FALSE(m->images || m->shown || m->tool_calls || m->artifacts || m->sources || m->output_content ||
               m->sampling);
}

TEST(MessageRecord, ReadsEveryKnownKey) {
  auto m = history::parse_message(R"({
    "ID":"user_1","RequestID":"r","Role":"user","Content":"c","At":-5,"Images":["a",1],
    "Shown":{"Hidden":true,"Text":"t","Images":null,"References":[{"ID":"s1","Title":"T"},{"id":"s2"}]},
    "ToolCalls":[{"id":"c1","name":"read_file","arguments":"{}"}],"ToolCallID":"c0",
    "artifacts":["generated/x.png"],"sources":[{"url":"u"}],"outputContent":[{"type":"image"}],
    "sampling":{"toolFailed":true}})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->id, "user_1");
  EXPECT_EQ(m->request_id, "r");
  EXPECT_EQ(m->at, -5);
  ASSERT_TRUE(m->images);
  EXPECT_EQ(json::dump(Json(*m->images)), R"(["a",1])");
  ASSERT_TRUE(m->shown);
  EXPECT_TRUE(m->shown->hidden);
  EXPECT_EQ(m->shown->text, "t");
  EXPECT_FALSE(m->shown->images);
  ASSERT_TRUE(m->shown->references);
  ASSERT_EQ(m->shown->references->size(), 2u);
  EXPECT_EQ((*m->shown->references)[0].id, "s1");
  EXPECT_EQ((*m->shown->references)[0].title, "T");
  EXPECT_EQ((*m->shown->references)[1].id, "s2");
  EXPECT_EQ((*m->shown->references)[1].title, "");
  ASSERT_TRUE(m->tool_calls);
  ASSERT_EQ(m->tool_calls->size(), 1u);
  EXPECT_EQ((*m->tool_calls)[0].name, "read_file");
  EXPECT_EQ((*m->tool_calls)[0].arguments, "{}");
  EXPECT_EQ(m->tool_call_id, "c0");
  EXPECT_EQ(*m->artifacts, std::vector<std::string>{"generated/x.png"});
  EXPECT_EQ(m->sources->size(), 1u);
  EXPECT_EQ(m->output_content->size(), 1u);
  EXPECT_EQ(json::dump(*m->sampling), R"({"toolFailed":true})");
}

TEST(MessageRecord, PositionalFormsFollowTheFieldOrder) {
  auto m = history::parse_message(
      R"(["id1","req","assistant","text",7,null,[false,"shown"],[["c1","exec","{}"]],"",null,null,null,{"a":1}])");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->id, "id1");
  EXPECT_EQ(m->request_id, "req");
  EXPECT_EQ(m->role, "assistant");
  EXPECT_EQ(m->content, "text");
  EXPECT_EQ(m->at, 7);
  ASSERT_TRUE(m->shown);
  EXPECT_EQ(m->shown->text, "shown");
  ASSERT_TRUE(m->tool_calls);
  EXPECT_EQ((*m->tool_calls)[0].id, "c1");
  EXPECT_TRUE(m->sampling);

  auto short_form = history::parse_message(R"(["only-id"])");
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->id, "only-id");
  EXPECT_EQ(short_form->role, "");
}

TEST(MessageRecord, UnknownKeysAreSkippedWhateverTheyHold) {
  // Repeats inside values that are not read field by field are not refused either.
  auto m = history::parse_message(
      R"({"providerState":{"x":1,"x":2},"AgentAssigned":true,"Role":"user","Audio":null,"sampling":{"k":1,"k":2}})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->role, "user");
  EXPECT_EQ(json::dump(*m->sampling), R"({"k":2})");
}

TEST(MessageRecord, NullSamplingIsNoSampling) {
  auto m = history::parse_message(R"({"sampling":null,"Images":null,"Shown":null,"ToolCalls":null})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->sampling || m->images || m->shown || m->tool_calls);
}

TEST(MessageRecord, ReferencesAcceptBothSpellings) {
  auto upper = history::parse_message(R"({"Shown":{"References":[{"ID":"a","Title":"b"}]}})");
  auto lower = history::parse_message(R"({"Shown":{"References":[{"id":"a","title":"b"}]}})");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ((*upper->shown->references)[0].id, (*lower->shown->references)[0].id);
  EXPECT_EQ((*upper->shown->references)[0].title, (*lower->shown->references)[0].title);
}

TEST(MessageRecord, RefusesMalformedRecords) {
  struct Case {
    const char* body;
    const char* error;  // a part of the expected error text
  };
  const Case cases[] = {
      {R"({"Content":null})", "invalid type: null, expected a string"},
      {R"({"ID":3})", "invalid type: integer `3`, expected a string"},
      {R"({"At":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"At":9223372036854775808})", "expected i64"},
      {R"({"At":"5"})", "expected i64"},
      {R"({"Role":"user","Role":"tool"})", "duplicate field `Role`"},
      {R"({"ToolCalls":[{"id":"c","name":"n"}]})", "missing field `arguments`"},
      {R"({"ToolCalls":[{"name":"n","arguments":"{}"}]})", "missing field `id`"},
      {R"({"ToolCalls":[{"id":"c","name":"n","arguments":{}}]})", "invalid type: map, expected a string"},
      {R"({"ToolCalls":[{"id":"c","id":"d","name":"n","arguments":""}]})", "duplicate field `id`"},
      {R"({"ToolCalls":[["c","n"]]})", "struct ToolCall with 3 elements"},
      {R"({"ToolCalls":{}})", "expected a sequence"},
      {R"({"Shown":"text"})", "expected struct Shown"},
      {R"({"Shown":{"Hidden":null}})", "expected a boolean"},
      {R"({"Shown":{"Text":"a","Text":"b"}})", "duplicate field `Text`"},
      {R"({"Shown":{"References":[{"title":"no id"}]}})", "missing field `id`"},
      {R"({"Shown":{"References":[{"id":"a","ID":"b"}]}})", "duplicate field `id`"},
      {R"({"artifacts":["a",2]})", "expected a string"},
      {R"({"Images":"a.png"})", "expected a sequence"},
      {R"("text")", "expected struct Message"},
      {R"(42)", "expected struct Message"},
      {R"(["","","","",0,null,null,null,"",null,null,null,null,"extra"])", "struct Message with 13 elements"},
      {R"({"Role":"user"} trailing)", "parse error"},
      {R"({"Role":"user")", "parse error"},
  };
  for (const Case& c : cases) {
    auto m = history::parse_message(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error().kind, history::Error::Kind::Json) << c.body;
    EXPECT_NE(m.error().message.find(c.error), std::string::npos) << c.body << " -> " << m.error().message;
  }
}

TEST(MessageRecord, MessageListIsAnArrayOrNull) {
  auto null_list = history::parse_message_list("null");
  ASSERT_TRUE(null_list);
  EXPECT_TRUE(null_list->empty());
  auto list = history::parse_message_list(R"([{"Role":"user"},{"Role":"assistant"}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].role, "assistant");
  EXPECT_FALSE(history::parse_message_list(R"({"Role":"user"})"));
  auto repeated = history::parse_message_list(R"([{"Role":"a"},{"ID":"x","ID":"y"}])");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().message.find("duplicate field `ID`"), std::string::npos);
}

class ReadMessages : public ::testing::Test {
 protected:
  tovira::testing::TempHome home;
};

TEST_F(ReadMessages, TranscriptRowsComeInSequenceOrderAndTheColumnIsIgnored) {
  auto db = history_test::create_store(home.path());
  history_test::add_session(db, "s1", "{}", "not even json");
  history_test::add_session(db, "s2");
  // Rows stored out of sequence order, interleaved with another session's.
  ASSERT_TRUE(db.execute("INSERT INTO transcript (session_id,message_id,body,sequence) VALUES ('s1','b',?,20)",
                         R"({"ID":"b","Role":"assistant"})"));
  ASSERT_TRUE(db.execute("INSERT INTO transcript (session_id,message_id,body,sequence) VALUES ('s2','x',?,15)",
                         R"({"ID":"x"})"));
  ASSERT_TRUE(db.execute("INSERT INTO transcript (session_id,message_id,body,sequence) VALUES ('s1','a',?,10)",
                         R"({"ID":"a","Role":"user"})"));
  auto typed = history::read_messages(db, "s1", "not even json");
  ASSERT_TRUE(typed) << typed.error().message;
  ASSERT_EQ(typed->size(), 2u);
  EXPECT_EQ((*typed)[0].id, "a");
  EXPECT_EQ((*typed)[1].id, "b");
  auto raw = history::read_raw_messages(db, "s1", "not even json");
  ASSERT_TRUE(raw);
  EXPECT_EQ(history_test::dumps(*raw),
            (std::vector<std::string>{R"({"ID":"a","Role":"user"})", R"({"ID":"b","Role":"assistant"})"}));
}

TEST_F(ReadMessages, FallsBackToTheMessagesColumn) {
  const std::string column = R"([{"ID":"m1","Role":"user","providerState":{"k":1}},{"ID":"m2","Role":"assistant"}])";
  struct Case {
    const char* name;
    bool transcript_table;
    bool other_session_rows;
  };
  for (const Case c : {Case{"no transcript table", false, false}, Case{"no rows at all", true, false},
                       Case{"rows of another session only", true, true}}) {
    tovira::testing::TempHome h;
    auto db = history_test::create_store(h.path(), {.transcript = c.transcript_table});
    history_test::add_session(db, "s1", "{}", column);
    if (c.other_session_rows) {
      history_test::add_session(db, "s2");
      history_test::add_transcript(db, "s2", "x", R"({"ID":"x"})");
    }
    auto typed = history::read_messages(db, "s1", column);
    ASSERT_TRUE(typed) << c.name << ": " << typed.error().message;
    ASSERT_EQ(typed->size(), 2u) << c.name;
    EXPECT_EQ((*typed)[1].id, "m2") << c.name;
    auto raw = history::read_raw_messages(db, "s1", column);
    ASSERT_TRUE(raw) << c.name;
    EXPECT_EQ(json::dump((*raw)[0]), R"({"ID":"m1","Role":"user","providerState":{"k":1}})") << c.name;
  }
}

TEST_F(ReadMessages, EmptyColumnFormsGiveNoRecords) {
  auto db = history_test::create_store(home.path(), {.transcript = false});
  for (const char* column : {"null", "", "[]"}) {
    auto typed = history::read_messages(db, "s1", column);
    ASSERT_TRUE(typed) << column;
    EXPECT_TRUE(typed->empty()) << column;
    auto raw = history::read_raw_messages(db, "s1", column);
    ASSERT_TRUE(raw) << column;
    EXPECT_TRUE(raw->empty()) << column;
  }
  for (const char* column : {"{}", "\"x\"", "[", " "}) {
    EXPECT_FALSE(history::read_messages(db, "s1", column)) << column;
    EXPECT_FALSE(history::read_raw_messages(db, "s1", column)) << column;
  }
}

TEST_F(ReadMessages, OneBadRowFailsTheWholeCall) {
  auto db = history_test::create_store(home.path());
  history_test::add_session(db, "s1");
  history_test::add_transcript(db, "s1", "a", R"({"ID":"a"})");
  history_test::add_transcript(db, "s1", "b", R"({"ID":"b","Content":null})");
  auto typed = history::read_messages(db, "s1", R"([{"ID":"fallback"}])");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().kind, history::Error::Kind::Json);
  // The untyped form takes any JSON value as a body.
  auto raw = history::read_raw_messages(db, "s1", "");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 2u);
}

TEST_F(ReadMessages, ABodyThatIsNotTextIsAStorageError) {
  auto db = history_test::create_store(home.path());
  history_test::add_session(db, "s1");
  ASSERT_TRUE(db.execute("INSERT INTO transcript (session_id,message_id,body) VALUES ('s1','a',X'7B7D')"));
  for (bool typed : {true, false}) {
    auto error =
        typed ? history::read_messages(db, "s1", "").error() : history::read_raw_messages(db, "s1", "").error();
    EXPECT_EQ(error.kind, history::Error::Kind::Storage);
    EXPECT_NE(error.code, 0);
  }
}

TEST_F(ReadMessages, HasTableSeesOnlyTables) {
  auto db = history_test::create_store(home.path(), {.transcript = true, .work_state = false});
  ASSERT_TRUE(db.exec("CREATE VIEW recent AS SELECT id FROM sessions; CREATE INDEX by_title ON sessions(title);"));
  struct Case {
    const char* name;
    bool exists;
  };
  for (const Case c : {Case{"sessions", true}, Case{"transcript", true}, Case{"work_state", false},
                       Case{"recent", false}, Case{"by_title", false}, Case{"SESSIONS", false}}) {
    auto r = history::has_table(db, c.name);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.exists) << c.name;
  }
}

TEST(LegacyIds, FixtureHistoryGetsOneDistinctIdPerRecord) {
  Json records = history_test::fixture("records.json");
  Json expected = history_test::fixture("transcript_ids.json");
  auto ids = history::transcript_ids(std::vector<Json>(records.begin(), records.end()));
  EXPECT_EQ(Json(ids), expected);
}

TEST(LegacyIds, MissingEmptyRepeatedAndClashingIds) {
  struct Case {
    const char* name;
    const char* records;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"kept", R"([{"ID":"a"},{"ID":"b"}])", {"a", "b"}},
      {"missing, empty, null, number",
       R"([{"Role":"user"},{"ID":""},{"ID":null},{"ID":7},"not an object"])",
       {"kesh-legacy-0", "kesh-legacy-1", "kesh-legacy-2", "kesh-legacy-3", "kesh-legacy-4"}},
      {"repeated", R"([{"ID":"a"},{"ID":"a"},{"ID":"a"}])", {"a", "kesh-legacy-1", "kesh-legacy-2"}},
      {"own id equals a legacy id", R"([{"ID":"kesh-legacy-1"},{}])", {"kesh-legacy-0", "kesh-legacy-1"}},
      {"chain of clashes",
       R"([{"ID":"kesh-legacy-1"},{"ID":"kesh-legacy-2"},{}])",
       {"kesh-legacy-0", "kesh-legacy-1", "kesh-legacy-2"}},
      {"own legacy form at its own place", R"([{"ID":"kesh-legacy-0"},{"ID":"b"}])", {"kesh-legacy-0", "b"}},
  };
  for (const Case& c : cases) {
    Json records = MUST(json::parse(c.records));
    EXPECT_EQ(history::transcript_ids(std::vector<Json>(records.begin(), records.end())), c.ids) << c.name;
  }
  EXPECT_EQ(history::legacy_message_id(12), "kesh-legacy-12");
}

TEST_F(ReadMessages, CopyToTranscriptKeepsOrderAndNeverBreaksUniqueness) {
  auto db = history_test::create_store(home.path());
  Json records = history_test::fixture("records.json");
  history_test::add_session(db, "s1", "{}", json::dump(records));
  std::vector<Json> list(records.begin(), records.end());
  auto copied = history::copy_to_transcript(db, "s1", list);
  ASSERT_TRUE(copied) << copied.error().message;

  auto st = MUST(db.prepare("SELECT message_id, body FROM transcript WHERE session_id = 's1' ORDER BY sequence"));
  std::vector<std::string> ids, bodies;
  while (MUST(st.step())) {
    ids.push_back(st.text(0));
    bodies.push_back(st.text(1));
  }
  EXPECT_EQ(Json(ids), history_test::fixture("transcript_ids.json"));
  EXPECT_EQ(bodies, history_test::dumps(list));
  // The copied rows now come back instead of the column, unchanged.
  auto raw = history::read_raw_messages(db, "s1", "[]");
  ASSERT_TRUE(raw);
  EXPECT_EQ(history_test::dumps(*raw), history_test::dumps(list));
}

TEST_F(ReadMessages, CopyFailureIsAStorageError) {
  auto db = history_test::create_store(home.path());
  // No session row: the foreign key refuses the rows.
  auto copied = history::copy_to_transcript(db, "missing", {Json{{"ID", "a"}}});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, history::Error::Kind::Storage);
}

}  // namespace
