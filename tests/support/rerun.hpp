// This test program started again as a child process with one test selected: the servers the
// kill tests kill, a case that needs a heap of its own, a case run again as an ordinary user.
// The child's run is described by its command line and the variables its caller names, never
// by GoogleTest's own variables of the parent's run: with a shard index and count inherited,
// the child would find its one test outside its shard and run nothing (and exit 0); with a
// repeat count it would run its test again; with a report file it would write over the
// parent's report.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovira::testing {

using Variables = std::vector<std::pair<std::string, std::string>>;

// Whether an environment entry ("NAME=value") is one of GoogleTest's own variables.
bool gtest_variable(std::string_view entry);

// The command line and environment of one child run of this program. Everything is made when
// it is built, so a forked child only has to call execve with what it holds.
class Rerun {
 public:
  // The test as "Suite.Name"; this process's environment with `vars` set (replacing any
  // value of the same name).
  explicit Rerun(const std::string& test, const Variables& vars = {});
  // Only the variables in `environment` ("NAME=value" entries) and `vars`.
  Rerun(const std::string& test, const std::vector<std::string>& environment, const Variables& vars);
  Rerun(const Rerun&) = delete;
  Rerun& operator=(const Rerun&) = delete;

  // The running program through its /proc link, so a program file a rebuild replaced while it
  // runs still starts as the same program.
  static constexpr const char* kPath = "/proc/self/exe";
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }
  const std::vector<std::string>& environment() const { return env_; }

  // Starts it with standard output written to `out` and standard error appended to `err`
  // (each left as this process's when empty).
  // The child's id, or -1 when it could not be started.
  pid_t spawn(const std::filesystem::path& out = {}, const std::filesystem::path& err = {});

  // One shell command for run_command: `prefix` (words already quoted, such as a program that
  // runs it under a faked clock) followed by this run, under exactly its environment.
  std::string command(const std::string& prefix = {}) const;

 private:
  void finish(const std::string& test, const Variables& vars);
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

}  // namespace tovira::testing
