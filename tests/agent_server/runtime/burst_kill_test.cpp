// The real executable killed with SIGKILL in the middle of a burst of queued turns: every
// message it acknowledged is still stored, and the database is intact.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <set>

#include "tests/support/app_process.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;

TEST(CrashRecovery, KilledDuringABurstOfTurnsLosesNoAcknowledgedMessage) {
  constexpr int kTurns = 100;
  Harness t;
  for (int i = 0; i < kTurns; ++i) t.models.push(ScriptedReply::sse(chat_answer("answer " + std::to_string(i))));
  std::string sid = t.start_session();

  tovira::testing::AppProcess child(t.h.temp().path());
  ASSERT_TRUE(child.started());
  std::string frames;
  for (int i = 0; i < kTurns; ++i)
    frames += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
              R"(,"method":"turn/start","params":{"sessionId":")" + sid + R"(","requestId":"b)" + std::to_string(i) +
              R"(","text":"message )" + std::to_string(i) + R"(","mode":"queue"}})" + (i + 1 < kTurns ? "\n" : "");
  ASSERT_TRUE(child.send(frames));

  // Read acknowledgements until about half the burst is answered, then kill mid-stream.
  std::set<std::string> acknowledged;
  child.read_lines([&](const std::string& text) {
    auto line = json::parse(text);
    if (line && line->contains("id") && line->contains("result"))
      acknowledged.insert("b" + std::to_string((*line)["id"].get<int64_t>() - 1));
    return acknowledged.size() < kTurns / 2;
  });
  int status = child.kill_now();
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
