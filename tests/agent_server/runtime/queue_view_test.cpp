// The queue view and the recovery actions against a reserved (not running) turn.
#include <gtest/gtest.h>

#include "agent_server/turn/admission.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
namespace turn = tovira_app_server::turn;

// Puts a session into the state where a turn holds the registry but nothing executes it, then
// sends page requests and checks both the answers and the turn's cancellation token.
// reserve_running admits input directly and reserves the result with the fixture's token, so a
// stop shows up there and the turn never ends by itself. Messages sent afterwards therefore stay
// queued, and work reads back the order in which they wait. Start the session first, reserve next
// and queue last, since queuing depends on the session being busy.
class QueueView : public ::testing::Test {
 protected:
  // A prepared turn reserved in the registry, as if it were running.
  void reserve_running(const std::string& sid, const std::string& request) {
    auto admitted =
        turn::admit_input(t.h.agent_home(), std::nullopt, t.runtime().turn_services(),
                          J(R"({"sessionId":")" + sid + R"(","requestId":")" + request + R"(","text":"run"})"), false);
    // A failure here returns from this helper only, so the calling test goes on without a reserved
    // turn.
    ASSERT_TRUE(admitted) << admitted.error().message();
    // The token handed over shares its state with the fixture's member, which is how the tests see
    // a stop.
    t.runtime().turns().reserve(std::get<turn::Prepared>(*admitted).turn, {}, token);
  }
  static Json J(const std::string& s) { return json::parse(s).value(); }
  Json work(const std::string& sid) {
    return t.send(R"({"id":1,"method":"session/work","params":{"sessionId":")" + sid + R"("}})");
  }
  Harness t;
  tovira::platform::async::CancellationToken token;
};

TEST_F(QueueView, ListsQueuedStaleAndSteeredMessages) {
  std::string sid = t.start_session();
  // The whole text is compared, which pins field names, their order and the empty values of an
  // idle session.
  EXPECT_EQ(json::dump(work(sid)),
            R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":")" + sid +
                R"(","goal":null,"forkSourceId":"","forkItemId":"","pending":[],"queuedRequestIds":[]}})");
  reserve_running(sid, "r1");
  ASSERT_TRUE(t.turn_start(sid, "q1", "one", "queue").contains("result"));
  ASSERT_TRUE(t.turn_start(sid, "q2", "two", "queue").contains("result"));
  Json view = work(sid)["result"];
  // The reserved r1 is not listed, only the messages waiting behind it, oldest first.
  EXPECT_EQ(view["queuedRequestIds"], Json::array({"q1", "q2"}));
  ASSERT_EQ(view["pending"].size(), 2u);
  EXPECT_EQ(view["pending"][0]["payload"], Json::object({{"mode", "queue"}, {"text", "one"}}));

  // Steering takes the message out of the queue into `next` and stops the turn.
  auto steer = [&](const std::string& r) {
    return t.send(R"({"id":2,"method":"session/recover","params":{"sessionId":")" + sid +
                  R"(","action":"steer","requestId":")" + r + R"("}})");
  };
  Json steered = steer("q2");
  EXPECT_EQ(steered["result"]["queued"], true) << steered.dump();
  EXPECT_TRUE(token.is_cancelled());
  // The steered q2 moves ahead of the older q1 and is still listed, because the stopped turn has
  // not ended.
  EXPECT_EQ(work(sid)["result"]["queuedRequestIds"], Json::array({"q2", "q1"}));
  // Steering the same message again succeeds, while steering another one is refused until the turn
  // ends.
  EXPECT_EQ(steer("q2")["result"]["queued"], true);
  EXPECT_EQ(steer("q1")["error"]["message"], "请等待当前轮次结束");
  EXPECT_EQ(t.send(R"({"id":3,"method":"session/recover","params":{"sessionId":")" + sid +
                   R"(","action":"resume","requestId":"q1"}})")["error"]["message"],
            "请等待当前轮次结束");

  // A message queued after the turn was stopped is only in the store.
  ASSERT_TRUE(t.turn_start(sid, "q3", "three", "queue").contains("result"));
  EXPECT_EQ(work(sid)["result"]["queuedRequestIds"], Json::array({"q2", "q1", "q3"}));

  // Dismissing the steered message stops the turn and empties the queue.
  Json dismissed = t.send(R"({"id":4,"method":"session/recover","params":{"sessionId":")" + sid +
                          R"(","action":"dismiss","requestId":"q2"}})");
  EXPECT_EQ(dismissed["result"]["dismissed"], true);
  // Dismissing q2 clears q1 and q3 as well.
  EXPECT_EQ(work(sid)["result"]["queuedRequestIds"], Json::array());
}

TEST_F(QueueView, InterruptOnlyTheNamedTurn) {
  std::string sid = t.start_session();
  reserve_running(sid, "r1");
  Json other =
      t.send(R"({"id":1,"method":"turn/interrupt","params":{"sessionId":")" + sid + R"(","turnId":"turn_other"}})");
  EXPECT_EQ(other["result"]["interrupted"], false);
  EXPECT_FALSE(token.is_cancelled());
  // Without a turnId the request applies to whichever turn the session is running.
  Json stopped = t.send(R"({"id":2,"method":"turn/interrupt","params":{"sessionId":")" + sid + R"("}})");
  EXPECT_EQ(stopped["result"]["interrupted"], true);
  EXPECT_TRUE(token.is_cancelled());
  // Stopping again sends nothing.
  EXPECT_EQ(
      t.send(R"({"id":3,"method":"turn/interrupt","params":{"sessionId":")" + sid + R"("}})")["result"]["interrupted"],
      false);
}

TEST_F(QueueView, ArchiveRetiresTheRunningTurn) {
  std::string sid = t.start_session();
  reserve_running(sid, "r1");
  EXPECT_TRUE(t.runtime().turns().session_live(sid));
  t.send(R"({"id":1,"method":"session/archive","params":{"sessionId":")" + sid + R"(","archived":true}})");
  EXPECT_TRUE(token.is_cancelled());
  // No code runs the turn to its end here, so the archive itself has to release the reservation.
  EXPECT_FALSE(t.runtime().turns().session_live(sid));
}

TEST_F(QueueView, ComputerStatusWithoutFrontEnd) {
  EXPECT_EQ(json::dump(t.runtime().desktop_services().computer_status()),
            R"({"mode":"stopped","active":null,"watching":0})");
  EXPECT_EQ(t.runtime().desktop_services().control_computer("stop").error(), "当前桌面不支持电脑操作");
}

}  // namespace
