// The real executable killed with SIGKILL in the middle of a burst of queued turns: every
// message it acknowledged is still stored, and the database is intact.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;

TEST(CrashRecovery, KilledDuringABurstOfTurnsLosesNoAcknowledgedMessage) {
  constexpr int kTurns = 100;
  Harness t;
  for (int i = 0; i < kTurns; ++i) t.models.push(ScriptedReply::sse(chat_answer("answer " + std::to_string(i))));
  std::string sid = t.start_session();

  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(to_child[1]);
    close(from_child[0]);
    std::string home = t.h.temp().path().string();
    setenv("HOME", home.c_str(), 1);
    std::string exe = std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira";
    execl(exe.c_str(), exe.c_str(), "--stdio", nullptr);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::string frames;
  for (int i = 0; i < kTurns; ++i)
    frames += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
              R"(,"method":"turn/start","params":{"sessionId":")" + sid + R"(","requestId":"b)" + std::to_string(i) +
              R"(","text":"message )" + std::to_string(i) +
              R"(","mode":"queue"}})"
              "\n";
  ASSERT_EQ(write(to_child[1], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));

  // Read acknowledgements until about half the burst is answered, then kill mid-stream.
  std::set<std::string> acknowledged;
  std::string pending;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (acknowledged.size() < kTurns / 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{from_child[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = read(from_child[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      auto line = json::parse(pending.substr(0, nl));
      if (!line || !line->contains("id") || !line->contains("result")) continue;
      int64_t id = (*line)["id"].get<int64_t>();
      acknowledged.insert("b" + std::to_string(id - 1));
    }
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(to_child[1]);
  close(from_child[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(acknowledged.size(), static_cast<std::size_t>(kTurns / 2));

  EXPECT_EQ(t.h.sql("PRAGMA integrity_check"), "ok\n");
  std::set<std::string> stored;
  std::string rows = t.h.sql("SELECT request_id FROM submissions WHERE session_id='" + sid + "'");
  for (std::size_t at = 0, nl; (nl = rows.find('\n', at)) != std::string::npos; at = nl + 1)
    stored.insert(rows.substr(at, nl - at));
  for (const auto& r : acknowledged) EXPECT_TRUE(stored.contains(r)) << r << " was acknowledged but is not stored";
  // Each finished turn's user message is in the stored conversation.
  std::string done = t.h.sql("SELECT request_id FROM submissions WHERE session_id='" + sid + "' AND state='completed'");
  std::string messages = t.h.sql("SELECT messages FROM sessions WHERE id='" + sid + "'");
  for (std::size_t at = 0, nl; (nl = done.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string r = done.substr(at, nl - at);
    EXPECT_NE(messages.find("message " + r.substr(1) + "\""), std::string::npos) << r;
  }
  // The next start reads the same work back.
  auto work = t.send(R"({"id":1,"method":"session/work","params":{"sessionId":")" + sid + R"("}})");
  EXPECT_TRUE(work.contains("result")) << work.dump();
}

}  // namespace
