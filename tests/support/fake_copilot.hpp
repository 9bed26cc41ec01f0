// The fake Copilot command-line agent (tests/support/fake_copilot_cli.py) in a temporary
// home: its launcher script, its scenario and the log of what it received.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/temp_home.hpp"

namespace tovira::testing {

struct FakeCopilot {
  using Json = tovira::platform::json::Json;
  TempHome home;
  std::filesystem::path state = home.path() / "cli";
  std::filesystem::path program = home.path() / "copilot";

  FakeCopilot() {
    std::filesystem::create_directories(state);
    scenario(Json::object());
    std::ofstream(program) << "#!/bin/sh\nexec python3 " TOVIRA_SOURCE_DIR "/tests/support/fake_copilot_cli.py '"
                           << state.string() << "' \"$@\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  void scenario(const Json& s) const { std::ofstream(state / "scenario.json") << s.dump(); }
  // Every line of the log, across processes: each process starts with {argv, cwd, env}.
  std::vector<Json> log() const {
    std::vector<Json> out;
    std::ifstream in(state / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The methods received, in order, with "START" where a process began.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& m : log()) {
      if (m.contains("argv"))
        out.push_back("START");
      else if (m.contains("method"))
        out.push_back(m["method"].get<std::string>());
    }
    return out;
  }
  // The params of the `nth` request of `method` (0 = the first).
  Json params(const std::string& method, std::size_t nth = 0) const {
    for (const auto& m : log())
      if (m.value("method", "") == method && nth-- == 0) return m.value("params", Json());
    return Json();
  }
};

}  // namespace tovira::testing
