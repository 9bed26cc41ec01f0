// A runtime over a temporary home, driven with raw frame bytes as the page sends them.
#pragma once

#include <optional>
#include <string>

#include "agent_server/runtime/runtime.hpp"
#include "tests/support/temp_home.hpp"

namespace tovira::testing {

class ServerHarness {
 public:
  ServerHarness();
  // The reply bytes, or "" when the frame got no reply.
  std::string send(const std::string& frame);
  tovira_app_server::runtime::Dispatch dispatch(const std::string& frame);
  // Output of the sqlite3 command-line shell on the sessions database.
  std::string sql(const std::string& statements) const;
  // Where the executable keeps it below $HOME, so a child process can share it.
  std::filesystem::path agent_home() const { return home_.path() / ".config" / "tovira" / "agent-home"; }
  std::filesystem::path database() const { return agent_home() / "sessions.db"; }
  tovira_app_server::runtime::Runtime& runtime() { return runtime_; }
  const TempHome& temp() const { return home_; }

 private:
  TempHome home_;
  tovira_app_server::runtime::Runtime runtime_;
};

// Shell-quotes a value for run_command.
std::string shell_quote(const std::string& s);

}  // namespace tovira::testing
