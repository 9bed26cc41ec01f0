#include "tests/support/ordinary_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/rerun.hpp"

namespace tovira::testing {

void as_each_user(const std::function<void()>& body) {
  body();
  if (::geteuid() != 0) return;
  const passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr) << "no user \"nobody\" to run as";
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  bool failed_before = ::testing::Test::HasFailure();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(98);
    body();
    bool failed = ::testing::Test::HasFailure() && !failed_before;
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(failed ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string ended =
      WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status));
  EXPECT_EQ(ended, "exit 0") << "as \"nobody\"";
}

namespace {
constexpr const char* kOrdinaryChild = "TOVIRA_TEST_ORDINARY_CHILD";
}

bool ordinary_child() {
  const char* v = ::getenv(kOrdinaryChild);
  return v && std::string(v) == "1";
}

void as_each_user_in_new_process(const std::function<void()>& body,
                                 const std::vector<std::pair<std::string, std::string>>& environment) {
  body();
  if (ordinary_child() || ::geteuid() != 0) return;
  const passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr) << "no user \"nobody\" to run as";
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(info, nullptr);
  Variables vars = environment;
  vars.emplace_back(kOrdinaryChild, "1");
  Rerun run(std::string(info->test_suite_name()) + "." + info->name(), vars);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(98);
    ::execve(Rerun::kPath, run.argv(), run.envp());
    ::_exit(97);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string ended =
      WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status));
  EXPECT_EQ(ended, "exit 0") << "as \"nobody\", in a new process";
}

}  // namespace tovira::testing
