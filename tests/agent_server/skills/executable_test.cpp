// Executable skills on real node and python3 scripts: the manifest's rules, the tools a
// turn offers, and runs with their masking, limits and checks against the installation.
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process/process.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/skill_plugins.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace skills = tovira_app_server::skills;
namespace executable = skills::executable;
namespace texts = skills::texts;
namespace json = tovira::platform::json;
namespace async = tovira::platform::async;
using json::Json;
using Path = std::filesystem::path;

using tovira::testing::write;

// Takes executable skills from manifest to finished process, with real scripts instead of mocks.
// Manifest and masking rules are tested as plain calls; the rest goes through SkillRuns, which
// writes a skill into a temporary plugin folder, installs it, discovers its tools and blocks on a
// run of one binding. Files are written before the install and bindings taken after it, because a
// run is refused once the folder differs from what was installed. The /proc helper counts a zombie
// as dead, since that process has ended and merely waits to be reaped.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name sits in parentheses and may itself hold spaces or a ')', so the state letter
  // is found from the last ')': in "12 (a) b) S 1" it is the S two places after it.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(Manifest, RulesInTheirOrder) {
  tovira::testing::TempHome temp;
  Path dir = std::filesystem::canonical(temp.path());
  write(dir / "run.py", "print('x')\n");
  write(dir / "bin/run.js", "console.log(1)\n");
  // Builds n distinct tool names, t0 to t(n-1), so that the 32 and 33 cases below differ in the
  // count alone and not through a duplicate name.
  auto tools = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(Json::object({{"name", "t" + std::to_string(i)}}));
    return list;
  };
  // An empty expected text means the manifest parses. A missing manifest (null) and an empty one
  // are both accepted, while an array is not. Tool names are compared with case, so "a" beside "A"
  // passes and "a" twice does not.
  const std::pair<std::string, std::string> cases[] = {
      {"null", ""},
      {"{}", ""},
      {"[]", texts::kManifestInvalid},
      {R"({"main":"run.py"})", texts::kNeedsExecute},
      {R"({"main":"run.py","permissions":["exec"]})", ""},
      {R"({"permissions":["fly"]})", texts::kUnknownPermission},
      {R"({"main":"./run.py","permissions":["exec"]})", texts::kEntryOutside},
      {R"({"main":"../x.py","permissions":["exec"]})", texts::kEntryOutside},
      {R"({"main":"run","permissions":["exec"]})", texts::kEntryKind},
      {R"({"main":"run.mjs","permissions":["exec"]})", texts::kEntryKind},
      {R"({"main":"bin/run.js","permissions":["exec"]})", ""},
      {R"({"main":"missing.py","permissions":["exec"]})", texts::kFileNotFound},
      {R"({"tools":[{"name":"a"}]})", texts::kToolsOrEntry},
      {R"({"main":"run.py","permissions":["exec"],"tools":)" + tools(32).dump() + "}", ""},
      {R"({"main":"run.py","permissions":["exec"],"tools":)" + tools(33).dump() + "}", texts::kToolsOrEntry},
      {R"({"main":"run.py","permissions":["exec"],"tools":[{"name":"a"},{"name":"a"}]})", texts::kToolDefinition},
      {R"({"main":"run.py","permissions":["exec"],"tools":[{"name":"a"},{"name":"A"}]})", ""},
      {R"({"main":"run.py","permissions":["exec"],"tools":[{"name":""}]})", texts::kToolDefinition},
      {R"({"main":"run.py","permissions":["exec"],"tools":[{"name":"a","parameters":{"type":"array"}}]})",
       texts::kToolDefinition},
      {R"({"main":"run.py","permissions":["exec"],"tools":[{"description":"no name"}]})", texts::kManifestInvalid},
      {R"({"config":{"k":"not an object"}})", texts::kConfigDefinitions},
  };
  for (const auto& [text, expected] : cases) {
    auto m = executable::Manifest::parse(dir, json::parse(text).value(), {});
    EXPECT_EQ(m ? "" : m.error(), expected) << text;
  }
  // Short permission names are turned into their full ones and duplicates fold together: network
  // and network.access give one entry, exec becomes process.execute, so three declared names leave
  // two.
  auto m = executable::Manifest::parse(
      dir, json::parse(R"({"permissions":["network","exec","network.access"]})").value(), {});
  EXPECT_EQ(m->permissions, (std::vector<std::string>{"network.access", "process.execute"}));
  // 2 MiB of blanks: the refusal is about the size, before the content matters as JSON.
  write(dir / "manifest.json", std::string(2 << 20, ' '));
  EXPECT_EQ(executable::Manifest::read(dir, {}).error(), texts::kFileTooLargeOrOdd);
  // The space and the '!' each become an underscore, and a long name is cut to 28 characters.
  EXPECT_EQ(executable::tool_id("Search files!"), "Search_files_");
  EXPECT_EQ(executable::tool_id(std::string(40, 'a')), std::string(28, 'a'));
}

TEST(Redactor, LongestSecretWinsAndEscapedFormsAreMasked) {
  // "abc" is a prefix of "abcdef", so masking the shorter one first would leave "[REDACTED]def"
  // and show the rest of the secret. The secret with a quote must also be found as q\"t, the way
  // it looks inside JSON output.
  auto r = executable::Redactor::build({"abc", "abcdef", "q\"t"});
  EXPECT_EQ(r->mask("x abcdef abc abc q\"t q\\\"t"), "x [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED]");
  // With no secrets there is no redactor at all, so a caller has to test the result before using
  // it.
  EXPECT_FALSE(executable::Redactor::build({}));
}

// A plugin store of its own with one installed skill and a runtime to run it on.
struct SkillRuns {
  SkillRuns() : rt_(2, 2) {}
  // The destructor body runs before the members go, so the runtime stops while the store, the
  // plugins and the temporary folder still exist.
  ~SkillRuns() { rt_.shutdown(); }

  // Members are initialised in this order and depend on it: data needs temp, plugins needs data,
  // and store needs both data and plugins.
  tovira::testing::TempHome temp;
  Path data = temp.path() / "data";
  std::shared_ptr<tovira::testing::SkillPlugins> plugins = std::make_shared<tovira::testing::SkillPlugins>(data);
  skills::Store store{temp.path() / "home", data, plugins, {}};

  // Installs a skill "echo" whose script is `script` (run with `main`'s program).
  Path install(const std::string& main, const std::string& script, const std::string& extra_permissions = "") {
    // extra_permissions is raw JSON spliced in after "exec", so it must start with a comma:
    // ,"secrets" gives ["exec","secrets"].
    Path dir = data / "plugins/p1/echo";
    write(dir / main, script);
    write(dir / "SKILL.md", "---\nname: echo\ndescription: Echoes.\n---\nRun the echo tool.\n");
    std::string permissions = R"(["exec")" + extra_permissions + "]";
    write(
        dir / "manifest.json",
        R"({"name":"echo","main":")" + main + R"(","permissions":)" + permissions +
            R"(,"config":{"token":{"type":"string","secret":true},"mode":{"type":"string"}},"tools":[{"name":"say it","description":"Says it.","parameters":{"properties":{"text":{"type":"string"}}}}]})");
    // Installing comes last, since later edits to the folder count as changes and make a run
    // refuse.
    EXPECT_TRUE(plugins->install("Echo plugin", "uuid-1", dir).has_value());
    return dir;
  }

  // Looks the tools up afresh on each call. A test that wants to see how an older binding behaves
  // after an edit has to keep the first result.
  executable::Tools tools() { return executable::Tools::discover(*plugins, store.catalog(std::nullopt, Json())); }

  executable::RunResult run(const executable::Binding& b, const std::string& args,
                            std::chrono::milliseconds limit = executable::kTimeLimit) {
    executable::RunOptions o;
    o.plugins = plugins.get();
    o.limit = limit;
    o.environment = executable::server_environment();
    // Two names a script must not receive are added on purpose; the masking test prints both and
    // expects None for each.
    o.environment.emplace_back("HOME", "/nowhere");
    o.environment.emplace_back("TOVIRA_MASTER_KEY", "k");
    // Blocks until the run has ended, which keeps a binding taken from a temporary tools() alive
    // for long enough. args must be valid JSON.
    return rt_.block_on(executable::run_approved(b, json::parse(args).value(), o, stop));
  }

  async::CancellationToken stop;
  async::Runtime rt_;
};

// gtest builds a new fixture for each test, so installed skills and plugin settings do not carry
// over.
class RunTest : public ::testing::Test, protected SkillRuns {};

// A script starts from the allow-listed names and its own two only, whoever runs it.
TEST(ScriptEnvironment, OnlyAllowListedNamesReachTheScript) {
  tovira::testing::as_each_user([] {
    // Built inside the callback so that every call gets its own folder, store and runtime. A
    // failed ASSERT in here leaves the lambda, not the whole test.
    SkillRuns s;
    s.install("run.js", "console.log(JSON.stringify(Object.keys(process.env).sort()))\n");
    auto r = s.run(s.tools().bindings()[0], "{}");
    ASSERT_EQ(r.outcome, executable::Outcome::Output) << r.text;
    auto names = json::parse(r.text);
    ASSERT_TRUE(names && names->is_array()) << r.text;
    // This is an upper bound: a name such as LC_ALL may be absent. The check for TOVIRA_SKILL_DIR
    // at the end keeps an empty list from passing.
    const std::set<std::string> allowed = {"PATH", "LANG", "LC_ALL", "TOVIRA_SKILL_DIR", "TOVIRA_SKILL_PERMISSIONS"};
    // The proxy and certificate variables of the server pass too (platform/process).
    for (const auto& n : *names)
      EXPECT_TRUE(allowed.contains(n.get<std::string>()) ||
                  tovira::platform::process::is_network_variable(n.get<std::string>()))
          << n;
    EXPECT_NE(r.text.find("\"TOVIRA_SKILL_DIR\""), std::string::npos) << r.text;
  });
}

TEST_F(RunTest, ToolsAreNamedAndDescribed) {
  install("run.py", "print('x')\n");
  auto t = tools();
  ASSERT_EQ(t.bindings().size(), 1u);
  const auto& b = t.bindings()[0];
  EXPECT_TRUE(b.tool_name.starts_with("skill__say_it_"));
  // The readable part is followed by 16 more characters, so tests match the prefix and the length,
  // or ask discovery for the name.
  EXPECT_EQ(b.tool_name.size(), std::string("skill__say_it_").size() + 16);
  auto d = t.definitions()[0];
  EXPECT_EQ(d["description"], "echo. Says it. (say it). Runs an installed skill script.");
  // The manifest's schema has no "type"; "object" is filled in and the properties are kept as
  // written.
  EXPECT_EQ(d["parameters"].dump(), R"({"properties":{"text":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(b.title(), "运行技能 · echo / say it");
  EXPECT_EQ(b.detail("{}"), (b.dir / "run.py").string() + "\n权限：process.execute\n{}");
  // The plugin skill is in the catalog, read from its SKILL.md.
  EXPECT_TRUE(store.catalog(std::nullopt, Json()).load("echo")->ends_with("Run the echo tool."));
}

TEST_F(RunTest, SecretSettingsAreMaskedInTheOutput) {
  // The leading blanks and trailing newlines are there to show that output is trimmed. The script
  // is told the manifest's tool name, "say it", not the longer name the model sees.
  install("run.py",
          "import json, os, sys\n"
          "doc = json.load(sys.stdin)\n"
          "print('  ', doc['tool'], doc['arguments']['text'], doc['config'].get('token'), doc['config']['mode'],\n"
          "      os.environ.get('HOME'), os.environ.get('TOVIRA_MASTER_KEY'), os.environ['TOVIRA_SKILL_PERMISSIONS'],\n"
          "      doc['config'].get('token'), '\\n')\n",
          R"(,"secrets")");
  plugins->set_value("uuid-1", "token", "s3cret-value");
  plugins->set_value("uuid-1", "mode", "fast");
  auto t = tools();
  auto r = run(t.bindings()[0], R"({"text":"hello"})");
  EXPECT_EQ(r.outcome, executable::Outcome::Output) << r.text;
  EXPECT_EQ(r.text, "say it hello [REDACTED] fast None None process.execute,secrets.read [REDACTED]");
}

// Without the secrets permission the token's key is left out of the config altogether, not sent
// blank or masked, while the ordinary setting still arrives.
TEST_F(RunTest, SecretsReachOnlyAScriptThatDeclaresThem) {
  install("run.js",
          "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{const c=JSON.parse(s).config;"
          "console.log(JSON.stringify(c))})\n");
  plugins->set_value("uuid-1", "token", "s3cret-value");
  plugins->set_value("uuid-1", "mode", "fast");
  auto r = run(tools().bindings()[0], "{}");
  EXPECT_EQ(r.text, R"({"mode":"fast"})");
}

TEST_F(RunTest, AScriptPastItsLimitEndsWithItsChild) {
  Path pids = temp.path() / "pids";
  // The script records both process ids before it sleeps, so the limit of 1500 ms must leave
  // python3 time to start and write them.
  install("run.py",
          "import os, subprocess, sys, time\n"
          "child = subprocess.Popen(['sleep', '60'])\n"
          "open('" +
              pids.string() +
              "', 'w').write('%d %d' % (os.getpid(), child.pid))\n"
              "time.sleep(60)\n");
  auto start = std::chrono::steady_clock::now();
  auto r = run(tools().bindings()[0], "{}", std::chrono::milliseconds(1500));
  // Ten seconds is far below the 60 second sleeps, so passing means the limit ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.outcome, executable::Outcome::Failed);
  EXPECT_EQ(r.text, texts::kTimedOut);
  std::ifstream in(pids);
  pid_t script = 0, child = 0;
  in >> script >> child;
  // Without the ids the checks below would pass for nothing: /proc/0/stat does not exist, so pid 0
  // reads as dead.
  ASSERT_GT(child, 0);
  // Allows up to 50 waits of 20 ms, about a second, for both processes to disappear after the run
  // has returned.
  for (int i = 0; i < 50 && (process_alive(script) || process_alive(child)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_alive(script));
  EXPECT_FALSE(process_alive(child));
}

TEST_F(RunTest, AChangedScriptOrManifestIsRefused) {
  Path dir = install("run.py", "print('ok')\n");
  auto t = tools();
  EXPECT_EQ(run(t.bindings()[0], "{}").text, "ok");
  write(dir / "run.py", "print('changed')\n");
  EXPECT_EQ(run(t.bindings()[0], "{}").text, texts::kSkillChanged);
  write(dir / "run.py", "print('ok')\n");
  // Writing the same bytes back makes the old binding work again, so the comparison is by content
  // and not by modification time.
  EXPECT_EQ(run(t.bindings()[0], "{}").text, "ok");
  std::ifstream in(dir / "manifest.json");
  std::string manifest((std::istreambuf_iterator<char>(in)), {});
  // The script is the installed one again here, so this refusal comes from the manifest alone.
  write(dir / "manifest.json", manifest.replace(manifest.find("Says it."), 8, "Does more"));
  EXPECT_EQ(run(t.bindings()[0], "{}").text, texts::kSkillChanged);
  // And the changed skill offers no tools until it is installed again.
  EXPECT_TRUE(tools().empty());
}

TEST_F(RunTest, FailuresOfTheScript) {
  // A non-zero exit discards what was printed. 262144 bytes (256 KiB) is the largest output
  // accepted, and one byte more fails the run instead of being cut. A lone 0xff byte is not valid
  // UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"import sys\nprint('done')\nsys.exit(1)\n", texts::kScriptFailed},
      {"import sys\nsys.stdout.write('a' * 262144)\n", std::string(262144, 'a')},
      {"import sys\nsys.stdout.write('a' * 262145)\n", texts::kOutputTooLarge},
      {"import sys\nsys.stdout.buffer.write(b'\\xff')\n", texts::kOutputNotUtf8},
  };
  for (const auto& [script, expected] : cases) {
    // Every case reuses the same folder and plugin id, so both the files and the plugin record are
    // cleared before the next install.
    std::filesystem::remove_all(data / "plugins");
    plugins->clear();
    install("run.py", script);
    EXPECT_EQ(run(tools().bindings()[0], "{}").text, expected) << script;
  }
}

}  // namespace
