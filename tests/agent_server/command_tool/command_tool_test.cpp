#include "agent_server/command_tool/input.hpp"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_server/command_review/command_review.hpp"
#include "agent_server/command_tool/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"
#include "tests/support/process_group.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace tovira_app_server::command_tool;
namespace async = tovira::platform::async;
namespace review = tovira_app_server::command_review;
using namespace std::chrono_literals;

using tovira::testing::group_ends;
using tovira::testing::group_members;

std::string forbidden_message(const char* name) { return tovira::platform::text::fill(texts::kForbidden, name); }

TEST(CommandInput, ParsesAndChecks) {
  auto ls = Input::parse(R"({"command":"ls"})");
  ASSERT_TRUE(ls.has_value());
  EXPECT_EQ(ls->timeout(), 60s);
  EXPECT_FALSE(ls->shell_session().has_value());
  EXPECT_EQ(Input::parse(R"({"command":"ls","timeout_seconds":0})")->timeout(), 60s);
  EXPECT_EQ(Input::parse(R"({"command":"ls","timeout_seconds":5000})")->timeout(), 1800s);
  EXPECT_TRUE(Input::parse(R"({"command":"ls","extra":1})").has_value());
  EXPECT_EQ(*Input::parse(R"({"command":"ls","session":"  new  "})")->shell_session(), "new");
  EXPECT_FALSE(Input::parse(R"({"command":"ls","session":"   "})")->shell_session().has_value());
  for (const char* bad :
       {R"({"command":"ls","timeout_seconds":-1})", R"({"command":"ls","timeout_seconds":2.5})",
        R"({"command":"ls"} x)", R"({"command":"ls","command":"pwd"})", R"({"cwd":"/"})", R"(["ls"])"})
    EXPECT_EQ(Input::parse(bad).error(), texts::kInvalidArguments) << bad;
  std::string exact(kMaxCommandBytes, 'x');
  EXPECT_TRUE(Input::parse(R"({"command":")" + exact + "\"}").has_value());
  EXPECT_EQ(Input::parse(R"({"command":")" + exact + "x\"}").error(), texts::kBadCommand);
  EXPECT_EQ(Input::parse("{\"command\":\" \\t \"}").error(), texts::kBadCommand);
  EXPECT_EQ(Input::parse(R"({"command":"a\u0000b"})").error(), texts::kBadCommand);
}

TEST(CommandInput, ForbiddenOperationsMatchWordsNotSubstrings) {
  struct Case {
    const char* command;
    const char* refused;  // nullptr: allowed
  } cases[] = {
      {"RM   -RF   /", "rm -rf /"},
      {"rm -fr /", "rm -rf /"},
      {"rm -r -f ~", "rm -rf ~"},
      {"rm --recursive --force $HOME", "rm -rf $home"},
      {"rm -rf /tmp/build", nullptr},
      {"echo asphalt", nullptr},
      {"/sbin/halt", "halt"},
      {"sudo halt", "halt"},
      {"sudo mount /dev/sdb1 /mnt", "mount"},
      {"findmnt; echo mount", nullptr},
      {"echo x | sudo tee /etc/hosts", "tee /etc/"},
      {"echo x > /etc/hosts", "> /etc/"},
      {"echo x 2>/dev/sda", "> /dev/sda"},
      {"cat /etc/passwd", nullptr},
      {"passwd root", "passwd"},
      {"shutdown now; mkfs.ext4 /dev/sdb", "mkfs"},
      {"ls && kill -9 1", "kill -9 1"},
      {"kill -9 1234", nullptr},
      {":(){ :|:& };:", ":(){:|:&};:"},
      {"dd if=/dev/zero of=x", "dd if="},
      {"chmod -R 777 /", "chmod -r 777 /"},
      {"chmod 777 ./x", nullptr},
      {"git status\nreboot", "reboot"},
      {"ls -la", nullptr},
      // A forbidden form counts wherever it stands among the words.
      {"echo halt", "halt"},
      {"echo shutdown mkfs", "mkfs"},
      {"echo mount x", "mount"},
      {"find / -name x -exec rm -rf / ;", "rm -rf /"},
      // Escaped and quoted program names.
      {R"(\rm -rf /)", "rm -rf /"},
      {"'rm' -rf /", "rm -rf /"},
      {R"(r\m -fr ~)", "rm -rf ~"},
      {"rm -rf ${HOME}", "rm -rf $home"},
      // Command lines run by shells, eval, su and env -S, nested too.
      {"sh -c 'rm -rf /'", "rm -rf /"},
      {R"(bash -c "rm -rf ~")", "rm -rf ~"},
      {"bash -lc 'echo x > /etc/hosts'", "> /etc/"},
      {"eval 'rm -rf /'", "rm -rf /"},
      {R"x(sh -c "sh -c '/sbin/reboot'")x", "reboot"},
      {R"x(echo "$(/sbin/halt)")x", "halt"},
      {"su -c '/sbin/reboot' root", "reboot"},
      {"env -S '/bin/rm -rf /'", "rm -rf /"},
      {"find / -exec sh -c 'rm -rf ~' ;", "rm -rf ~"},
      {"bash -c 'ls -la'", nullptr},
      {"sh -c 'cat /etc/passwd'", nullptr},
      {"eval echo hi", nullptr},
      // Wrappers read with their own options: none of these swallows the program.
      {"sudo -E /bin/rm -rf /", "rm -rf /"},
      {"sudo -Eu root /sbin/halt", "halt"},
      {"sudo --user root -- /sbin/poweroff", "poweroff"},
      {"time -p /sbin/reboot", "reboot"},
      {"env -u FOO /sbin/halt", "halt"},
      {"env -i PATH=/bin /usr/sbin/wipefs /dev/sda", "wipefs"},
      {"nice -n 5 /sbin/halt", "halt"},
      {"nohup /sbin/shutdown now", "shutdown"},
      {"timeout -s KILL 5 /sbin/halt", "halt"},
      {"xargs -0 -n 1 /bin/rm -rf /", "rm -rf /"},
      {"xargs -E eof /bin/rm -rf /", "rm -rf /"},
      {"command -p /sbin/halt", "halt"},
      {"exec -a x /sbin/halt", "halt"},
      {"env -u FOO /usr/bin/ls", nullptr},
      {"sudo -E /usr/bin/apt update", nullptr},
      {"time -p make", nullptr},
  };
  for (const auto& c : cases) {
    auto got = forbidden_operation(c.command);
    if (c.refused) {
      ASSERT_TRUE(got.has_value()) << c.command;
      EXPECT_EQ(*got, c.refused) << c.command;
    } else {
      EXPECT_FALSE(got.has_value()) << c.command << " -> " << got.value_or("");
    }
  }
  EXPECT_EQ(Input::parse(R"({"command":"sudo mount /dev/sdb1 /mnt"})").error(), forbidden_message("mount"));
  // Shell strings in shell strings are read within a bounded amount of work.
  for (std::string unit : {"eval ", "sh -c ", "eval 'eval \"eval x\"' "}) {
    std::string longest;
    while (longest.size() + unit.size() <= kMaxCommandBytes) longest += unit;
    EXPECT_FALSE(forbidden_operation(longest).has_value()) << unit;
  }
}

TEST(CommandEnvironment, SecretNames) {
  for (const char* yes : {"MY_API_KEY", "GITHUB_TOKEN", "password", "AWS_SECRET_ACCESS_KEY", "private-key", "key"})
    EXPECT_TRUE(secret_name(yes)) << yes;
  for (const char* no : {"MONKEY", "KEYBOARD", "PATH", "TOKENIZER"}) EXPECT_FALSE(secret_name(no)) << no;
}

TEST(CommandRedactor, MasksWholeAndCutSecrets) {
  auto r = Redactor::of({"s3cr3t", "abc"});
  EXPECT_EQ(r.text("x s3cr3t y abc", true), "x [REDACTED] y [REDACTED]");
  EXPECT_EQ(r.text("tail s3c", false), "tail [REDACTED]");
  EXPECT_EQ(r.text("tail s3c", true), "tail s3c");
  EXPECT_EQ(r.text("ends a", false), "ends [REDACTED]");
  EXPECT_EQ(Redactor::of({}).text("unchanged s3cr3t", false), "unchanged s3cr3t");
}

class OneShot : public ::testing::Test {
 protected:
  tovira::testing::TempHome home;
  async::Runtime rt{2, 2};

  Collected run(const std::string& command, std::optional<uint64_t> timeout = std::nullopt,
                async::CancellationToken interrupt = {}, Redactor redactor = Redactor::of({})) {
    auto in = Input::parse(R"({"command":")" + command + "\"}");
    EXPECT_TRUE(in.has_value());
    in->timeout_seconds = timeout;
    return rt.block_on([&]() -> async::Task<Collected> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto child = in->spawn(ex, home.path(), nullptr);
      if (!child) co_return child.error().message;
      co_return co_await in->collect(std::move(*child), interrupt, redactor);
    });
  }
  static CommandOutput output(const Collected& c) {
    EXPECT_TRUE(std::holds_alternative<CommandOutput>(c));
    return std::holds_alternative<CommandOutput>(c) ? std::get<CommandOutput>(c) : CommandOutput{};
  }
};

TEST_F(OneShot, StreamsExitCodesAndLabels) {
  auto a = output(run("printf a; printf b >&2"));
  EXPECT_EQ(a.text, std::string("a\n") + texts::kStderrLabel + "\nb");
  EXPECT_TRUE(a.complete);
  auto only_err = output(run("printf b >&2"));
  EXPECT_EQ(only_err.text, std::string(texts::kStderrLabel) + "\nb");
  auto three = output(run("exit 3"));
  EXPECT_EQ(three.text, tovira::platform::text::fill(texts::kExitCode, "3"));
  auto killed = output(run("kill -KILL $$"));
  EXPECT_EQ(killed.text, tovira::platform::text::fill(texts::kExitCode, "-1"));
  auto empty = output(run("true"));
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.complete);
}

TEST_F(OneShot, OutputOverTheCapIsCut) {
  auto big = output(run("head -c 1500000 /dev/zero | tr '\\\\0' a"));
  EXPECT_EQ(big.text.size(), kOutputCap);
  EXPECT_FALSE(big.complete);
  auto both = output(run("head -c 600000 /dev/zero | tr '\\\\0' a; head -c 600000 /dev/zero | tr '\\\\0' b >&2"));
  EXPECT_LE(both.text.size(), kOutputCap + 20);
  EXPECT_FALSE(both.complete);
}

TEST_F(OneShot, TimeOutKillsTheGroupAndLeavesNoSurvivor) {
  auto r = run("echo $$ > pid; sleep 100 & sleep 100", 1);
  auto out = output(r);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.complete);
  EXPECT_EQ(out.text, tovira::platform::text::fill(texts::kTimedOut, "1"));
  // The page gets the same text with its key: the output (none) and the note.
  EXPECT_EQ(out.output, "");
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_EQ(out.notes[0].key(), texts::kTimedOut);
  std::ifstream f(home.path() / "pid");
  pid_t pgid = 0;
  f >> pgid;
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(group_ends(pgid));
}

TEST_F(OneShot, InterruptCancelsAndKills) {
  async::CancellationToken stop;
  std::thread t([stop] {
    std::this_thread::sleep_for(300ms);
    stop.cancel();
  });
  auto r = run("echo $$ > pid; sleep 100", 60, stop);
  t.join();
  EXPECT_TRUE(std::holds_alternative<Cancelled>(r));
  std::ifstream f(home.path() / "pid");
  pid_t pgid = 0;
  f >> pgid;
  EXPECT_TRUE(group_ends(pgid));
}

TEST_F(OneShot, BackgroundLeftoverIsReportedIncompleteNotTimedOut) {
  auto out = output(run("sleep 30 & echo started", 60));
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.text, std::string("started\n") + texts::kBackgroundIncomplete);
  // Exits shortly before its time-out while the leftover holds the pipes: still an exit.
  auto late = output(run("sleep 30 & exit 2", 1));
  EXPECT_FALSE(late.timed_out);
  EXPECT_NE(late.text.find(tovira::platform::text::fill(texts::kExitCode, "2")), std::string::npos);
  EXPECT_NE(late.text.find(texts::kBackgroundIncomplete), std::string::npos);
}

TEST_F(OneShot, SecretLookingVariablesNeverReachTheChild) {
  ::setenv("MY_API_KEY", "value-of-key-123", 1);
  ::setenv("tovira_llm_key", "llm-999", 1);
  ::setenv("PLAIN_SETTING", "visible", 1);
  auto redactor = Redactor::create();
  ASSERT_TRUE(redactor.has_value());
  auto out = output(run("env; echo value-of-key-123", std::nullopt, {}, *redactor));
  ::unsetenv("MY_API_KEY");
  ::unsetenv("tovira_llm_key");
  ::unsetenv("PLAIN_SETTING");
  EXPECT_EQ(out.text.find("MY_API_KEY"), std::string::npos);
  EXPECT_EQ(out.text.find("tovira_llm_key"), std::string::npos);
  EXPECT_EQ(out.text.find("value-of-key-123"), std::string::npos);
  EXPECT_NE(out.text.find("[REDACTED]"), std::string::npos);
  EXPECT_NE(out.text.find("PLAIN_SETTING=visible"), std::string::npos);
  EXPECT_NE(out.text.find("GIT_TERMINAL_PROMPT=0"), std::string::npos);
}

TEST(CommandReview, RiskReasonsPayloadAndReplies) {
  EXPECT_EQ(review::manual_reason("ls | SH"), std::string(review::texts::kPipeToShell));
  EXPECT_EQ(review::manual_reason("cat x |bash"), std::string(review::texts::kPipeToShell));
  EXPECT_EQ(review::manual_reason("RM   -rf x"), std::string(review::texts::kSystem));
  EXPECT_EQ(review::manual_reason("git  push"), std::string(review::texts::kSystem));
  EXPECT_EQ(review::manual_reason("curl https://x"), std::nullopt);
  EXPECT_EQ(review::manual_reason("curl -X POST https://x"), std::string(review::texts::kNetwork));
  EXPECT_EQ(review::manual_reason("echo a > b"), std::nullopt);
  EXPECT_EQ(review::payload({"  "}, "ls", "/", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(
      *review::payload({"list files"}, "ls", "/w", std::nullopt, std::string("sh_1")),
      R"({"user_requests":["list files"],"operation":{"command":"ls","cwd":"/w","reason":null,"shell_session":"sh_1"}})");
  EXPECT_EQ(review::parse("  {\"decision\":\"allow\"}\n"), std::optional<bool>(true));
  EXPECT_EQ(review::parse("{\"decision\":\"ask\"}"), std::optional<bool>(false));
  EXPECT_EQ(review::parse("ok {\"decision\":\"allow\"}"), std::nullopt);
  EXPECT_EQ(review::parse("{\"decision\":\"allow\",\"x\":1}"), std::nullopt);
  EXPECT_EQ(review::parse("{\"decision\":\"yes\"}"), std::nullopt);
}

}  // namespace
