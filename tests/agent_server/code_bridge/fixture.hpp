// Code Mode turns on the scripted model server, their cells run by the real worker executable.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent_server/code_mode/state.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace bridge_test {

namespace cm = tovira_app_server::code_mode;
using namespace loop_test;

inline std::filesystem::path worker_path() { return std::filesystem::path(TOVIRA_BINARY_DIR) / "desktop" / "tovira"; }

class Bridge : public ::testing::Test, public LoopFixture {
 protected:
  turn::Turn code_turn(const std::string& text, const std::string& session_extra = "",
                       const std::string& model_extra = "") {
    turn::Turn t = admit(start(model_extra, session_extra), text);
    t.code_mode = true;
    t.code_state = cm::State::make(worker_path());
    return t;
  }
  static std::string exec_args(const std::string& code, const std::string& extra = "") {
    Json args = Json::object({{"title", "t"}, {"code", code}});
    if (!extra.empty()) {
      Json more = J(extra);
      for (auto& [k, v] : more.items()) args[k] = v;
    }
    return json::dump(args);
  }
};

}  // namespace bridge_test
