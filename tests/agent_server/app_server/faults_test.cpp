// Frames an attacker or a damaged store would send: deep nesting, NUL bytes, odd ids,
// repeated keys, damaged rows, and the lookups that must see a running turn.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent_server/app_server/frame_reader.hpp"
#include "agent_server/app_server/server.hpp"
#include "agent_server/providers/texts.hpp"
#include "agent_server/runtime/dispatch.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/support/server_harness.hpp"

namespace {

using tovira::testing::ServerHarness;
namespace json = tovira::platform::json;
namespace app = tovira_app_server::app_server;
namespace rt = tovira_app_server::runtime;
using Json = json::Json;

// Sends raw JSON-RPC text to a ServerHarness and checks the reply and, where it matters, the rows
// left in the store. start() opens a session and returns its id, which later frames and SQL
// statements splice in. register_turn() puts an entry into the runtime's turn registry, so the
// lookups can be tested without running a turn. One test sends its request from a second thread
// while the first holds the queue lock. The last one drives FrameReader alone, with callbacks that
// collect the lines and count the dropped ones.
const std::string kInvalidJson = std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")") +
                                 app::texts::kInvalidJson + R"("}})";

// nested(2) gives [[1]]. A frame that carries it as params adds its own object around it, so
// nested(kMaxDepth) makes a frame one level deeper than kMaxDepth.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The extra text is placed right after the model object, so it has to begin with a comma, as in
// ,"parentId":5. The start must succeed, because the id is read from the reply without a check.
std::string start(ServerHarness& h, const std::string& extra = "") {
  auto reply = json::parse(
      h.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":{"model":{"model":"m"})" + extra + "}}"));
  return (*reply)["result"]["sessionId"].get<std::string>();
}

TEST(FrameFaults, DeepNestingAnywhereIsRefusedAsInvalidJson) {
  ServerHarness h;
  const std::size_t deep = 65000;
  // The nesting is tried as params, as the id, inside params, as a text field and as the whole
  // frame. The expected reply has a null id even where the frame carries id 1, since nothing is
  // taken from a frame that was refused.
  for (const std::string& frame : {
           R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + nested(deep) + "}",
           R"({"jsonrpc":"2.0","id":)" + nested(deep) + R"(,"method":"initialize"})",
           R"({"jsonrpc":"2.0","id":1,"method":"session/list","params":{"x":)" + nested(deep) + "}}",
           R"({"jsonrpc":"2.0","id":1,"method":"turn/start","params":{"sessionId":"s","text":)" + nested(deep) + "}}",
           nested(deep),
       })
    EXPECT_EQ(h.send(frame), kInvalidJson) << frame.substr(0, 60);
  // Just past the limit is refused; a modest depth is taken.
  EXPECT_EQ(h.send(R"({"jsonrpc":"2.0","id":1,"method":"x","params":)" + nested(json::kMaxDepth) + "}"), kInvalidJson);
  // The -32601 answer shows that this frame was parsed and got as far as the method lookup; a
  // refused frame would have stopped earlier with -32700.
  EXPECT_EQ(h.send(R"({"jsonrpc":"2.0","id":1,"method":"x","params":)" + nested(100) + "}"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})");
}

TEST(FrameFaults, DeeplyNestedInstructionsNeverReachTheStore) {
  ServerHarness h;
  // This session exists before the refused frame, so the calls below can show that listing and
  // archiving still work on the store.
  std::string keep = start(h);
  EXPECT_EQ(
      h.send(R"({"jsonrpc":"2.0","id":2,"method":"session/start","params":{"model":{"model":"m"},"instructions":)" +
             nested(2000) + "}}"),
      kInvalidJson);
  auto list = json::parse(h.send(R"({"jsonrpc":"2.0","id":3,"method":"session/list"})"));
  ASSERT_TRUE(list->contains("result")) << list->dump();
  // Only the first session is there: the refused start left no row.
  EXPECT_EQ((*list)["result"]["sessions"].size(), 1u);
  auto archived = json::parse(h.send(R"({"jsonrpc":"2.0","id":4,"method":"session/archive","params":{"sessionId":")" +
                                     keep + R"(","archived":true}})"));
  EXPECT_TRUE(archived->contains("result")) << archived->dump();
}

TEST(FrameFaults, StoredRowsThatAreDamagedDoNotBreakListsOrTrees) {
  ServerHarness h;
  std::string good = start(h);
  // A parentId that is not a string does not make the start fail. It is used here to get rows with
  // a number and a boolean as parent.
  std::string numeric_parent = start(h, R"(,"parentId":5)");
  std::string true_parent = start(h, R"(,"parentId":true)");
  std::string damaged = start(h);
  // Another writer (or an older build) left a row whose config is not JSON SQLite reads.
  h.sql("UPDATE sessions SET config='" + std::string(3000, '[') + "' WHERE id='" + damaged + "'");
  auto list = json::parse(h.send(R"({"jsonrpc":"2.0","id":2,"method":"session/list"})"));
  ASSERT_TRUE(list->contains("result")) << list->dump();
  const Json& sessions = (*list)["result"]["sessions"];
  ASSERT_EQ(sessions.size(), 4u);
  // A parent of 5 or true is left out of the listing instead of being shown as an id.
  for (const auto& s : sessions) EXPECT_FALSE(s.contains("parentId")) << s.dump();
  // Each archive call has to return just its own id, so an unreadable config neither stops the
  // search for children nor pulls in other sessions. The listing is checked first because archived
  // sessions leave it.
  for (const auto& id : {good, numeric_parent, true_parent, damaged}) {
    auto archived = json::parse(h.send(R"({"jsonrpc":"2.0","id":3,"method":"session/archive","params":{"sessionId":")" +
                                       id + R"(","archived":true}})"));
    ASSERT_TRUE(archived->contains("result")) << archived->dump();
    EXPECT_EQ((*archived)["result"]["sessions"], Json::array({id}));
  }
  auto deleted = json::parse(
      h.send(R"({"jsonrpc":"2.0","id":4,"method":"session/delete","params":{"sessionId":")" + damaged + R"("}})"));
  EXPECT_EQ((*deleted)["result"]["deleted"], Json::array({damaged})) << deleted->dump();
}

TEST(FrameFaults, BytesAfterANulAreNotIgnored) {
  ServerHarness h;
  // This frame is complete and valid by itself, so a refusal below can only come from the added
  // bytes.
  std::string frame = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  // The length is given because a plain literal would end at the NUL. The 9 bytes are the NUL, a
  // blank and "garbage".
  EXPECT_EQ(h.send(frame + std::string("\0 garbage", 9)), kInvalidJson);
  EXPECT_EQ(h.send(frame + std::string("\0", 1)), kInvalidJson);
  // Here the NUL sits inside a string value, where it is refused as well.
  EXPECT_EQ(h.send(R"({"jsonrpc":"2.0","id":1,"method":"init)" + std::string("\0", 1) + R"(ialize"})"), kInvalidJson);
}

TEST(FrameFaults, AnswersToTheServersOwnRequestsGetNoResponse) {
  ServerHarness h;
  // The prefix of the id, approval_ or question_, decides that a frame is an answer. The rest may
  // be empty, and the result may be missing.
  for (std::string frame : {
           R"({"jsonrpc":"2.0","id":"approval_1","result":{"approved":true}})",
           R"({"jsonrpc":"2.0","id":"approval_","result":{}})",
           R"({"jsonrpc":"2.0","id":"question_abc"})",
           R"({"jsonrpc":"2.0","id":"question_q","result":{"answers":[]}})",
       }) {
    // dispatch() is used instead of send() so that the pending and queue parts can be checked too.
    auto d = h.dispatch(frame);
    // The text after the check is evaluated only on failure, which is when a response exists to be
    // dereferenced.
    EXPECT_FALSE(d.response) << frame << " -> " << json::dump(*d.response);
    EXPECT_FALSE(d.pending);
    EXPECT_FALSE(d.queue);
  }
  // Other ids without a method are still not requests.
  for (std::string frame :
       {R"({"jsonrpc":"2.0","id":"approvals","result":{}})", R"({"jsonrpc":"2.0","id":"question","result":{}})",
        R"({"jsonrpc":"2.0","id":7,"result":{}})"})
    EXPECT_EQ(h.send(frame), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})");
}

TEST(FrameFaults, ProviderChangesWithARepeatedKeyAreRefused) {
  // The environment belongs to the whole process. Clearing the variable before the harness is
  // built keeps a value from the developer's shell out of the test.
  unsetenv("TOVIRA_MASTER_KEY");
  ServerHarness h;
  for (const char* method : {"provider/create", "provider/update"}) {
    // "name" appears twice with different values. A parser that keeps one of them would hide the
    // conflict, so the whole change has to be refused.
    auto reply = json::parse(h.send(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method +
                                    R"(","params":{"id":1,"name":"A","type":"openai","name":"B"}})"));
    ASSERT_TRUE(reply->contains("error")) << reply->dump();
    EXPECT_EQ((*reply)["error"]["code"], -32602);
    EXPECT_EQ((*reply)["error"]["message"], tovira_app_server::providers::texts::kBadChanges);
  }
  auto list = json::parse(h.send(R"({"jsonrpc":"2.0","id":2,"method":"provider/list"})"));
  // The refused create stored nothing, not even a provider with one of the two names.
  EXPECT_EQ((*list)["result"]["providers"], Json::array());
}

// An entry in the active-turn registry, as a running turn leaves it.
void register_turn(ServerHarness& h, const std::string& session, const std::string& turn_id, bool retired) {
  rt::ActiveTurn entry;
  entry.turn_id = turn_id;
  // The flag is reached through a pointer and is set before the entry is moved into the registry,
  // so a lookup cannot see a half-prepared entry.
  entry.retired->store(retired);
  h.runtime().turns().track(session, std::move(entry));
}

TEST(RunningTurnLookups, ResumeOfARunningTurnNamesItAndRefusesARecoveryModel) {
  ServerHarness h;
  std::string sid = start(h);
  register_turn(h, sid, "t_running", false);
  // The refresh carries new instructions, which must not change a session in the middle of a turn.
  // The call still succeeds and names that turn.
  auto resumed = json::parse(h.send(R"({"jsonrpc":"2.0","id":2,"method":"session/resume","params":{"sessionId":")" +
                                    sid + R"(","refresh":{"instructions":"new"}}})"));
  ASSERT_TRUE(resumed->contains("result")) << resumed->dump();
  EXPECT_EQ((*resumed)["result"]["turnId"], "t_running");
  // The refresh is dropped while the turn runs: nothing is written.
  EXPECT_EQ(h.sql("SELECT json_extract(config,'$.instructions') IS NULL FROM sessions WHERE id='" + sid + "'"), "1\n");
  // A recovery model is treated differently from the instructions above: the call fails instead of
  // dropping the refresh silently.
  auto refused = json::parse(h.send(R"({"jsonrpc":"2.0","id":3,"method":"session/resume","params":{"sessionId":")" +
                                    sid + R"(","refresh":{"recoveryModel":{"model":"x"}}}})"));
  ASSERT_TRUE(refused->contains("error")) << refused->dump();
  EXPECT_EQ((*refused)["error"]["message"], rt::texts::kAlreadyActive);

  // A retired turn is as good as none: the front resumes the session itself.
  register_turn(h, sid, "t_retired", true);
  auto plain = json::parse(
      h.send(R"({"jsonrpc":"2.0","id":4,"method":"session/resume","params":{"sessionId":")" + sid + R"("}})"));
  ASSERT_TRUE(plain->contains("result")) << plain->dump();
  EXPECT_FALSE((*plain)["result"].contains("turnId"));
}

TEST(RunningTurnLookups, WorkViewWaitsForTheQueueLock) {
  ServerHarness h;
  std::string sid = start(h);
  std::atomic<bool> answered{false};
  // Declared outside the block on purpose. The destructor of a future from std::async waits for
  // its task, so inside the block it would wait while the lock was still held, and the test would
  // hang.
  std::future<std::string> reply;
  {
    auto queue = h.runtime().turns().hold_queue();
    reply = std::async(std::launch::async, [&] {
      std::string r =
          h.send(R"({"jsonrpc":"2.0","id":2,"method":"session/work","params":{"sessionId":")" + sid + R"("}})");
      answered = true;
      return r;
    });
    // The pause gives the request time to reach the lock. On a slow machine the check below can
    // pass too early but cannot fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(answered.load());
  }
  // The lock was released at the end of the block, so get() can now wait for the reply.
  EXPECT_NE(reply.get().find("\"result\""), std::string::npos);
}

TEST(FrameReader, LinesAcrossChunksAndOversizedLinesDropped) {
  std::vector<std::string> frames;
  int oversized = 0;
  // The view is copied into a string at once, so the collected lines do not depend on the reader's
  // buffer. The cap is 8 bytes.
  app::FrameReader reader([&](std::string_view f) { frames.emplace_back(f); }, [&] { ++oversized; }, 8);
  reader.push("ab");
  // "ab" and "c" join into one line, the empty line between the two newlines gives no frame, and
  // 12345678 fits because it is exactly 8 bytes.
  reader.push("c\n\n12345678\n");
  reader.push("123456789");  // over the cap: dropped as it comes
  // These bytes still belong to the same oversized line, so they must not be reported a second
  // time.
  reader.push(std::string(1000, 'x'));
  reader.push("\nlast");
  // "last" has no newline behind it; finish() delivers it.
  reader.finish();
  EXPECT_EQ(frames, (std::vector<std::string>{"abc", "12345678", "last"}));
  EXPECT_EQ(oversized, 1);
  // An oversized line cut by the end of input is reported too.
  app::FrameReader tail([&](std::string_view f) { frames.emplace_back(f); }, [&] { ++oversized; }, 4);
  tail.push("123456");
  tail.finish();
  EXPECT_EQ(oversized, 2);
  EXPECT_GE(app::kMaxFrameBytes, std::size_t{34952536} + 4096);
}

}  // namespace
