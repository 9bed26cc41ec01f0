// A recorded script of the request entry: envelopes, ids, sessions, rename, the session
// tree, usage and providers. The replies must stay byte for byte what they were; only the
// values that differ between runs (session ids, times, the temporary home) are replaced by
// stand-ins before comparing. TOVIRA_RECORD_SCRIPT=1 writes the expected file afresh.
#include <stdlib.h>

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/server_harness.hpp"

namespace {

using tovira::testing::ServerHarness;

const std::string kDir = std::string(TOVIRA_SOURCE_DIR) + "/tests/agent_server/app_server/script/";

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); !from.empty() && at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

TEST(RequestScript, RepliesStayByteForByte) {
  setenv("TZ", "UTC", 1);
  unsetenv("TOVIRA_MASTER_KEY");
  unsetenv("TOVIRA_LLM_KEY");
  ServerHarness h;
  std::map<std::string, std::string> stand_in;  // real session id -> $S1, $S2, ...
  const std::regex session_id("s_[0-9a-f]{32}");
  const std::regex time_text("\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z\"");
  const std::regex day_text("\"day\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}\"");
  const std::regex since("\"since\":[0-9]+");
  std::ostringstream got;
  for (std::string frame : lines_of(kDir + "frames.jsonl")) {
    for (const auto& [real, name] : stand_in) replace_all(frame, name + "\"", real + "\"");
    std::string reply = h.send(frame);
    // Listings order by update time; sessions made in one millisecond would tie.
    if (frame.find("\"session/") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    for (std::sregex_iterator it(reply.begin(), reply.end(), session_id), end; it != end; ++it)
      if (!stand_in.contains(it->str())) stand_in.emplace(it->str(), "$S" + std::to_string(stand_in.size() + 1));
    for (const auto& [real, name] : stand_in) replace_all(reply, real, name);
    replace_all(reply, h.agent_home().string(), "$HOME");
    reply = std::regex_replace(reply, time_text, "\"$$TIME\"");
    reply = std::regex_replace(reply, day_text, "\"day\":\"$$DAY\"");
    reply = std::regex_replace(reply, since, "\"since\":$$SINCE");
    got << (reply.empty() ? "(no reply)" : reply) << "\n";
  }
  const std::string expected_path = kDir + "replies.jsonl";
  if (const char* record = getenv("TOVIRA_RECORD_SCRIPT"); record && std::string(record) == "1") {
    std::ofstream(expected_path) << got.str();
    GTEST_SKIP() << "recorded " << expected_path;
  }
  std::ifstream in(expected_path);
  std::stringstream expected;
  expected << in.rdbuf();
  ASSERT_FALSE(expected.str().empty()) << "no recorded replies at " << expected_path;
  EXPECT_EQ(got.str(), expected.str());
}

}  // namespace
