// The worker process on its own: the real executable started with the worker flag, fed one
// initialization line, its output and exit status read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent_server/code_mode/process/frames.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "tests/support/temp_home.hpp"

namespace cm = tovira_app_server::code_mode;

namespace {

struct Ended {
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string output;
};

// Starts the worker as its supervisor does (the flag alone, an empty environment), writes
// `input`, closes its input and reads all it writes until it ends.
Ended run_worker(const std::string& input,
                 std::string exe = (std::filesystem::path(TOVIRA_BINARY_DIR) / "desktop" / "tovira").string()) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string flag = cm::texts::kWorkerFlag;
  char* argv[] = {exe.data(), flag.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  Ended ended;
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    ::close(in[1]);
    ::close(out[0]);
    return ended;
  }
  // The worker may refuse before it reads everything, so a short write is no failure here.
  std::string_view left = input;
  while (!left.empty()) {
    ssize_t n = ::write(in[1], left.data(), left.size());
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(in[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) ended.output.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
  return ended;
}

std::string frame(const std::string& source, const std::string& summary, const std::string& budget = "30000") {
  return R"({"source":")" + source + R"(","summary":)" + summary + R"(,"budget_ms":)" + budget + "}\n";
}

}  // namespace

// The worker takes only an array as its catalog summary and a source of at most 1 MiB; anything
// else ends it with status 1 before it writes a word, the rest runs to its finished frame.
TEST(WorkerProcess, TheInitializationIsCheckedBeforeTheScriptRuns) {
  const std::string ok = "{\"Finished\":{\"Ok\":null}}\n";
  const std::string at_limit = "//" + std::string(1048576 - 2, 'x');
  std::string expired = "{\"Finished\":{\"Err\":\"";
  expired += cm::texts::kStoppedOrTimedOut;
  expired += "\"}}\n";
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string output;
  } cases[] = {
      {"an empty array", frame("return;", "[]"), 0, ok},
      {"a catalog", frame("return;", R"([{"name":"t","parallelRead":false,"description":"d"}])"), 0, ok},
      {"an object", frame("return;", "{}"), 1, ""},
      {"a string that reads like an array", frame("return;", R"("[1]")"), 1, ""},
      {"null", frame("return;", "null"), 1, ""},
      {"a number", frame("return;", "1"), 1, ""},
      {"a source of exactly 1 MiB", frame(at_limit, "[]"), 0, ok},
      {"a source one byte over", frame(at_limit + "x", "[]"), 1, ""},
      {"a budget used up before the start", frame("return;", "[]", "0"), 0, expired},
      {"no line feed", frame("return;", "[]").substr(0, 20), 1, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Ended ended = run_worker(test.input);
    EXPECT_EQ(ended.status, test.status);
    EXPECT_EQ(ended.output, test.output);
  }
}

// The worker's script sees the catalog summary it was sent, read with the frame: its names
// converted to text as the prelude does, in the order sent, and the two search tools.
TEST(WorkerProcess, TheScriptSeesTheCatalogItWasSent) {
  Ended ended = run_worker(frame(R"(return ALL_TOOLS.map(t => t.name).join('|') + '|' + Object.keys(tools).length)",
                                 R"([{"name":"工具"},{"name":5},{"name":[1,2]},{"name":{"a":1}}])"));
  // The value goes out as the script's output.
  EXPECT_NE(ended.output.find(R"("text":"工具|5|1,2|[object Object]|6")"), std::string::npos) << ended.output;
  EXPECT_EQ(ended.status, 0);
}

// The script's value is output like any other: one output request per piece, each waiting
// for its reply, and only then the finished frame, which carries nothing but the outcome. A
// worker whose input closed before the reply came fails the cell with the broken
// conversation, never reports a success the parent did not see.
TEST(WorkerProcess, TheValueIsOutputAndTheFinishedFrameCarriesOnlyTheOutcome) {
  std::string incomplete = "{\"Finished\":{\"Err\":\"";
  incomplete += cm::texts::kIncompleteFrame;
  incomplete += "\"}}\n";
  struct Case {
    const char* name;
    std::string source;
    std::size_t requests;
  } cases[] = {
      {"a number", "return 42", 1},
      {"one whole piece", "return 'é'.repeat(131072)", 1},
      {"two pieces", "return 'x'.repeat(262145)", 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Ended ended = run_worker(frame(test.source, "[]"));
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.output.rfind("{\"Request\":{\"Output\":{\"text\":\"", 0), 0u) << ended.output.substr(0, 80);
    ASSERT_GE(ended.output.size(), incomplete.size());
    EXPECT_EQ(ended.output.substr(ended.output.size() - incomplete.size()), incomplete);
    std::size_t requests = 0;
    for (std::size_t at = 0; (at = ended.output.find("{\"Request\":", at)) != std::string::npos; ++at) ++requests;
    EXPECT_EQ(requests, test.requests);
  }
  Ended answered = run_worker(frame("return 42", "[]") + "{\"Ok\":\"\"}\n");
  EXPECT_EQ(answered.status, 0);
  EXPECT_EQ(answered.output,
            "{\"Request\":{\"Output\":{\"text\":\"42\",\"request_yield\":false}}}\n{\"Finished\":{\"Ok\":null}}\n");
  Ended nothing = run_worker(frame("return undefined", "[]"));
  EXPECT_EQ(nothing.output, "{\"Finished\":{\"Ok\":null}}\n");
}

// A catalog sent ahead of the cell's frame is set up while the worker waits; the script sees
// the catalog of its own frame all the same, and a catalog that fails does so as it would
// have without being sent ahead. A worker whose input ends after it writes nothing.
TEST(WorkerProcess, ACatalogSentAheadLeavesTheScriptItsOwnCatalog) {
  const std::string two = R"([{"name":"a"},{"name":"b","parallelRead":true}])";
  const std::string one = R"([{"name":"c"}])";
  const std::string twice = R"([{"name":"a"},{"name":"a"}])";
  const std::string broken = R"([{"name":"a",}])";
  const std::string names = "return ALL_TOOLS.map(t => t.name + t.parallelRead).join('|')";
  auto ahead = [](const std::string& summary) { return "{\"summary\":" + summary + "}\n"; };
  struct Case {
    const char* name;
    std::string input;
    std::string same_as;  // the input without the catalog ahead
  } cases[] = {
      {"the same catalog", ahead(two) + frame(names, two), frame(names, two)},
      {"another catalog", ahead(two) + frame(names, one), frame(names, one)},
      {"an empty catalog after one", ahead(two) + frame(names, "[]"), frame(names, "[]")},
      {"a catalog with a name twice", ahead(twice) + frame(names, twice), frame(names, twice)},
      {"a catalog that is not JSON", ahead(broken) + frame(names, broken), frame(names, broken)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Ended with = run_worker(test.input);
    Ended without = run_worker(test.same_as);
    EXPECT_EQ(with.status, 0);
    EXPECT_EQ(with.output, without.output);
  }
  Ended only = run_worker(ahead(two));
  EXPECT_EQ(only.status, 1);
  EXPECT_EQ(only.output, "");
  Ended dup = run_worker(ahead(two) + ahead(two) + frame(names, two));
  EXPECT_EQ(dup.status, 1);
  EXPECT_EQ(dup.output, "");
}

// Word that the cell is coming may reach a waiting worker any number of times, before or
// after the catalog ahead: the script still gets exactly what it gets without it, down to the
// names on its global object, so the throwaway run leaves nothing behind. Word alone, with no
// cell after it, ends the worker as an input without a frame does.
TEST(WorkerProcess, WordThatTheCellComesLeavesTheScriptWhatItGetsWithout) {
  const std::string two = R"([{"name":"a"},{"name":"b","parallelRead":true}])";
  const std::string one = R"([{"name":"c"}])";
  const std::string rouse(cm::process::kRouseFrame);
  const std::string seen =
      "return Object.getOwnPropertyNames(globalThis).sort().join(',') + '|' + ALL_TOOLS.map(t => t.name).join(',')";
  auto ahead = [](const std::string& summary) { return "{\"summary\":" + summary + "}\n"; };
  struct Case {
    const char* name;
    std::string input;
    std::string same_as;
  } cases[] = {
      {"word alone", rouse + frame(seen, two), frame(seen, two)},
      {"word three times", rouse + rouse + rouse + frame(seen, one), frame(seen, one)},
      {"word around the catalog ahead", rouse + ahead(two) + rouse + frame(seen, two), frame(seen, two)},
      {"word after another catalog ahead", ahead(two) + rouse + frame(seen, one), frame(seen, one)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Ended with = run_worker(test.input);
    Ended without = run_worker(test.same_as);
    EXPECT_EQ(with.status, 0);
    EXPECT_NE(without.output.find("Finished"), std::string::npos) << without.output;
    EXPECT_EQ(with.output, without.output);
  }
  Ended only = run_worker(rouse + rouse);
  EXPECT_EQ(only.status, 1);
  EXPECT_EQ(only.output, "");
  // The catalog ahead still comes at most once, word or not.
  Ended twice = run_worker(ahead(two) + rouse + ahead(two) + frame(seen, two));
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.output, "");
}

// The engine is a part beside the executable, opened as the worker starts: a worker whose
// part is gone still reads its script and finishes it with the loader's own words.
TEST(WorkerProcess, AWorkerWithoutTheEnginePartFinishesWithTheLoadersError) {
  tovira::testing::TempHome home;
  auto exe = home.path() / "tovira";
  std::filesystem::copy_file(std::filesystem::path(TOVIRA_BINARY_DIR) / "desktop" / "tovira", exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  auto ended = run_worker(frame("return 1", "[]"), exe.string());
  EXPECT_EQ(ended.status, 0) << ended.output;
  EXPECT_NE(ended.output.find(R"({"Finished":{"Err":"the script engine part is missing: reinstall (cannot load )" +
                              (home.path() / "tovira-engine.so").string()),
            std::string::npos)
      << ended.output;
}
