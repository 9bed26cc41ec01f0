// A server process killed in the middle of a turn leaves work that the next start recovers.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/agent_server/runtime/harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;

TEST(CrashRecovery, KilledMidTurnLeavesARecoverableRunningRow) {
  Harness t;
  ScriptedReply stall = ScriptedReply::sse(chat_answer("cut off"));
  stall.stall_after = 10;
  t.models.push(stall);
  std::string sid = t.start_session();

  // The server runs in a child process over the same home directory.
  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(to_child[0], 0);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    close(to_child[1]);
    std::string home = t.h.temp().path().string();
    setenv("HOME", home.c_str(), 1);
    std::string exe = std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira";
    execl(exe.c_str(), exe.c_str(), "--stdio", nullptr);
    _exit(127);
  }
  close(to_child[0]);
  // The child's agent home is $HOME/.config/tovira/agent-home, the harness's own.
  std::string frames = R"({"jsonrpc":"2.0","id":1,"method":"turn/start","params":{"sessionId":")" + sid +
                       R"(","requestId":"r1","text":"hello"}})"
                       "\n" +
                       R"({"jsonrpc":"2.0","id":2,"method":"turn/start","params":{"sessionId":")" + sid +
                       R"(","requestId":"r2","text":"later","mode":"queue"}})"
                       "\n";
  ASSERT_EQ(write(to_child[1], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
  ASSERT_TRUE(t.models.wait_for_calls(1, std::chrono::seconds(20)));
  // The child reads the second frame while its first turn streams; kill it once both are stored.
  for (int i = 0; i < 1000 && t.h.sql("SELECT count(*) FROM submissions") != "2\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(to_child[1]);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(t.h.sql("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(t.h.sql("SELECT request_id || ':' || state FROM submissions ORDER BY created_at, rowid"),
            "r1:running\nr2:queued\n");
  auto work = t.send(R"({"id":3,"method":"session/work","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_EQ(work["result"]["pending"].size(), 2u) << work.dump();
  EXPECT_EQ(work["result"]["pending"][0]["state"], "uncertain");
  EXPECT_EQ(work["result"]["pending"][1]["state"], "queued");

  // A new message is refused until the leftover is dealt with.
  EXPECT_EQ(t.turn_start(sid, "r3", "new")["error"]["message"], "该会话有待核对的运行记录，请先恢复会话");
  EXPECT_EQ(t.send(R"({"id":4,"method":"session/recover","params":{"sessionId":")" + sid +
                   R"(","action":"resume","requestId":"r2"}})")["error"]["message"],
            "该会话有待核对的运行记录，请先恢复会话");
  EXPECT_EQ(t.send(R"({"id":5,"method":"session/recover","params":{"sessionId":")" + sid +
                   R"(","action":"dismiss","requestId":"r1"}})")["result"]["dismissed"],
            true);
  t.models.push(ScriptedReply::sse(chat_answer("done now")));
  auto steered = t.send(R"({"id":6,"method":"session/recover","params":{"sessionId":")" + sid +
                        R"(","action":"steer","requestId":"r2"}})");
  ASSERT_TRUE(steered["result"].contains("turnId")) << steered.dump();
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  EXPECT_EQ(t.h.sql("SELECT request_id || ':' || state FROM submissions ORDER BY created_at, rowid"),
            "r1:dismissed\nr2:completed\n");
}

}  // namespace
