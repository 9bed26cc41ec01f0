// The executable as a process: what it does before serving, and how it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <gtest/gtest.h>
#include <sstream>

#include "tests/agent_server/runtime/harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;

// The tovira executable with HOME set, standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  explicit Child(const std::filesystem::path& home, const char* flag = "--stdio") {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      close(to[1]);
      close(from[0]);
      setenv("HOME", home.c_str(), 1);
      std::string exe = std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira";
      execl(exe.c_str(), exe.c_str(), flag, nullptr);
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = from[0];
  }
  void send(const std::string& bytes) const { ASSERT_EQ(write(in, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void close_input() {
    close(in);
    in = -1;
  }
  // Everything it printed until it closed its output.
  std::string drain() const {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Child() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(Process, CoreDumpsAreOffBeforeServing) {
  tovira::testing::TempHome home;
  Child child(home.path());
  child.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
             "\n");
  // Once it answers it is past its start-up.
  char c;
  ASSERT_EQ(read(child.out, &c, 1), 1);
  std::ifstream limits("/proc/" + std::to_string(child.pid) + "/limits");
  std::string line, core;
  while (std::getline(limits, line))
    if (line.rfind("Max core file size", 0) == 0) core = line;
  std::istringstream words(core.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  words >> soft >> hard;
  EXPECT_EQ(soft, "0") << core;
  EXPECT_EQ(hard, "0") << core;
  child.close_input();
  EXPECT_TRUE(WIFEXITED(child.wait()));
}

// The file names of the shared objects mapped into a process; none when its map cannot be
// read (the process makes itself undumpable, which hides it from other users but root).
std::set<std::string> mapped_libraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> names;
  std::string line;
  while (std::getline(maps, line))
    if (auto slash = line.rfind('/'); slash != std::string::npos && line.find(".so", slash) != std::string::npos)
      names.insert(line.substr(slash + 1));
  return names;
}

bool maps_any(const std::set<std::string>& names, const std::vector<std::string>& prefixes) {
  for (const auto& name : names)
    for (const auto& prefix : prefixes)
      if (name.starts_with(prefix)) return true;
  return false;
}

// Both start from the one executable; neither pays for the window's libraries, and a
// worker carries nothing of the agent server's either.
TEST(Process, TheAgentServerAndTheWorkerLeaveTheWindowLibrariesUnloaded) {
  const std::vector<std::string> window = {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so",
                                           "libjavascriptcoregtk-4.1.so", "libayatana-appindicator3.so"};
  const std::vector<std::string> server = {"libcurl.so", "libsqlite3.so", "libssl.so", "libicuuc.so", "libglib-2.0.so"};
  tovira::testing::TempHome home;
  {
    Child child(home.path());
    child.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
               "\n");
    char c;
    ASSERT_EQ(read(child.out, &c, 1), 1);
    auto names = mapped_libraries(child.pid);
    if (names.empty() && geteuid() != 0) GTEST_SKIP() << "the process map of an undumpable process needs root";
    EXPECT_TRUE(names.count("tovira-server.so")) << testing::PrintToString(names);
    EXPECT_FALSE(maps_any(names, window)) << testing::PrintToString(names);
    child.close_input();
    child.wait();
  }
  {
    Child child(home.path(), "--tovira-code-worker");
    // The script waits on its first host call, so the worker is caught while it runs.
    child.send(
        R"frame({"source":"await tools.noop({})","summary":[{"name":"noop","parallelRead":false,"description":""}],"budget_ms":30000})frame"
        "\n");
    char c;
    ASSERT_EQ(read(child.out, &c, 1), 1);
    auto names = mapped_libraries(child.pid);
    EXPECT_TRUE(maps_any(names, {"libmozjs-102.so"})) << testing::PrintToString(names);
    EXPECT_FALSE(maps_any(names, window)) << testing::PrintToString(names);
    EXPECT_FALSE(maps_any(names, server)) << testing::PrintToString(names);
  }
}

TEST(Process, PlantedLinksAtTheDataDirectoriesAreRefused) {
  for (std::string planted : {".tovira", ".config/tovira", ".config/tovira/agent-home"}) {
    tovira::testing::TempHome home;
    std::filesystem::create_directories(home / "attacker");
    std::filesystem::create_directories((home.path() / planted).parent_path());
    std::filesystem::create_directory_symlink(home / "attacker", home.path() / planted);
    Child child(home.path());
    child.close_input();
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << planted;
    EXPECT_TRUE(std::filesystem::is_empty(home / "attacker")) << planted;
  }
}

TEST(Process, DataDirectoriesAreCreatedPrivate) {
  tovira::testing::TempHome home;
  Child child(home.path());
  child.close_input();
  child.wait();
  for (const char* dir : {".tovira", ".config", ".config/tovira", ".config/tovira/agent-home"}) {
    auto perms = std::filesystem::status(home.path() / dir).permissions();
    EXPECT_EQ(perms, std::filesystem::perms::owner_all) << dir;
  }
}

TEST(Process, EndOfInputDuringATurnStoresThePartialAnswerAndCompletesIt) {
  for (bool by_shutdown : {false, true}) {
    Harness t;
    ScriptedReply stall = ScriptedReply::sse(chat_answer("partial answer here"));
    stall.stall_after = 1;
    t.models.push(stall);
    std::string sid = t.start_session();
    Child child(t.h.temp().path());
    child.send(R"({"jsonrpc":"2.0","id":1,"method":"turn/start","params":{"sessionId":")" + sid +
               R"(","requestId":"r1","text":"hello"}})"
               "\n");
    ASSERT_TRUE(t.models.wait_for_calls(1, std::chrono::seconds(20)));
    // Let the first streamed piece arrive before the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (by_shutdown)
      child.send(R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})"
                 "\n");
    child.close_input();
    std::string printed = child.drain();
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(printed.find("\"turn/completed\""), std::string::npos) << printed;
    EXPECT_EQ(t.h.sql("SELECT state FROM submissions WHERE request_id='r1'").find("running"), std::string::npos)
        << t.h.sql("SELECT request_id, state FROM submissions");
  }
}

}  // namespace
