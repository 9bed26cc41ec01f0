// This test program run again as a child process with extra environment variables and one
// test selected, its standard output dropped (its standard error appended to `log` when one is
// named): the process a kill test kills outright.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/rerun.hpp"

namespace channel_test {

inline pid_t spawn_child(const std::string& test, const std::vector<std::pair<std::string, std::string>>& vars,
                         const std::filesystem::path& log = {}) {
  tovira::testing::Rerun run(test, vars);
  return run.spawn("/dev/null", log);
}

// Called first in the child: it ends with the test that started it, so a harness killed or
// timed out leaves no application serving on.
inline void die_with_parent() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) std::_Exit(1);
}

// Signals the child and waits for its end: its wait status, or none when `child` names no
// child (a spawn that failed). kill(-1) would signal every process the user may signal.
inline std::optional<int> end_child(pid_t child, int signal) {
  if (child <= 0) return std::nullopt;
  ::kill(child, signal);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return std::nullopt;
  return status;
}

}  // namespace channel_test
