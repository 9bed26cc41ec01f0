// The recorded request script and what makes its replies comparable between runs: session
// ids, times and the temporary home replaced by stand-ins.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tovira::testing::script {

inline const std::string kDir = std::string(TOVIRA_SOURCE_DIR) + "/tests/agent_server/app_server/script/";

inline std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); !from.empty() && at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Expects `got` to be the recorded file `name` of the script folder byte for byte; with
// TOVIRA_RECORD_SCRIPT=1 it writes the file afresh instead and skips the test.
inline void expect_recorded(const std::string& got, const std::string& name) {
  const std::string path = kDir + name;
  if (const char* record = getenv("TOVIRA_RECORD_SCRIPT"); record && std::string(record) == "1") {
    std::ofstream(path) << got;
    GTEST_SKIP() << "recorded " << path;
  }
  const std::string expected = read_all(path);
  ASSERT_FALSE(expected.empty()) << "no recorded replies at " << path;
  EXPECT_EQ(got, expected);
}

// Puts the stand-ins in: session ids become $S1, $S2, ... in the order they first appear.
class StandIns {
 public:
  explicit StandIns(std::filesystem::path agent_home) : agent_home_(std::move(agent_home)) {}

  // The frame with the real ids of the stand-ins it names.
  std::string frame(std::string frame) const {
    for (const auto& [real, name] : stand_in_) replace_all(frame, name + "\"", real + "\"");
    return frame;
  }

  // The reply with the stand-ins in place; "(no reply)" when there was none.
  std::string reply(std::string reply) {
    for (std::sregex_iterator it(reply.begin(), reply.end(), session_id_), end; it != end; ++it)
      if (!stand_in_.contains(it->str())) stand_in_.emplace(it->str(), "$S" + std::to_string(stand_in_.size() + 1));
    for (const auto& [real, name] : stand_in_) replace_all(reply, real, name);
    replace_all(reply, agent_home_.string(), "$HOME");
    reply = std::regex_replace(reply, time_text_, "\"$$TIME\"");
    reply = std::regex_replace(reply, day_text_, "\"day\":\"$$DAY\"");
    reply = std::regex_replace(reply, since_, "\"since\":$$SINCE");
    return reply.empty() ? "(no reply)" : reply;
  }

 private:
  std::filesystem::path agent_home_;
  std::map<std::string, std::string> stand_in_;  // real session id -> $S1, $S2, ...
  const std::regex session_id_{"s_[0-9a-f]{32}"};
  const std::regex time_text_{"\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z\""};
  const std::regex day_text_{"\"day\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}\""};
  const std::regex since_{"\"since\":[0-9]+"};
};

}  // namespace tovira::testing::script
