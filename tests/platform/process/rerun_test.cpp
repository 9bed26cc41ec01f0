// The test program run again for one test (tests/support/rerun): however this run was started,
// by hand with GoogleTest's variables or by a harness, the child runs its one test, once,
// whichever way it is started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/rerun.hpp"
#include "tests/support/temp_home.hpp"

namespace {

constexpr const char* kMark = "TOVIRA_TEST_RERUN_MARK";

int lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line == "ran";
  return n;
}

// The exit of a child, as "exit N" or "signal N".
std::string ended(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return "not started";
  return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

TEST(RerunChild, WritesItsMark) {
  const char* mark = std::getenv(kMark);
  if (!mark) GTEST_SKIP() << "runs only as the child of Rerun";
  std::ofstream(mark, std::ios::app) << "ran\n";
}

TEST(Rerun, TheChildRunsItsOneTestOnceWhateverThisRunWasToldAndHoweverItStarts) {
  tovira::testing::TempHome home;
  // What this run may have been given by hand or by a harness. A shard index other than the
  // first would find the child's one test outside its shard; a repeat count would run it
  // again; a report file would be written over.
  const tovira::testing::Variables givens[] = {
      {{"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}},
      {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}},
      {{"GTEST_TOTAL_SHARDS", "5"}, {"GTEST_SHARD_INDEX", "4"}},
      {{"GTEST_REPEAT", "3"}, {"GTEST_OUTPUT", "xml:" + (home.path() / "report.xml").string()}},
      // A value of the child's own variable left in this process is replaced by the caller's.
      {{kMark, (home.path() / "elsewhere").string()}, {"GTEST_BRIEF", "1"}},
  };
  enum Start { kSpawn, kForkAndExec, kShell };
  int n = 0;
  for (const auto& given : givens) {
    for (Start start : {kSpawn, kForkAndExec, kShell}) {
      SCOPED_TRACE(given[0].first + "=" + given[0].second + ", started by " +
                   (start == kSpawn         ? "spawn"
                    : start == kForkAndExec ? "fork and exec"
                                            : "a shell command"));
      for (const auto& [name, value] : given) ::setenv(name.c_str(), value.c_str(), 1);
      std::filesystem::path mark = home.path() / ("mark-" + std::to_string(++n));
      tovira::testing::Rerun run("RerunChild.WritesItsMark", {{kMark, mark.string()}});
      for (const auto& [name, value] : given) ::unsetenv(name.c_str());
      if (start == kSpawn) {
        EXPECT_EQ(ended(run.spawn("/dev/null")), "exit 0");
      } else if (start == kForkAndExec) {
        pid_t pid = ::fork();
        if (pid == 0) {
          ::dup2(::open("/dev/null", O_WRONLY), 1);
          ::execve(tovira::testing::Rerun::kPath, run.argv(), run.envp());
          ::_exit(97);
        }
        EXPECT_EQ(ended(pid), "exit 0");
      } else {
        int status = -1;
        tovira::testing::run_command(run.command() + " >/dev/null", &status);
        EXPECT_EQ(status, 0);
      }
      EXPECT_EQ(lines_of(mark), 1);
      EXPECT_FALSE(std::filesystem::exists(home.path() / "report.xml"));
      EXPECT_FALSE(std::filesystem::exists(home.path() / "elsewhere"));
    }
  }
}
