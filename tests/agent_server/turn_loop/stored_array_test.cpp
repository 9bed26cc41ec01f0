// The session's stored message array over many turns: each turn's preparation and final
// save extend the stored text, and the result must be what rendering the whole array anew
// after every step gave.
#include <gtest/gtest.h>

#include "agent_server/session_store/store.hpp"
#include "agent_server/turn/finish.hpp"
#include "agent_server/turn/stored_room.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
namespace session_store = tovira_app_server::session_store;

// 600 messages, past the size from which the parsed array is kept between turns.
std::string long_conversation() {
  Json seeded = Json::array();
  for (int i = 0; i < 600; ++i)
    seeded.push_back(Json::object({{"ID", "m" + std::to_string(i)},
                                   {"Role", i % 2 == 0 ? "user" : "assistant"},
                                   {"Content", "message " + std::to_string(i) + std::string(150, '.')}}));
  return json::dump(seeded);
}

class StoredArray : public ::testing::Test, protected LoopFixture {
 protected:
  void SetUp() override { sid = start(); }

  void store(const std::string& text) {
    auto conn = session_store::open_existing_for_write(h.agent_home());
    ASSERT_TRUE(conn && *conn);
    ASSERT_TRUE((*conn)->execute("UPDATE sessions SET messages=? WHERE id=?", text, sid));
  }
  std::string stored() {
    auto conn = session_store::open_read(h.agent_home());
    EXPECT_TRUE(conn && *conn);
    auto st = (*conn)->prepare("SELECT messages FROM sessions WHERE id=?");
    EXPECT_TRUE(st && st->bind(1, sid) && st->step());
    return st->text(0);
  }

  // Runs `turns` turns (admission, then a final save of an answer with a tool call and the
  // tool's result) and returns every message they added, in order.
  std::vector<Json> run_turns(int turns) {
    std::vector<Json> added;
    for (int i = 0; i < turns; ++i) {
      std::string n = std::to_string(next++);
      turn::Turn t = admit(sid, "question " + n + " with \"quotes\", é and 中文", "r" + n);
      added.push_back(t.user_message);
      std::vector<Json> round = {
          Json::object({{"ID", "msg_" + n},
                        {"Role", "assistant"},
                        {"Content", "Looking \\ now\n"},
                        {"ToolCalls", Json::array({Json::object(
                                          {{"id", "c" + n}, {"name", "read_file"}, {"arguments", R"({"p":1})"}})})},
                        {"sampling", Json::object({{"kind", "llm"}, {"ratio", 0.25}})}}),
          Json::object(
              {{"ID", "tool_" + n}, {"Role", "tool"}, {"Content", std::string(50, 'r')}, {"ToolCallID", "c" + n}})};
      auto done = turn::finish(h.agent_home(), sid, t.turn_id, round, "completed");
      EXPECT_TRUE(done) << done.error().text();
      for (auto& m : round) added.push_back(std::move(m));
    }
    return added;
  }

  // The stored text without the room a long conversation keeps at its end.
  static std::string array_part(const std::string& text) {
    std::size_t end = text.find_last_not_of(' ');
    return text.substr(0, end == std::string::npos ? 0 : end + 1);
  }

  // Frames the sessions database's log holds; after checkpoint_all, what the writes since wrote.
  int64_t log_frames() {
    auto conn = session_store::open_existing_for_write(h.agent_home());
    EXPECT_TRUE(conn && *conn);
    auto st = (*conn)->prepare("PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_TRUE(st && st->step());
    return st->get_i64(1).value_or(-1);
  }
  void checkpoint_all() {
    auto conn = session_store::open_existing_for_write(h.agent_home());
    ASSERT_TRUE(conn && *conn);
    ASSERT_TRUE((*conn)->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  }

  static std::string rendered_anew(const std::string& initial, const std::vector<Json>& added) {
    Json array = initial == "null" ? Json::array() : J(initial);
    for (const Json& m : added) array.push_back(m);
    return json::dump(array);
  }

  // The array text without its last record.
  static std::string stored_before_last_record(const std::string& text) {
    Json array = J(text);
    array.erase(array.size() - 1);
    return json::dump(array);
  }

  std::string sid;
  int next = 0;
};

// What the server's own writers leave: the array after many turns is byte for byte the
// whole array rendered anew.
TEST_F(StoredArray, ManyTurnsGiveTheSameBytesAsRenderingTheWholeArray) {
  Json seeded = Json::array();
  seeded.push_back(Json::object({{"ID", "sys"}, {"Role", "system"}, {"Content", "be brief"}}));
  seeded.push_back(Json::object({{"ID", "u0"},
                                 {"Role", "user"},
                                 {"Content", "tab\tctl\x01 quote\" slash\\ é 中 😀"},
                                 {"At", 1710408600000},
                                 {"n", -3},
                                 {"f", 1.5e-7},
                                 {"big", 18446744073709551615ULL},
                                 {"Shown", Json::object({{"Text", ""}, {"Images", Json::array()}})}}));
  seeded.push_back(Json::object({{"ID", "a0"}, {"Role", "assistant"}, {"Content", ""}, {"x", nullptr}}));
  for (const std::string& initial : {json::dump(seeded), std::string("[]")}) {
    store(initial);
    auto added = run_turns(6);
    EXPECT_EQ(stored(), rendered_anew(initial, added)) << initial;
  }
}

// Texts no writer of ours produced: white space is rendered anew at the first turn, compact
// text with other spellings is kept as it was, and both read back as the same array.
TEST_F(StoredArray, ForeignSpellingsReadBackAsTheSameArray) {
  struct Case {
    std::string initial;
    bool same_bytes;
  };
  for (const Case& c :
       std::vector<Case>{{"[ {\"ID\": \"p\", \"Role\": \"user\", \"Content\": \"hi\"} ]\n", true},
                         {"null", true},
                         {R"([{"ID":"e","Role":"user","Content":"caf\u00e9 \/ x","n":1E2,"f":1.50}])", false}}) {
    store(c.initial);
    auto added = run_turns(3);
    std::string expected = rendered_anew(c.initial, added);
    std::string now = stored();
    if (c.same_bytes) {
      EXPECT_EQ(now, expected) << c.initial;
    }
    EXPECT_EQ(J(now), J(expected)) << c.initial;
  }
}

// A long conversation's parsed array is kept between turns; a change by any other writer
// is seen by the next turn all the same, and a damaged text is still refused.
TEST_F(StoredArray, ALongConversationSeesEveryOtherWriter) {
  std::string initial = long_conversation();
  ASSERT_GT(initial.size(), 64u * 1024);
  store(initial);
  auto added = run_turns(2);
  ASSERT_EQ(array_part(stored()), rendered_anew(initial, added));

  // Another writer edits the array between turns (same length, so only the bytes differ).
  std::string edited = stored();
  std::size_t at = edited.find("message 7...");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 12, "MESSAGE 7!!!");
  store(edited);
  auto more = run_turns(2);
  EXPECT_EQ(array_part(stored()), rendered_anew(edited, more));
  EXPECT_EQ(J(stored())[7]["Content"].get<std::string>().substr(0, 12), "MESSAGE 7!!!");

  // The same text again, then damaged by the other writer: the turn is refused.
  std::string damaged = stored();
  damaged.insert(damaged.size() - 1, ",");
  store(damaged);
  Json params = Json::object({{"sessionId", sid}, {"requestId", "after-damage"}, {"text", "hi"}});
  auto admitted = turn::admit_input(h.agent_home(), h.runtime().database(), h.runtime().turn_services(), params, false);
  EXPECT_FALSE(admitted && std::holds_alternative<turn::Prepared>(*admitted));
  EXPECT_EQ(stored(), damaged);
}

// Another writer changing a long conversation between a turn's admission and its final save:
// the final save appends to the changed text, and the next turn starts from it.
TEST_F(StoredArray, ALongConversationChangedDuringATurnKeepsTheChange) {
  std::string initial = long_conversation();
  ASSERT_GT(initial.size(), 64u * 1024);
  store(initial);
  auto added = run_turns(1);
  ASSERT_EQ(array_part(stored()), rendered_anew(initial, added));

  turn::Turn t = admit(sid, "while another writer works", "r_mid");
  std::string admitted = stored();
  ASSERT_EQ(array_part(admitted), rendered_anew(stored_before_last_record(admitted), {t.user_message}));
  std::string edited = admitted;
  std::size_t at = edited.find("message 9...");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 12, "MESSAGE 9!!!");
  store(edited);
  std::vector<Json> round = {Json::object({{"ID", "msg_mid"}, {"Role", "assistant"}, {"Content", "done"}})};
  auto done = turn::finish(h.agent_home(), sid, t.turn_id, round, "completed");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(array_part(stored()), rendered_anew(array_part(edited), round));

  std::string before = stored();
  auto more = run_turns(1);
  EXPECT_EQ(array_part(stored()), rendered_anew(array_part(before), more));
  EXPECT_EQ(J(stored())[9]["Content"].get<std::string>().substr(0, 12), "MESSAGE 9!!!");
}

// A long conversation's text keeps room at its end, so appends leave the row's size as it was
// and write only the pages that change; the room is renewed once used up.
TEST_F(StoredArray, ALongConversationAppendsIntoItsRoom) {
  std::string initial = long_conversation();
  store(initial);
  auto added = run_turns(2);
  std::string first = stored();
  ASSERT_GT(first.size(), array_part(first).size());
  EXPECT_EQ(array_part(first), rendered_anew(initial, added));
  EXPECT_EQ(first.find_first_not_of(' ', array_part(first).size()), std::string::npos);

  // A turn rewrote ~30 pages of this row twice before; now it writes the few that change.
  std::size_t row_pages = first.size() / 4096;
  checkpoint_all();
  auto more = run_turns(1);
  EXPECT_EQ(stored().size(), first.size());
  EXPECT_LT(log_frames(), static_cast<int64_t>(row_pages));
  for (auto& m : more) added.push_back(std::move(m));
  EXPECT_EQ(array_part(stored()), rendered_anew(initial, added));

  // Turns past the room's end give the text new room; every turn reads back the same array.
  std::size_t room = first.size() - array_part(first).size();
  int turns = static_cast<int>(room / 400) + 2;
  for (auto& m : run_turns(turns)) added.push_back(std::move(m));
  std::string later = stored();
  EXPECT_GT(later.size(), first.size());
  EXPECT_GT(later.size(), array_part(later).size());
  EXPECT_EQ(array_part(later), rendered_anew(initial, added));
  EXPECT_EQ(J(later), J(rendered_anew(initial, added)));
}

// Room another writer left: kept while it is of the size this process leaves, cut back when
// far larger; white space other than spaces is no room: the text is rendered anew, at its size.
TEST_F(StoredArray, RoomOfAnotherWriter) {
  std::string initial = long_conversation();
  struct Case {
    std::string room;
    bool kept_size;
  };
  for (const Case& c : std::vector<Case>{{std::string(8 * 1024, ' '), true},
                                         {std::string(4 * 1024 * 1024, ' '), false},
                                         {std::string(8 * 1024, ' ') + "\n", true}}) {
    store(initial + c.room);
    auto added = run_turns(1);
    std::string now = stored();
    EXPECT_EQ(now.size() == initial.size() + c.room.size(), c.kept_size) << c.room.size();
    EXPECT_LT(now.size(), initial.size() + 64 * 1024) << c.room.size();
    EXPECT_EQ(array_part(now), rendered_anew(initial, added)) << c.room.size();
  }
}

// The array's text is found past room of any length, whether or not it ends on a whole
// word of spaces, and spaces inside the array stay part of it.
TEST(StoredRoom, TheArrayEndsAtItsLastCharacterBeforeTheRoom) {
  using tovira_app_server::turn::stored_room::without_room;
  for (const std::string array : {"", "]", R"(["a  "])", R"([" ",   "b"])"})
    for (std::size_t room : {0, 1, 7, 8, 9, 15, 16, 17, 4096, 4099}) {
      std::string text = array + std::string(room, ' ');
      EXPECT_EQ(without_room(text), array) << array << " + " << room;
      // The same text not aligned in memory.
      std::string shifted = "x" + text;
      EXPECT_EQ(without_room(std::string_view(shifted).substr(1)), array) << array << " + " << room;
    }
  EXPECT_EQ(without_room("[1]\n   "), "[1]\n");
}

TEST_F(StoredArray, ADamagedArrayRefusesTheTurnAndKeepsTheText) {
  for (const std::string bad : {R"([{"ID":"x"},])", R"([{"ID":"x")", R"({"ID":"x"})"}) {
    store(bad);
    Json params = Json::object({{"sessionId", sid}, {"requestId", "bad"}, {"text", "hi"}});
    auto admitted =
        turn::admit_input(h.agent_home(), h.runtime().database(), h.runtime().turn_services(), params, false);
    EXPECT_FALSE(admitted && std::holds_alternative<turn::Prepared>(*admitted)) << bad;
    EXPECT_EQ(stored(), bad);
  }
}

}  // namespace
