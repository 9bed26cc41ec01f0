// The gcloud token command, with fake gcloud programs written into a temporary directory.
#include "agent_server/chat_model/adc.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <thread>

#include "agent_server/chat_model/texts.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace texts = cm::texts;
namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string fake(const tovira::testing::TempHome& home, const std::string& name, const std::string& script) {
  std::string path = (home / name).string();
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

tovira::platform::Result<std::string> run(std::string program, std::chrono::milliseconds limit = cm::kGcloudLimit) {
  asio::io_context io;
  std::optional<tovira::platform::Result<std::string>> out;
  asio::co_spawn(io, cm::gcloud_access_token(std::move(program), limit),
                 [&](std::exception_ptr, tovira::platform::Result<std::string> r) { out = std::move(r); });
  io.run();
  return *out;
}

bool alive(const std::string& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  return pid > 0 && ::kill(pid, 0) == 0;
}

TEST(GcloudAccessToken, OutputAndExitRules) {
  tovira::testing::TempHome home;
  EXPECT_EQ(run(fake(home, "ok", "echo 'ya29.abc-DEF'")).value(), "ya29.abc-DEF");
  EXPECT_EQ(run(fake(home, "words", "echo 'two words'")).error(), texts::kGcloudUnusable);
  EXPECT_EQ(run(fake(home, "empty", "echo")).error(), texts::kGcloudUnusable);
  EXPECT_EQ(run(fake(home, "fails", "echo ya29.x; exit 1")).error(), texts::kGcloudUnusable);
  EXPECT_EQ(run(fake(home, "args", "[ \"$*\" = 'auth application-default print-access-token --quiet' ] && echo good"))
                .value(),
            "good");
  EXPECT_EQ(run((home / "absent").string()).error(), texts::kGcloudMissing);
  EXPECT_EQ(run("tovira-no-such-gcloud-command").error(), texts::kGcloudMissing);
  // Far more output than any token: the output is unusable, the program is there.
  EXPECT_EQ(run(fake(home, "flood", "head -c 3000000 /dev/zero | tr '\\0' a")).error(), texts::kGcloudUnusable);
  // Standard error is not part of the token.
  EXPECT_EQ(run(fake(home, "stderr", "echo warning >&2; echo tok")).value(), "tok");
}

TEST(GcloudAccessToken, SecretsStayOutOfTheChild) {
  tovira::testing::TempHome home;
  ::setenv("TOVIRA_LLM_KEY", "secret-llm", 1);
  ::setenv("TOVIRA_MASTER_KEY", "secret-master", 1);
  ::setenv("TOVIRA_VISIBLE", "shown", 1);
  auto r = run(fake(home, "env", "echo \"${TOVIRA_LLM_KEY:-none}${TOVIRA_MASTER_KEY:-none}-$TOVIRA_VISIBLE\""));
  ::unsetenv("TOVIRA_LLM_KEY");
  ::unsetenv("TOVIRA_MASTER_KEY");
  ::unsetenv("TOVIRA_VISIBLE");
  EXPECT_EQ(r.value(), "nonenone-shown");
}

TEST(GcloudAccessToken, HangingCommandIsKilledAtTheLimit) {
  tovira::testing::TempHome home;
  std::string pid_file = (home / "pid").string();
  // The child of the script keeps the group alive too; both must go.
  auto program = fake(home, "hang", "echo $$ > " + pid_file + "; sleep 30 & wait");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(program, 300ms).error(), texts::kGcloudTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(alive(pid_file));
}

TEST(GcloudAccessToken, CancelKillsTheChild) {
  tovira::testing::TempHome home;
  std::string pid_file = (home / "pid").string();
  auto program = fake(home, "hang", "echo $$ > " + pid_file + "; exec sleep 30");
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::co_spawn(io, cm::gcloud_access_token(program),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { finished = true; }));
  asio::steady_timer wait(io, 300ms);
  wait.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(alive(pid_file));
}

}  // namespace
