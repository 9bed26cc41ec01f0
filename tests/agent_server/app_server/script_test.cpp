// A recorded script of the request entry: envelopes, ids, sessions, rename, the session
// tree, usage and providers. The replies must stay byte for byte what they were; only the
// values that differ between runs (session ids, times, the temporary home) are replaced by
// stand-ins before comparing. A row that answers later (a session search) is awaited on an
// asynchronous runtime, as the hosts do. TOVIRA_RECORD_SCRIPT=1 writes the expected file afresh.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/agent_server/app_server/script.hpp"
#include "tests/support/server_harness.hpp"

namespace {

using tovira::testing::ServerHarness;
namespace script = tovira::testing::script;
namespace rt = tovira_app_server::runtime;

// The frame's reply envelope as dumped, "" when it has none; notifications a later answer
// streams meanwhile are not replies.
std::string answer(ServerHarness& h, tovira::platform::async::Runtime& executor, const std::string& frame) {
  rt::Dispatch d = h.runtime().requests().dispatch(tovira_app_server::rpc::decode(frame));
  if (d.later) return tovira::platform::json::dump(executor.block_on((*d.later)(executor, [](const auto&) {})));
  if (!d.response) return "";
  return tovira::platform::json::dump(*d.response);
}

TEST(RequestScript, RepliesStayByteForByte) {
  setenv("TZ", "UTC", 1);
  unsetenv("TOVIRA_MASTER_KEY");
  unsetenv("TOVIRA_LLM_KEY");
  ServerHarness h;
  tovira::platform::async::Runtime executor;
  script::StandIns stand_ins(h.agent_home());
  std::ostringstream got;
  for (const std::string& line : script::lines_of(script::kDir + "frames.jsonl")) {
    std::string frame = stand_ins.frame(line);
    std::string reply = answer(h, executor, frame);
    // Listings order by update time; sessions made in one millisecond would tie.
    if (frame.find("\"session/") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    got << stand_ins.reply(reply) << "\n";
  }
  script::expect_recorded(got.str(), "replies.jsonl");
}

}  // namespace
