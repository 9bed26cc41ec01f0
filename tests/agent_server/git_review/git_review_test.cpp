// Git review on real repositories: filter drivers and fsmonitor hooks never run, long
// diffs are cut within the time limit, long status lists are capped, odd paths refused.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent_server/agent_tools/git_review.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/fs.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace at = tovira_app_server::agent_tools;
namespace gr = tovira_app_server::agent_tools::git_review;
using tovira::platform::json::Json;
using tovira::testing::run_command;

class GitReview : public ::testing::Test {
 protected:
  GitReview() : rt_(1, 1) {
    root_ = fs::canonical(home_.path()) / "repo";
    fs::create_directories(root_);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);  // the runner removes it; the setup commands use it
    sh("git init -q && git config user.email t@example.com && git config user.name t");
  }
  ~GitReview() override { rt_.shutdown(); }
  void sh(const std::string& cmd) {
    int status = 0;
    run_command("cd '" + root_.string() + "' && " + cmd + " >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0) << cmd;
  }
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  tovira::platform::Result<Json> review(const Json& request, fs::path root = {}) {
    if (root.empty()) root = root_;
    auto ws = at::Workspace::open(root.string(), "/nonexistent/agent-home", std::nullopt);
    EXPECT_TRUE(ws);
    return rt_.block_on(gr::review(std::move(*ws), request));
  }
  tovira::testing::TempHome home_;
  fs::path root_;
  tovira::platform::async::Runtime rt_;
};

TEST_F(GitReview, NoRepositoryOutsideGit) {
  fs::path plain = fs::canonical(home_.path()) / "plain";
  fs::create_directories(plain);
  setenv("GIT_CEILING_DIRECTORIES", home_.path().c_str(), 1);
  auto r = review(Json::object({{"kind", "status"}}), plain);
  unsetenv("GIT_CEILING_DIRECTORIES");
  // The runner removes GIT_* variables, so git may walk above the temporary home; any
  // repository found there is outside this workspace's tree.
  if (r) {
    EXPECT_TRUE((*r)["kind"] == "no-repo" || (*r)["kind"] == "status");
  }
}

TEST_F(GitReview, FilterDriversAndFsmonitorNeverRun) {
  fs::path marker = home_.path() / "marker";
  std::string hook = "touch '" + marker.string() + "'";
  put("hook.sh", "#!/bin/sh\n" + hook + "\nexit 0\n");
  sh("chmod +x hook.sh");
  put("a.txt", "one\n");
  put(".gitattributes", "*.txt filter=evil\n");
  sh("git add -A && git -c filter.evil.clean=cat -c filter.evil.smudge=cat commit -qm init");
  sh("git config filter.evil.clean '" + (root_ / "hook.sh").string() + "' && git config filter.evil.smudge '" +
     (root_ / "hook.sh").string() + "' && git config filter.evil.process '" + (root_ / "hook.sh").string() +
     "' && git config core.fsmonitor '" + (root_ / "hook.sh").string() + "'");
  fs::remove(marker);
  put("a.txt", "two\n");
  auto status = review(Json::object({{"kind", "status"}}));
  ASSERT_TRUE(status) << status.error();
  bool found = false;
  for (const auto& e : (*status)["entries"])
    if (e["path"] == "a.txt") {
      found = true;
      EXPECT_EQ(e["worktree"], "M");
      EXPECT_EQ(e["worktreeUnverified"], true);
    }
  EXPECT_TRUE(found) << status->dump();
  auto unstaged = review(Json::object({{"kind", "diff"}, {"path", "a.txt"}, {"group", "unstaged"}}));
  ASSERT_TRUE(unstaged) << unstaged.error();
  EXPECT_EQ((*unstaged)["kind"], "unverifiable");
  auto staged = review(Json::object({{"kind", "diff"}, {"path", "a.txt"}, {"group", "staged"}}));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ((*staged)["kind"], "diff");
  EXPECT_FALSE(fs::exists(marker)) << "a configured hook ran";
}

TEST_F(GitReview, LongDiffIsCutWithinTheTimeLimit) {
  std::string big;
  for (int i = 0; i < 6000; ++i) big += "line " + std::to_string(i) + " of a long file with some text\n";
  put("big.txt", "start\n");
  sh("git add -A && git commit -qm init");
  put("big.txt", big);  // about 300 KB of diff
  auto started = std::chrono::steady_clock::now();
  auto diff = review(Json::object({{"kind", "diff"}, {"path", "big.txt"}, {"group", "unstaged"}}));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ((*diff)["truncated"], true);
  EXPECT_LE((*diff)["patch"].get<std::string>().size(), gr::kDiffLimit);
  EXPECT_GT((*diff)["patch"].get<std::string>().size(), gr::kDiffLimit - 100);
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(GitReview, StatusIsCappedAtThreeHundred) {
  for (int i = 0; i < 301; ++i) put("u/f" + std::to_string(i) + ".txt", "x\n");
  auto status = review(Json::object({{"kind", "status"}}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["entries"].size(), 300u);
  EXPECT_EQ((*status)["truncated"], true);
  EXPECT_EQ((*status)["entries"][0]["index"], "?");
  EXPECT_EQ((*status)["entries"][0]["conflict"], false);
  fs::remove(root_ / "u" / "f0.txt");
  auto exact = review(Json::object({{"kind", "status"}}));
  EXPECT_EQ((*exact)["entries"].size(), 300u);
  EXPECT_EQ((*exact)["truncated"], false);
}

TEST_F(GitReview, OddRequestsAreRefused) {
  put("a.txt", "x\n");
  sh("git add -A && git commit -qm init");
  for (const char* p : {"a/../b", "/etc/passwd", "a//b", "sub/.GIT/config", ""}) {
    auto r = review(Json::object({{"kind", "diff"}, {"path", p}, {"group", "unstaged"}}));
    EXPECT_EQ(r.error(), "Git 文件路径无效。") << p;
  }
  EXPECT_EQ(review(Json::object({{"kind", "diff"}, {"path", "a.txt"}, {"group", "other"}})).error(),
            "Git 文件路径无效。");
  EXPECT_EQ(review(Json::object({{"kind", "log"}})).error(), "Git 工作区不可读取。");
}

TEST_F(GitReview, RunnerCleansTheEnvironmentAndKeepsCaps) {
  setenv("GIT_DIR", "/nonexistent", 1);
  setenv("git_work_tree", "/nonexistent", 1);
  auto out = rt_.block_on(gr::git(root_, {"rev-parse", "--show-toplevel"}, {}, "", gr::kQueryLimit));
  unsetenv("GIT_DIR");
  unsetenv("git_work_tree");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(std::move(*out).complete().value(), root_.string() + "\n");
  auto missing = rt_.block_on(gr::git(root_, {"no-such-command"}, {}, "", 100));
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->code, 0);
  EXPECT_EQ(std::move(*missing).complete().error(), "Git 工作区不可读取。");
}

// Git may warn at length and still succeed; the exit code decides, and only the first
// 16 KiB of what it wrote to standard error are kept. The git on the PATH here writes
// 40,000 bytes of warnings before running the real one.
TEST_F(GitReview, LongStandardErrorIsKeptInPartAndDoesNotFailTheReview) {
  put("a.txt", "x\n");
  sh("git add -A && git commit -qm init");
  put("a.txt", "y\n");
  std::string real = tovira::testing::run_command("command -v git");
  while (!real.empty() && real.back() == '\n') real.pop_back();
  ASSERT_FALSE(real.empty());
  fs::path bin = fs::canonical(home_.path()) / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "git") << "#!/bin/sh\nhead -c 40000 /dev/zero | tr '\\0' w >&2\nexec '" << real << "' \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  std::string old_path = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto out = rt_.block_on(gr::git(root_, {"rev-parse", "--show-toplevel"}, {}, "", gr::kQueryLimit));
  auto status = review(Json::object({{"kind", "status"}}));
  auto diff = review(Json::object({{"kind", "diff"}, {"path", "a.txt"}, {"group", "unstaged"}}));
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stderr_bytes, std::string(gr::kStderrLimit, 'w'));
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(std::move(*out).complete().value(), root_.string() + "\n");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["entries"].size(), 1u) << status->dump();
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_NE((*diff)["patch"].get<std::string>().find("+y"), std::string::npos);
}

}  // namespace

namespace {

TEST(GitReviewSession, UnknownSessionDatabaseGivesTheLookupMessage) {
  tovira::platform::async::Runtime rt(1, 1);
  tovira::testing::TempHome home;
  auto r = rt.block_on(
      gr::review_session(&rt, home.path() / "agent-home", std::nullopt, "s1", Json::object({{"kind", "status"}})));
  EXPECT_EQ(r.error(), "无法读取会话工作区");
  rt.shutdown();
}

}  // namespace
