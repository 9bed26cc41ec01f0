// A recorded script of the request entry: envelopes, ids, sessions, rename, the session
// tree, usage and providers. The replies must stay byte for byte what they were; only the
// values that differ between runs (session ids, times, the temporary home) are replaced by
// stand-ins before comparing. TOVIRA_RECORD_SCRIPT=1 writes the expected file afresh.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <thread>

#include "tests/agent_server/app_server/script.hpp"
#include "tests/support/server_harness.hpp"

namespace {

using tovira::testing::ServerHarness;
namespace script = tovira::testing::script;

TEST(RequestScript, RepliesStayByteForByte) {
  setenv("TZ", "UTC", 1);
  unsetenv("TOVIRA_MASTER_KEY");
  unsetenv("TOVIRA_LLM_KEY");
  ServerHarness h;
  script::StandIns stand_ins(h.agent_home());
  std::ostringstream got;
  for (const std::string& line : script::lines_of(script::kDir + "frames.jsonl")) {
    std::string frame = stand_ins.frame(line);
    std::string reply = h.send(frame);
    // Listings order by update time; sessions made in one millisecond would tie.
    if (frame.find("\"session/") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    got << stand_ins.reply(reply) << "\n";
  }
  const std::string expected_path = script::kDir + "replies.jsonl";
  if (const char* record = getenv("TOVIRA_RECORD_SCRIPT"); record && std::string(record) == "1") {
    std::ofstream(expected_path) << got.str();
    GTEST_SKIP() << "recorded " << expected_path;
  }
  const std::string expected = script::read_all(expected_path);
  ASSERT_FALSE(expected.empty()) << "no recorded replies at " << expected_path;
  EXPECT_EQ(got.str(), expected);
}

}  // namespace
