// A long conversation's stored records are rendered into wire items once and reused by
// the turns that follow. Whatever was reused, every turn's conversation is what rendering
// the whole stored history gives, and every change to older messages is seen.
#include <gtest/gtest.h>
#include <malloc.h>

#include "agent_server/session_store/store.hpp"
#include "agent_server/turn/finish.hpp"
#include "agent_server/turn/history_cache.hpp"
#include "agent_server/turn/wire.hpp"
#include "agent_server/turn/wire_cache.hpp"
#include "platform/base64/base64.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
namespace session_store = tovira_app_server::session_store;
namespace cm = tovira_app_server::chat_model;
using cm::ChatModel;

// Stored records of every kind the model reads, over 64 KiB in all; image references only
// for a model that reads descriptions instead of images.
Json long_history(int count, bool images) {
  Json out = Json::array();
  out.push_back(Json::object({{"ID", "sys"}, {"Role", "system"}, {"Content", "old instructions"}}));
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    switch (i % 6) {
      case 0:
        out.push_back(Json::object({{"ID", "u" + n},
                                    {"Role", "user"},
                                    {"Content", "question " + n + " é 中文 😀 \"q\" \\ \t\x01"},
                                    {"audioTranscript", "spoken words"}}));
        if (images) out.back()["Images"] = Json::array({"/nowhere/picture.png"});
        break;
      case 1:
        out.push_back(Json::object(
            {{"ID", "a" + n},
             {"Role", "assistant"},
             {"Content", i % 4 == 1 ? "" : "Looking"},
             {"ToolCalls", Json::array({Json::object({{"id", "c" + n}, {"name", "read_file"}, {"arguments", "{}"}})})},
             {"providerState", Json::object({{"providerId", 0}, {"output", Json::array()}})}}));
        break;
      case 2:
        out.push_back(Json::object({{"ID", "t" + n},
                                    {"Role", "tool"},
                                    {"Content", (i % 4 == 0 ? "Error: " : "") + std::string(300, 'r')},
                                    {"ToolCallID", "c" + std::to_string(i - 1)},
                                    {"sampling", Json::object({{"toolFailed", i % 8 == 2}})}}));
        break;
      case 3:
        out.push_back(Json::object({{"ID", "d" + n},
                                    {"Role", "user"},
                                    {"Content", "described"},
                                    {"Shown", Json::object({{"Images", Json::array()}})},
                                    {"visionDescription", "a cat"}}));
        if (images) out.back()["Shown"]["Images"].push_back("x.png");
        break;
      case 4:
        out.push_back(Json::object({{"ID", "o" + n}, {"Role", "other"}, {"Content", "not for the model"}}));
        break;
      default:
        out.push_back(Json::object({{"ID", "e" + n}, {"Role", "assistant"}, {"Content", "answer " + n + "\n\nmore"}}));
    }
  }
  return out;
}

// The protocol, and whether the model reads images itself.
using Setting = std::tuple<std::string, bool>;

class WireReuse : public ::testing::TestWithParam<Setting>, protected LoopFixture {
 protected:
  void SetUp() override {
    turn::wire_cache::clear();
    turn::history_cache::clear();
    sid = start_session();
  }
  std::string start_session() {
    auto [protocol, direct] = GetParam();
    return start(R"(,"apiProtocol":")" + protocol + R"(","capabilities":{"vision":")" +
                 (direct ? "supported" : "unsupported") + "\"}");
  }
  Json history(int count) { return long_history(count, !std::get<1>(GetParam())); }
  void TearDown() override { turn::wire_cache::clear(); }

  void store(const std::string& id, const std::string& text) {
    auto conn = session_store::open_existing_for_write(h.agent_home());
    ASSERT_TRUE(conn && *conn);
    ASSERT_TRUE((*conn)->execute("UPDATE sessions SET messages=? WHERE id=?", text, id));
  }
  std::string stored(const std::string& id) {
    auto conn = session_store::open_read(h.agent_home());
    EXPECT_TRUE(conn && *conn);
    auto st = (*conn)->prepare("SELECT messages FROM sessions WHERE id=?");
    EXPECT_TRUE(st && st->bind(1, id) && st->step());
    return st->text(0);
  }

  // Admits a turn on `id` and checks its conversation against the whole history rendered
  // anew; `reused` says whether stored items had to come from an earlier turn.
  turn::Turn admit_checked(const std::string& id, bool reused, const std::string& label) {
    Json before = J(stored(id));
    turn::Turn t = admit(id, "next question " + std::to_string(next), "r" + std::to_string(next));
    ++next;
    const turn::Checkpoint& c = t.checkpoint;
    auto wire = turn::wire_messages(before, c.instructions, c.turn_text, {}, c.direct_images, c.profile, std::nullopt);
    EXPECT_TRUE(wire) << label;
    auto protocol = *cm::protocol_of(c.profile);
    auto body =
        cm::encode_body(protocol, c.profile, std::move(*wire), std::nullopt, cm::origin_of(c.profile, protocol));
    EXPECT_TRUE(body) << label;
    std::string key(cm::list_key(protocol));
    EXPECT_EQ(t.model->request().run_items() != nullptr, reused) << label;
    std::string text = t.model->request().sent_text();
    uint64_t estimate = t.model->request().estimate();
    const Json& whole = t.model->body();
    EXPECT_EQ(json::dump(whole[key]), json::dump((*body)[key])) << label;
    EXPECT_EQ(text, json::dump(whole)) << label;
    EXPECT_EQ(estimate, cm::estimate_value(whole)) << label;
    return t;
  }

  void answer(const std::string& id, const turn::Turn& t) {
    std::string n = std::to_string(next);
    std::vector<Json> round = {
        Json::object({{"ID", "msg_" + n},
                      {"Role", "assistant"},
                      {"Content", "Looking 中"},
                      {"ToolCalls", Json::array({Json::object(
                                        {{"id", "k" + n}, {"name", "read_file"}, {"arguments", R"({"p":1})"}})})}}),
        Json::object({{"ID", "tool_" + n}, {"Role", "tool"}, {"Content", "result"}, {"ToolCallID", "k" + n}}),
        Json::object({{"ID", "end_" + n}, {"Role", "assistant"}, {"Content", "done"}})};
    auto done = turn::finish(h.agent_home(), id, t.turn_id, round, "completed");
    ASSERT_TRUE(done) << done.error().text();
  }

  std::string sid;
  int next = 0;
};

TEST_P(WireReuse, EveryTurnSeesTheWholeHistoryAsRenderedAnew) {
  std::string seeded = json::dump(history(1200));
  ASSERT_GT(seeded.size(), turn::wire_cache::kMinText);
  store(sid, seeded);
  // The first turn renders everything; the following ones reuse it and render what the
  // turns before them stored.
  for (int i = 0; i < 3; ++i) {
    turn::Turn t = admit_checked(sid, true, "turn " + std::to_string(i));
    answer(sid, t);
  }

  // Another writer changes an older message (same length): nothing stale is sent.
  std::string edited = stored(sid);
  std::size_t at = edited.find("answer 11\\n");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 9, "ANSWER 11");
  store(sid, edited);
  turn::Turn after_edit = admit_checked(sid, true, "after another writer");
  EXPECT_NE(json::dump(after_edit.model->body()).find("ANSWER 11"), std::string::npos);
  answer(sid, after_edit);

  // Compaction keeps only the newer messages: the shorter array is rendered anew.
  Json kept = J(stored(sid));
  Json compacted = Json::array();
  for (std::size_t i = 200; i < kept.size(); ++i) compacted.push_back(kept[i]);
  store(sid, json::dump(compacted));
  answer(sid, admit_checked(sid, true, "after compaction"));

  // A fork holds the same text under another session; both keep seeing their own.
  std::string fork = start_session();
  store(fork, stored(sid));
  answer(fork, admit_checked(fork, true, "the fork"));
  answer(sid, admit_checked(sid, true, "the original after the fork"));

  // A damaged text is refused and left as it was, whatever was kept of it.
  std::string damaged = stored(sid);
  damaged.insert(damaged.size() - 1, ",");
  store(sid, damaged);
  Json params = Json::object({{"sessionId", sid}, {"requestId", "damaged"}, {"text", "hi"}});
  auto admitted = turn::admit_input(h.agent_home(), h.runtime().database(), h.runtime().turn_services(), params, false);
  EXPECT_FALSE(admitted && std::holds_alternative<turn::Prepared>(*admitted));
  EXPECT_EQ(stored(sid), damaged);
}

TEST_P(WireReuse, ShortConversationsAreRenderedWhole) {
  store(sid, json::dump(history(12)));
  answer(sid, admit_checked(sid, false, "short"));
  answer(sid, admit_checked(sid, false, "short again"));
}

// A short conversation's parsed history is kept from one turn to the next as well, and never
// served stale: its stored array rewritten by this process or edited by another one is what
// the next turn reads.
TEST_P(WireReuse, ShortConversationsAreKeptButNeverStale) {
  store(sid, json::dump(history(3)));
  answer(sid, admit_checked(sid, false, "first"));
  ASSERT_GE(stored(sid).size(), turn::history_cache::kMinText);
  answer(sid, admit_checked(sid, false, "from what was kept"));
  std::string text = stored(sid);
  auto kept = turn::history_cache::take(sid, text);
  ASSERT_TRUE(kept) << "the final save keeps what it wrote";
  EXPECT_EQ(*kept, J(text));
  turn::history_cache::keep(sid, text, std::move(*kept));

  sql("UPDATE sessions SET messages=json_set(messages,'$[1].Content','edited elsewhere') WHERE id='" + sid + "'");
  turn::Turn edited = admit_checked(sid, false, "edited by another process");
  EXPECT_NE(edited.model->request().sent_text().find("edited elsewhere"), std::string::npos);
  answer(sid, edited);

  Json rewritten = J(stored(sid));
  rewritten[2]["Content"] = "rewritten here";
  store(sid, json::dump(rewritten));
  turn::Turn again = admit_checked(sid, false, "rewritten by this process");
  EXPECT_NE(again.model->request().sent_text().find("rewritten here"), std::string::npos);
}

// The kept parse stands for the row's text only while the row's stamp is the one it was kept
// with. Every write of the column from any connection, through any statement, changes the
// stamp; a write made while a trigger is missing leaves no stamp to trust; and what another
// writer stored is never written over by this process's next save.
TEST_P(WireReuse, EveryOtherWriterOfTheArrayIsSeenAndKept) {
  store(sid, json::dump(history(1200)));
  answer(sid, admit_checked(sid, true, "first"));
  struct Writer {
    const char* name;
    std::string statements;  // {} stands for the session's id; the record they add reads "{name}"
  };
  auto added = [](const std::string& text) {
    return "json_insert(messages,'$[#]',json_object('ID','w_" + std::to_string(text.size()) +
           "','Role','user','Content','" + text + "'))";
  };
  const std::vector<Writer> writers = {
      {"another connection", "UPDATE sessions SET messages=" + added("another connection") + " WHERE id='{}'"},
      {"a rolled back write then a real one",
       "BEGIN; UPDATE sessions SET messages='[]' WHERE id='{}'; ROLLBACK;"
       "UPDATE sessions SET messages=" +
           added("a rolled back write then a real one") + " WHERE id='{}'"},
      {"the row replaced whole",
       "INSERT OR REPLACE INTO sessions SELECT id,title,created_at,updated_at,workdir,model,turn_count,config," +
           added("the row replaced whole") + ",archived_at,manual_title FROM sessions WHERE id='{}'"},
      {"the row renamed away and back", "UPDATE sessions SET id='moved' WHERE id='{}'; UPDATE sessions SET messages=" +
                                            added("the row renamed away and back") + ", id='{}' WHERE id='moved'"},
      {"a write with a trigger dropped first", "DROP TRIGGER history_stamp_update; UPDATE sessions SET messages=" +
                                                   added("a write with a trigger dropped first") + " WHERE id='{}'"},
      {"a file made before stamps",
       "DROP TRIGGER IF EXISTS history_stamp_insert; DROP TRIGGER IF EXISTS history_stamp_delete;"
       "DROP TABLE history_stamps; UPDATE sessions SET messages=" +
           added("a file made before stamps") + " WHERE id='{}'"},
  };
  for (const Writer& w : writers) {
    std::string statements = w.statements;
    for (std::size_t at; (at = statements.find("{}")) != std::string::npos;) statements.replace(at, 2, sid);
    sql("PRAGMA foreign_keys=OFF;" + statements);
    turn::Turn t = admit_checked(sid, true, w.name);
    EXPECT_NE(t.model->request().sent_text().find(w.name), std::string::npos) << w.name;
    answer(sid, t);
    EXPECT_NE(stored(sid).find(w.name), std::string::npos) << w.name;
    // The next turn goes on from this process's own save.
    answer(sid, admit_checked(sid, true, std::string(w.name) + ", a turn later"));
  }
}

TEST_P(WireReuse, OtherModelSettingsRenderAnew) {
  store(sid, json::dump(history(600)));
  answer(sid, admit_checked(sid, true, "first"));
  sql("UPDATE sessions SET config=json_set(config,'$.model.temperature',0.5) WHERE id='" + sid + "'");
  answer(sid, admit_checked(sid, true, "other settings"));
  EXPECT_EQ(admit_checked(sid, true, "again").model->body()["temperature"], 0.5);
}

// Images a model reads itself are read anew from their references every turn, so such a
// history is rendered whole each time.
TEST_P(WireReuse, ImagesTheModelReadsAreNeverReused) {
  if (!std::get<1>(GetParam())) GTEST_SKIP() << "only for a model that reads images";
  Json seeded = history(600);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.resize(64, '\0');
  seeded[1]["Images"] = Json::array({tovira::platform::base64::encode(png)});
  store(sid, json::dump(seeded));
  answer(sid, admit_checked(sid, false, "first"));
  answer(sid, admit_checked(sid, false, "second"));
}

// A transcript or description remembered for a message of a long conversation rewrites
// the array; the next turn sees it, from whatever was kept, and the text is the array
// rendered anew, broken bytes in the value included.
TEST_P(WireReuse, RememberedMediaContextIsSeenByTheNextTurn) {
  store(sid, json::dump(history(1200)));
  turn::Turn first = admit_checked(sid, true, "first");
  answer(sid, first);
  for (std::string value : {std::string("the words 中"), std::string("broken \xff bytes")}) {
    std::string before = stored(sid);
    Json expected = J(before);
    for (Json& m : expected)
      if (m["ID"] == first.user_message["ID"]) m["audioTranscript"] = value;
    ASSERT_TRUE(turn::remember_media_context(h.agent_home(), sid, first.user_message, "audioTranscript", value));
    std::string now = stored(sid);
    EXPECT_EQ(now.substr(0, now.find_last_not_of(' ') + 1), json::dump(expected));
    // The value went into the text's room: the row kept its size.
    EXPECT_EQ(now.size(), before.size());
    turn::Turn t = admit_checked(sid, true, "after " + value);
    EXPECT_NE(t.model->request().sent_text().find(json::dump(Json(value)).substr(1, 8)), std::string::npos);
    answer(sid, t);
  }
}

// A tool's picture is replayed after later records, so a history that offers one, or gains
// one, is rendered whole.
TEST_P(WireReuse, ToolImagesToReplayAreNeverReused) {
  if (!std::get<1>(GetParam())) GTEST_SKIP() << "only for a model that reads images";
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.resize(64, '\0');
  Json picture =
      Json::object({{"type", "image"}, {"url", "data:image/png;base64," + tovira::platform::base64::encode(png)}});
  store(sid, json::dump(history(1200)));
  answer(sid, admit_checked(sid, true, "before the picture"));
  Json with_picture = J(stored(sid));
  Json tool = Json::object({{"ID", "tp"},
                            {"Role", "tool"},
                            {"Content", "took a screenshot"},
                            {"ToolCallID", "kp"},
                            {"outputContent", Json::array({picture})}});
  with_picture.push_back(tool);
  store(sid, json::dump(with_picture));
  turn::Turn t = admit_checked(sid, false, "after the picture");
  EXPECT_NE(json::dump(t.model->body()).find(tovira::platform::base64::encode(png)), std::string::npos);
  answer(sid, t);
  answer(sid, admit_checked(sid, false, "a turn later"));

  turn::wire_cache::clear();
  turn::history_cache::clear();
  answer(sid, admit_checked(sid, false, "with nothing kept"));
}

// Once a long conversation is kept, blocks of its size come from the heap and stay there when
// freed: glibc would otherwise map each copy of the text on its own or hand the freed heap top
// back, and every page of the next copy would fault in again.
TEST(HistoryCache, LongTextsAreServedFromTheHeap) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator takes glibc's place, so its tunables and counters say nothing here.
  GTEST_SKIP() << "glibc's allocator is replaced by the sanitizer's";
#endif
  std::string content(turn::history_cache::kLongText, 'a');
  turn::history_cache::keep("s_alloc", "[\"" + content + "\"]", Json::array({content}));
  constexpr std::size_t kBlock = 4 << 20;
  struct mallinfo2 before = mallinfo2();
  volatile char* block = static_cast<volatile char*>(std::malloc(kBlock));
  ASSERT_NE(block, nullptr);
  for (std::size_t i = 0; i < kBlock; i += 4096) block[i] = 1;
  struct mallinfo2 during = mallinfo2();
  std::free(const_cast<char*>(block));
  struct mallinfo2 after = mallinfo2();
  EXPECT_EQ(during.hblks, before.hblks);
  EXPECT_GE(after.fordblks, kBlock);
  turn::history_cache::clear();
}

INSTANTIATE_TEST_SUITE_P(Protocols, WireReuse,
                         ::testing::Combine(::testing::Values("chat-completions", "responses"), ::testing::Bool()));

}  // namespace
