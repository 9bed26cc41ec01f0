// The write side of a turn: messages, submission state and usage rows in one transaction,
// and media notes written back into a stored message.
#include <gtest/gtest.h>

#include <thread>

#include "agent_server/common/shown.hpp"
#include "agent_server/common/texts.hpp"
#include "agent_server/turn/finish.hpp"
#include "agent_server/turn/run.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
namespace usage = tovira_app_server::usage;
using tovira_app_server::common::Shown;
using turn::store_texts::kNoDatabase;
namespace common_texts = tovira_app_server::common::texts;

// The database gone with its companions, as a user removes a store.
void remove_with_log(const std::filesystem::path& database) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database.string() + suffix);
}

class Finish : public ::testing::Test, protected LoopFixture {
 protected:
  void SetUp() override {
    sid = start();
    t = admit(sid, "hi");
    user_id = t.user_message["ID"].get<std::string>();
  }
  std::string state() { return sql("SELECT state FROM submissions"); }
  tovira::platform::Result<void> call(std::vector<Json> messages, std::optional<std::string_view> state,
                                      std::vector<usage::Event> events) {
    return turn::finish_accounted(h.agent_home(), sid, t.turn_id, messages, state, events);
  }
  static usage::Event model_event(int64_t in, int64_t out, int64_t total, std::string detail = "") {
    return usage::Event{usage::ModelUse{in, out, total, "m"}, std::move(detail), 1000, 7, false};
  }
  std::string sid;
  turn::Turn t;
  std::string user_id;
};

TEST_F(Finish, AppendsMessagesThenStateThenUsage) {
  std::string updated = sql("SELECT updated_at FROM sessions");
  Json answer = J(R"({"ID":"msg_1","Role":"assistant","Content":"ok"})");
  std::vector<usage::Event> events{model_event(3, 4, 7),
                                   usage::Event{usage::ToolUse{"read_file", "builtin"}, "", 2000, 5, true}};
  ASSERT_TRUE(call({answer}, "completed", events));
  EXPECT_EQ(sql("SELECT message_id, body FROM transcript ORDER BY sequence"),
            user_id + "|" + json::dump(t.user_message) + "\nmsg_1|" + json::dump(answer) + "\n");
  EXPECT_EQ(sql("SELECT json_array_length(messages), json_extract(messages,'$[1].Content') FROM sessions"), "2|ok\n");
  EXPECT_NE(sql("SELECT updated_at FROM sessions"), updated);
  EXPECT_EQ(state(), "completed\n");
  EXPECT_EQ(sql("SELECT at,session_id='" + sid +
                "',kind,model,input,output,total,tool,source,detail,failed,duration_ms FROM usage_events ORDER BY id"),
            "1000|1|model|m|3|4|7||||0|7\n2000|1|tool||0|0|0|read_file|builtin||1|5\n");
  EXPECT_EQ(sql("SELECT name FROM sqlite_schema WHERE name LIKE 'usage_events%' ORDER BY name"),
            "usage_events\nusage_events_at\n");
}

// A failure that ends the whole transaction (as a full disk does; here a trigger's ROLLBACK)
// while the context usage is written fails the save and leaves nothing of it: no message or
// state may go on in statements of their own.
TEST_F(Finish, AFailureThatEndsTheTransactionLeavesNothing) {
  sql("CREATE TRIGGER ends BEFORE UPDATE OF config ON sessions "
      "WHEN json_type(NEW.config,'$.contextUsage') IS NOT NULL BEGIN SELECT RAISE(ROLLBACK,'gone'); END;");
  turn::ContextUsage context{t.checkpoint.model_config, t.checkpoint.profile, 21};
  std::string before = sql("SELECT messages, updated_at, config FROM sessions");
  Json answer = J(R"({"ID":"msg_1","Role":"assistant","Content":"ok"})");
  std::vector<usage::Event> events{model_event(3, 4, 7)};
  for (bool with_messages : {true, false}) {
    std::vector<Json> messages;
    if (with_messages) messages.push_back(answer);
    testing::internal::CaptureStderr();
    auto saved = turn::finish_accounted(h.agent_home(), sid, t.turn_id, messages, "completed", events, &context);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(saved) << with_messages;
    EXPECT_EQ(saved.error().text(), "gone") << with_messages;
    EXPECT_EQ(sql("SELECT messages, updated_at, config FROM sessions"), before) << with_messages;
    EXPECT_EQ(sql("SELECT count(*) FROM transcript"), "1\n") << with_messages;
    EXPECT_EQ(state(), "running\n") << with_messages;
  }
}

TEST_F(Finish, NothingToWriteStillNeedsTheDatabase) {
  std::string before = sql("SELECT messages, updated_at FROM sessions");
  EXPECT_TRUE(call({}, std::nullopt, {}));
  EXPECT_EQ(sql("SELECT messages, updated_at FROM sessions"), before);
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_schema WHERE name='usage_events'"), "0\n");
  // The file gone but its log still here: the file may be away for a moment, and the log, which
  // holds what the file lacks, stays for it; the failure names the file and what is found there.
  std::filesystem::remove(h.database());
  const std::string log = h.database().string() + "-wal";
  ASSERT_TRUE(std::filesystem::exists(log));
  auto away = call({}, std::nullopt, {});
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().text(), Shown(common_texts::kStoreCannotOpen)
                                     .with(h.database().string())
                                     .with(Shown(common_texts::kStoreLogAlone))
                                     .text());
  EXPECT_TRUE(std::filesystem::exists(log));
  remove_with_log(h.database());
  auto missing = call({}, std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kNoDatabase);
}

TEST_F(Finish, StateMovesOnlyFromRunning) {
  struct Case {
    const char* before;
    const char* asked;
    const char* after;
  };
  for (const Case& c : {Case{"running", "uncertain", "uncertain"}, Case{"dismissed", "completed", "dismissed"},
                        Case{"completed", "uncertain", "completed"}}) {
    sql(std::string("UPDATE submissions SET state='") + c.before + "'");
    EXPECT_TRUE(call({}, c.asked, {}));
    EXPECT_EQ(state(), std::string(c.after) + "\n") << c.before << " -> " << c.asked;
  }
}

TEST_F(Finish, AFailingMessageWriteLeavesNothing) {
  struct Case {
    const char* name;
    Json message;
  };
  for (const Case& c : {Case{"no id", J(R"({"Role":"assistant","Content":"x"})")},
                        Case{"id already stored", J(R"({"ID":")" + user_id + R"(","Role":"assistant"})")}}) {
    auto r = call({J(R"({"ID":"fine","Role":"assistant"})"), c.message}, "completed", {model_event(1, 1, 2)});
    EXPECT_FALSE(r) << c.name;
    EXPECT_EQ(sql("SELECT count(*) FROM transcript"), "1\n") << c.name;
    EXPECT_EQ(state(), "running\n") << c.name;
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_schema WHERE name='usage_events'"), "0\n") << c.name;
  }
}

TEST_F(Finish, AFailingUsageRowDropsOnlyTheUsage) {
  // The table exists with a trigger that refuses the third row of the call.
  sql(std::string(usage::kEventsSchema) +
      "CREATE TRIGGER refuse BEFORE INSERT ON usage_events WHEN NEW.detail='third' BEGIN SELECT RAISE(ABORT,'no "
      "room'); END;");
  testing::internal::CaptureStderr();
  auto r = call({J(R"({"ID":"msg_1","Role":"assistant","Content":"ok"})")}, "completed",
                {model_event(1, 1, 2), model_event(2, 2, 4), model_event(3, 3, 6, "third")});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(err, "Failed to persist usage: no room\n");
  EXPECT_EQ(sql("SELECT count(*) FROM usage_events"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM transcript"), "2\n");
  EXPECT_EQ(state(), "completed\n");
}

TEST_F(Finish, ModelAndToolRowsFillOnlyTheirOwnColumns) {
  ASSERT_TRUE(call({}, std::nullopt,
                   {usage::Event{usage::ToolUse{"load_skill", "builtin"}, "pdf", 5, 1, false}, model_event(0, 0, 0)}));
  EXPECT_EQ(sql("SELECT kind,model,input,output,total,tool,source,detail FROM usage_events ORDER BY id"),
            "tool||0|0|0|load_skill|builtin|pdf\nmodel|m|0|0|0|||\n");
}

TEST_F(Finish, MediaNotesAmendTheFirstStoredCopy) {
  std::string updated = sql("SELECT updated_at FROM sessions");
  ASSERT_TRUE(turn::remember_media_context(h.agent_home(), sid, t.user_message, "audioTranscript", "one"));
  ASSERT_TRUE(turn::remember_media_context(h.agent_home(), sid, t.user_message, "audioTranscript", "two"));
  EXPECT_EQ(sql("SELECT json_extract(body,'$.audioTranscript') FROM transcript"), "two\n");
  EXPECT_EQ(sql("SELECT json_extract(messages,'$[0].audioTranscript') FROM sessions"), "two\n");
  EXPECT_EQ(sql("SELECT updated_at FROM sessions"), updated);

  struct Case {
    Json message;
    const char* error;
  };
  for (const Case& c : {Case{J(R"({"Role":"user"})"), turn::store_texts::kMediaWithoutId},
                        Case{J(R"({"ID":"elsewhere"})"), turn::store_texts::kMediaNotStored}}) {
    auto r = turn::remember_media_context(h.agent_home(), sid, c.message, "visionDescription", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  sql("DELETE FROM transcript");
  auto r = turn::remember_media_context(h.agent_home(), sid, t.user_message, "visionDescription", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), turn::store_texts::kMediaRowMissing);
  EXPECT_EQ(sql("SELECT json_extract(messages,'$[0].visionDescription') FROM sessions"), "\n");
}

TEST(AppendedArray, MatchesRenderingTheWholeArrayAnew) {
  std::vector<Json> added = {J(R"({"ID":"n","Content":"a \"quoted\" word"})"), J(R"({"ID":"m"})")};
  auto anew = [&](const std::string& stored) {
    Json a = J(stored);
    for (const Json& m : added) a.push_back(m);
    return json::dump(a);
  };
  for (const std::string stored : {R"([])", R"([{"ID":"x","Content":"with spaces, \"quotes\" and \\"}])",
                                   R"([ {"ID": "x"} ])", "[\n]", R"([{"ID":"é","n":1.5}])"}) {
    auto out = turn::appended_array(stored, added);
    ASSERT_TRUE(out) << stored;
    EXPECT_EQ(*out, anew(stored)) << stored;
  }
  for (const std::string bad : {"null", R"({"a":1})", "[1,", R"(["unterminated])"})
    EXPECT_FALSE(turn::appended_array(bad, added)) << bad;
}

// Extending the caller's own copy gives the same bytes, whether the copy has room for the new
// records or has to grow, and a long grown copy keeps room for the next ones.
TEST(AppendedArray, ExtendingInPlaceGivesTheSameBytes) {
  std::vector<Json> added = {J(R"({"ID":"n","Content":"a \"quoted\" word"})"), J(R"({"ID":"m"})")};
  std::string long_text = "[" + json::dump(Json::object({{"ID", "x"}, {"Content", std::string(100000, 'c')}})) + "]";
  for (const std::string& stored : {std::string("[]"), std::string(R"([{"ID":"x","Content":"a, \"b\" \\"}])"),
                                    std::string(R"([ {"ID": "x"} ])"), long_text}) {
    std::string expected = turn::appended_array(stored, added).value();
    for (std::size_t room : {std::size_t{0}, std::size_t{4096}}) {
      std::string copy;
      copy.reserve(stored.size() + room);
      copy = stored;
      auto parsed = turn::extended_parsed_array(copy, added);
      ASSERT_TRUE(parsed) << stored;
      EXPECT_EQ(*parsed, expected) << stored;
      if (stored.find(' ') != std::string::npos) continue;
      auto kept = turn::extended_kept_array(copy, added);
      ASSERT_TRUE(kept) << stored;
      EXPECT_EQ(*kept, expected) << stored;
      if (room == 0 && stored.size() > 1000) {
        // The next records go into the room, in the text and in the same buffer.
        const char* buffer = kept->data();
        auto again = turn::extended_kept_array(std::move(*kept), added);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->data(), buffer);
        EXPECT_EQ(again->size(), expected.size());
      }
    }
  }
  EXPECT_FALSE(turn::extended_parsed_array("[1,", added));
}

// The final save compares the session's model with the turn's inside the UPDATE that writes
// the messages: a model stored in another text is still compared as a value, and one another
// writer changed since the admission gets no context usage. Either way the row is rewritten
// once and nothing is printed.
TEST_F(Finish, TheContextUsageFollowsTheModelStoredAtTheSave) {
  struct Case {
    const char* name;
    const char* change;  // run on the stored config before the save, when set
    bool turn_model;     // false: the turn's model is null
    const char* rewrites;
  };
  const Case cases[] = {
      {"the same text", nullptr, true, "2:21"},
      {"the same model in another text",
       R"(UPDATE sessions SET config=replace(config,'"model":"m"','"model":"\u006d"'))", true, "2:21"},
      {"another model", "UPDATE sessions SET config=json_set(config,'$.model.model','other')", true, "2:-"},
      {"no model, none stored", "UPDATE sessions SET config=json_remove(config,'$.model')", false, "2:21"},
      {"no model, one stored", nullptr, false, "2:-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sid = start();
    turn::Turn t = admit(sid, "hi");
    if (c.change) sql(c.change);
    if (c.change && std::string_view(c.name) == "the same model in another text") {
      ASSERT_EQ(sql("SELECT instr(config->'$.model','\\u006d')>0 FROM sessions WHERE id='" + sid + "'"), "1\n");
    }
    sql("DROP TABLE IF EXISTS rewrites; CREATE TABLE rewrites (what TEXT);"
        "DROP TRIGGER IF EXISTS row_rewritten; CREATE TRIGGER row_rewritten AFTER UPDATE ON sessions BEGIN "
        "INSERT INTO rewrites VALUES (json_array_length(NEW.messages) || ':' || "
        "ifnull(json_extract(NEW.config,'$.contextUsage.input'),'-')); END;");
    std::string config = sql("SELECT config FROM sessions WHERE id='" + sid + "'");
    turn::ContextUsage context{c.turn_model ? t.checkpoint.model_config : Json(), t.checkpoint.profile, 21};
    Json answer = J(R"({"ID":"msg_1","Role":"assistant","Content":"ok"})");
    testing::internal::CaptureStderr();
    std::vector<Json> messages{answer};
    auto saved = turn::finish_accounted(h.agent_home(), sid, t.turn_id, messages, "completed", {}, &context);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(err, "");
    EXPECT_EQ(sql("SELECT group_concat(what, ' ') FROM rewrites"), std::string(c.rewrites) + "\n");
    if (std::string_view(c.rewrites).ends_with("-")) {
      EXPECT_EQ(sql("SELECT config FROM sessions WHERE id='" + sid + "'"), config);
    } else {
      EXPECT_EQ(sql("SELECT json_extract(config,'$.contextUsage.input') FROM sessions WHERE id='" + sid + "'"), "21\n");
    }
    EXPECT_EQ(sql("SELECT state FROM submissions WHERE session_id='" + sid + "'"), "completed\n");
  }
}

// A warm-up run on the thread that then saves hands the save its connection and write
// transaction; one dropped unused, or run for a home without a database, leaves the file to
// other writers and the save to report as ever.
TEST_F(Finish, ASaveTakesTheTransactionItsThreadOpenedAhead) {
  auto outside_write = [&] {
    int status = -1;
    tovira::testing::run_command(
        "sqlite3 " + tovira::testing::shell_quote(h.database().string()) + " 'BEGIN IMMEDIATE; COMMIT;' 2>&1", &status);
    return status == 0;
  };
  Json answer = J(R"({"ID":"msg_1","Role":"assistant","Content":"ok"})");
  {
    auto warm = turn::open_ahead(h.agent_home());
    warm();
    EXPECT_FALSE(outside_write());  // the write lock is held from here
    ASSERT_TRUE(call({answer}, "completed", {model_event(3, 4, 7)}));
    EXPECT_TRUE(outside_write());  // committed: taken and ended by the save
  }
  EXPECT_EQ(sql("SELECT json_array_length(messages) FROM sessions"), "2\n");
  EXPECT_EQ(state(), "completed\n");
  EXPECT_EQ(sql("SELECT count(*) FROM usage_events"), "1\n");
  {
    auto warm = turn::open_ahead(h.agent_home());
    warm();
  }
  EXPECT_TRUE(outside_write());
  // One run and dropped on another thread leaves nothing for this thread to take.
  std::thread([&] {
    auto warm = turn::open_ahead(h.agent_home());
    warm();
  }).join();
  EXPECT_TRUE(outside_write());
  sql("UPDATE submissions SET state='running'");
  EXPECT_TRUE(call({}, "uncertain", {}));
  EXPECT_EQ(state(), "uncertain\n");
  remove_with_log(h.database());
  auto warm = turn::open_ahead(h.agent_home());
  warm();
  auto missing = call({}, std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kNoDatabase);
}

TEST_F(Finish, AbandonMarksTheSubmissionUncertain) {
  turn::abandon(std::move(t));
  EXPECT_EQ(state(), "uncertain\n");
  EXPECT_EQ(sql("SELECT count(*) FROM transcript"), "1\n");
}

}  // namespace
