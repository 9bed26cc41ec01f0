// This test program run again as a child process with extra environment variables and one
// test selected, its standard output dropped (its standard error appended to `log` when one is
// named): the process a kill test kills outright.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace channel_test {

inline pid_t spawn_child(const std::string& test, const std::vector<std::pair<std::string, std::string>>& vars,
                         const std::filesystem::path& log = {}) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!log.empty()) posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  // Through the link, so a program file replaced by a rebuild while it runs still starts.
  int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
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
