// The parent's side of a worker exchange, against real child processes that behave as a
// worker does or as a broken one would.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>

#include "desktop/computer/texts.hpp"
#include "desktop/computer/worker.hpp"
#include "platform/async/runtime.hpp"
#include "platform/result/result.hpp"

namespace {

namespace worker = tovira_desktop::computer::worker;
namespace texts = tovira_desktop::computer::texts;
namespace async = tovira::platform::async;
using namespace std::chrono_literals;

// Children of this process that have exited and not been reaped.
int zombies() {
  int n = 0;
  std::string self = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    std::string stat = "/proc/" + std::string(e->d_name) + "/stat";
    FILE* f = std::fopen(stat.c_str(), "r");
    if (!f) continue;
    char buf[512] = {};
    std::size_t len = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string s(buf, len);
    // The command name in parentheses may itself contain spaces or ')', so fields are counted from
    // the last ')'. In "42 (a) b) Z 17 1", close + 2 is the state 'Z' and close + 4 starts the
    // parent pid "17".
    auto close = s.rfind(')');
    // Skips entries with no closing parenthesis, such as an empty read, and keeps the two offsets
    // below inside the string.
    if (close == std::string::npos || close + 4 >= s.size()) continue;
    char state = s[close + 2];
    std::string rest = s.substr(close + 4);
    std::string ppid = rest.substr(0, rest.find(' '));
    if (state == 'Z' && ppid == self) ++n;
  }
  ::closedir(d);
  return n;
}

// Each test gets its own runtime. sh() blocks the test thread on one exchange, with a shell script
// standing in for the worker.
struct Exchange : ::testing::Test {
  async::Runtime rt{1, 1, 1};
  tovira::platform::Result<std::string> sh(const std::string& script, std::chrono::milliseconds limit = 3s,
                                           std::size_t cap = 64, std::optional<std::string> input = {}) {
    return rt.block_on(worker::exchange("/bin/sh", {"-c", script}, std::move(input), limit, cap));
  }
};

TEST_F(Exchange, FramesAreDecoded) {
  // The first output byte is the tag: 0 makes the rest the result, 1 makes it the error text. No
  // output, another tag or an empty result is a bad frame, and a non-zero exit overrides a valid
  // frame. Error text is cut from 300 characters to 240, and the invalid byte 0xFF becomes U+FFFD.
  struct Case {
    std::string script;
    bool ok;
    std::string want;
  } cases[] = {
      {R"(printf '\000{"a":1}')", true, R"({"a":1})"},
      {R"(printf '\000')", false, texts::kBadFrame},
      {"true", false, texts::kBadFrame},
      {R"(printf '\002x')", false, texts::kBadFrame},
      {R"(printf '\001refused')", false, "refused"},
      {R"(printf '\000ok'; exit 3)", false, texts::kExit},
      {R"(printf '\001'; head -c 300 /dev/zero | tr '\0' 'a')", false, std::string(240, 'a')},
      {R"(printf '\001\377')", false, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The default cap of 64 would reject the 300-character error before its shortening could be
    // seen.
    auto r = sh(c.script, 3s, 1024);
    EXPECT_EQ(r.has_value(), c.ok) << c.script;
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.script;
  }
}

TEST_F(Exchange, TheCapCountsTheWholeFrame) {
  // One tag byte plus 63 of body is exactly 64 and passes; a body of 64 makes 65 and is refused.
  auto exact = sh(R"(printf '\000'; head -c 63 /dev/zero | tr '\0' 'x')", 3s, 64);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 63u);
  EXPECT_EQ(sh(R"(printf '\000'; head -c 64 /dev/zero | tr '\0' 'x')", 3s, 64).error(), texts::kTooLarge);
  // The request reaches standard input, which is then closed.
  EXPECT_EQ(*sh(R"(printf '\000'; cat)", 3s, 64, std::string("hello")), "hello");
}

TEST_F(Exchange, AHungWorkerIsKilledAndReaped) {
  auto start = std::chrono::steady_clock::now();
  auto r = sh("sleep 30", 300ms);
  EXPECT_EQ(r.error(), texts::kTimeout);
  // Far below the script's 30 seconds, so passing means the exchange did not wait for the sleep to
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A worker that neither reads its request nor answers.
  EXPECT_EQ(sh("sleep 30", 300ms, 64, std::string(1 << 20, 'x')).error(), texts::kTimeout);
  // Leaves time for the killed children to be reaped before they are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(zombies(), 0);
  // A worker killed from outside is reported, and the next exchange works.
  EXPECT_EQ(sh("kill -9 $$").error(), texts::kExit);
  EXPECT_EQ(*sh(R"(printf '\000next')"), "next");
  EXPECT_EQ(zombies(), 0);
}

TEST_F(Exchange, ASpawnFailureIsReported) {
  auto r = rt.block_on(worker::exchange("/nonexistent/tovira", {}, std::nullopt, 1s, 64));
  EXPECT_EQ(r.error(), texts::kSpawn);
}

}  // namespace
