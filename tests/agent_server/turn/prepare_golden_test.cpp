// Turn preparation against a stored conversation, compared with checked-in expectations.
// Set TOVIRA_UPDATE_GOLDEN=1 to rewrite the expected files after a deliberate change.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent_server/chat_model/model.hpp"
#include "agent_server/turn/prepare.hpp"
#include "agent_server/turn_store/store.hpp"
#include "tests/agent_server/turn/fixture.hpp"

namespace {

using namespace turn_test;
namespace turn = tovira_app_server::turn;
namespace sqlite = tovira::platform::sqlite;

const char* kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// A conversation with the awkward cases a model request has to handle: a system message ending in
// CRLF, an assistant message with only a tool call, two results for that same call, a hidden
// notice and an empty assistant message. The text is pasted into a single-quoted SQL string, so it
// must contain no apostrophe. The backslashes are JSON escapes, left alone by the raw literals.
std::string history_fixture() {
  std::string png = kPng;
  return R"([)"
         R"({"ID":"sys","Role":"system","Content":"You are Tovira.\nReply in Simplified Chinese by default; if the user writes in another language, reply in that language.\r\n"},)"
         R"({"ID":"u1","Role":"user","Content":"look at this","Images":[")" +
         png +
         R"("],"At":1},)"
         R"({"ID":"a1","Role":"assistant","Content":"","ToolCalls":[{"id":"call_1","name":"read_file","arguments":"{\"path\":\"a.txt\"}"}],"providerState":{"origin":"x"}},)"
         R"({"ID":"t1","Role":"tool","ToolCallID":"call_1","Content":"Error: no such file"},)"
         R"({"ID":"t2","Role":"tool","ToolCallID":"call_1","Content":"错误：again","sampling":{"toolFailed":false}},)"
         R"({"ID":"n1","Role":"user","Content":"[notice] context was compacted","Shown":{"Hidden":true}},)"
         R"({"ID":"a2","Role":"assistant","Content":"It is a red pixel."},)"
         R"({"ID":"a3","Role":"assistant","Content":""})"
         R"(])";
}

// A missing file reads as an empty string. The text compared with it ends in a newline, so a
// golden file that doesn't exist makes the test fail.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PrepareGolden : public ::testing::Test, protected TurnFixture {
 protected:
  // Calls prepare_turn directly and gathers the parts of its result worth pinning into one object.
  // On failure it returns a null Json, which then also differs from the golden file.
  Json prepare(const std::string& sid, const std::string& params, tovira_app_server::runtime::TurnServices services) {
    auto conn = turn::submission_db(h.agent_home());
    EXPECT_TRUE(conn);
    auto input = turn::Input::parse(J(params));
    EXPECT_TRUE(input) << input.error().message();
    // admit_input isn't used here, so the running submission is inserted by hand. Its r1 and
    // turn_x must match the arguments given to prepare_turn below.
    h.sql("INSERT INTO submissions VALUES ('" + sid + "','r1','f','turn_x','running','{}',1)");
    auto prepared =
        turn::prepare_turn(*conn, h.agent_home(), h.runtime().database(), services, std::move(*input), "r1", "turn_x");
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().message());
    if (!prepared) return Json();
    Json out = Json::object();
    out["instructions"] = prepared->checkpoint.instructions;
    out["turnText"] = prepared->checkpoint.turn_text;
    out["contextWindow"] = prepared->checkpoint.context_window;
    out["externalChat"] = prepared->external_chat;
    out["askUser"] = prepared->ask_user;
    out["body"] = prepared->model->body();
    Json record = prepared->user_message;
    // The message id has a random tail, so a fixed text replaces it; otherwise the golden file
    // would differ on every run.
    record["ID"] = "user_<random>";
    out["userMessage"] = record;
    return out;
  }

  void compare(const Json& actual, const std::string& name) {
    std::string path = std::string(TOVIRA_SOURCE_DIR) + "/tests/agent_server/turn/golden/" + name + ".json";
    // With the replace handler, bytes that aren't valid UTF-8 become replacement characters
    // instead of making dump throw, so the difference can still be shown.
    std::string text = actual.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // it is read back below. An update run therefore passes with whatever was just produced, and
    // the change has to be judged from the file's diff.
    if (getenv("TOVIRA_UPDATE_GOLDEN")) std::ofstream(path) << text;
    EXPECT_EQ(text, read_file(path)) << "golden " << path;
  }
};

TEST_F(PrepareGolden, DesktopTurnFromStoredHistory) {
  // The title starts out empty so that the turn has to supply one; the last check finds the
  // message text there.
  std::string sid = start(R"(,"title":"","instructions":"Be brief.","locale":"en")");
  h.sql("UPDATE sessions SET messages='" + history_fixture() + "' WHERE id='" + sid + "'");
  auto services = this->services();
  services.user_input = true;
  Json out = prepare(
      sid,
      R"({"sessionId":")" + sid +
          R"(","text":"Compare with @Plan B","references":[{"id":"s_other","title":"Plan B"}],"timeZone":"Asia/Shanghai"})",
      services);
  compare(out, "desktop");
  std::string ids = h.sql("SELECT message_id FROM transcript ORDER BY sequence");
  // The eight stored ids take 25 bytes with their newlines, 4 for sys and 3 for each of the other
  // seven. The new user message must come straight after them.
  EXPECT_EQ(ids.substr(0, 25), "sys\nu1\na1\nt1\nt2\nn1\na2\na3\n");
  EXPECT_EQ(ids.substr(25, 5), "user_");
  // updated_at is the fixture's pinned time, which shows that the turn uses the injected clock and
  // not the system's.
  EXPECT_EQ(h.sql("SELECT title, turn_count, updated_at FROM sessions"), "Compare with @Plan B|1|1710408600000\n");
}

TEST_F(PrepareGolden, ExternalChatTurnFromStoredHistory) {
  std::string sid = start(R"(,"title":"Chat")");
  // Replaces the first two characters of the id with c_. The rename comes before the submission is
  // inserted, because that row refers to the session by its id.
  std::string cid = "c_" + sid.substr(2);
  h.sql("UPDATE sessions SET id='" + cid + "', messages='" + history_fixture() + "' WHERE id='" + sid + "'");
  // The text is blank, so the image alone makes the message acceptable.
  Json out = prepare(cid, R"({"sessionId":")" + cid + R"(","text":"  ","images":[")" + std::string(kPng) + R"("]})",
                     services());
  compare(out, "external");
  // A session that already has a title keeps it.
  EXPECT_EQ(h.sql("SELECT title, turn_count FROM sessions"), "Chat|1\n");
}

}  // namespace
