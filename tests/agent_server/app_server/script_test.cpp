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
  script::expect_recorded(got.str(), "replies.jsonl");
}

}  // namespace
