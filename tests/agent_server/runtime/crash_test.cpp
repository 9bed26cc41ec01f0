// A server process killed in the middle of a turn leaves work that the next start recovers,
// and none of the processes it started.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "agent_server/code_mode/texts.hpp"
#include "agent_server/turn/texts.hpp"
#include "tests/support/process_group.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;

// A server process of the application over the harness's home, fed request frames on its
// standard input; its output goes to `log`.
struct ServerProcess {
  pid_t pid = -1;
  int input = -1;
  bool send(const std::string& frame) const {
    std::string line = frame + "\n";
    return write(input, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  int kill_now() {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(input);
    return status;
  }
};

ServerProcess start_server(Harness& t, const std::filesystem::path& log) {
  int to_child[2];
  if (pipe(to_child) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    dup2(to_child[0], 0);
    int out = open(log.c_str(), O_WRONLY | O_CREAT, 0600);
    dup2(out, 1);
    dup2(out, 2);
    close(to_child[1]);
    std::string home = t.h.temp().path().string();
    setenv("HOME", home.c_str(), 1);
    std::string exe = std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira";
    execl(exe.c_str(), exe.c_str(), "--stdio", nullptr);
    _exit(127);
  }
  close(to_child[0]);
  return {child, to_child[1]};
}

TEST(CrashRecovery, KilledMidTurnLeavesARecoverableRunningRow) {
  Harness t;
  ScriptedReply stall = ScriptedReply::sse(chat_answer("cut off"));
  stall.stall_after = 10;
  t.models.push(stall);
  std::string sid = t.start_session();

  // The server runs in a child process over the same home directory; the child's agent home
  // is $HOME/.config/tovira/agent-home, the harness's own.
  ServerProcess server = start_server(t, "/dev/null");
  ASSERT_GT(server.pid, 0);
  ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":1,"method":"turn/start","params":{"sessionId":")" + sid +
                          R"(","requestId":"r1","text":"hello"}})"));
  ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":2,"method":"turn/start","params":{"sessionId":")" + sid +
                          R"(","requestId":"r2","text":"later","mode":"queue"}})"));
  ASSERT_TRUE(t.models.wait_for_calls(1, std::chrono::seconds(20)));
  // The child reads the second frame while its first turn streams; kill it once both are stored.
  for (int i = 0; i < 1000 && t.h.sql("SELECT count(*) FROM submissions") != "2\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(WIFSIGNALED(server.kill_now()));

  EXPECT_EQ(t.h.sql("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(t.h.sql("SELECT request_id || ':' || state FROM submissions ORDER BY created_at, rowid"),
            "r1:running\nr2:queued\n");
  auto work = t.send(R"({"id":3,"method":"session/work","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_EQ(work["result"]["pending"].size(), 2u) << work.dump();
  EXPECT_EQ(work["result"]["pending"][0]["state"], "uncertain");
  EXPECT_EQ(work["result"]["pending"][1]["state"], "queued");

  // A new message is refused until the leftover is dealt with.
  EXPECT_EQ(t.turn_start(sid, "r3", "new")["error"]["message"], "该会话有待核对的运行记录，请先恢复会话");
  EXPECT_EQ(t.send(R"({"id":4,"method":"session/recover","params":{"sessionId":")" + sid +
                   R"(","action":"resume","requestId":"r2"}})")["error"]["message"],
            "该会话有待核对的运行记录，请先恢复会话");
  EXPECT_EQ(t.send(R"({"id":5,"method":"session/recover","params":{"sessionId":")" + sid +
                   R"(","action":"dismiss","requestId":"r1"}})")["result"]["dismissed"],
            true);
  t.models.push(ScriptedReply::sse(chat_answer("done now")));
  auto steered = t.send(R"({"id":6,"method":"session/recover","params":{"sessionId":")" + sid +
                        R"(","action":"steer","requestId":"r2"}})");
  ASSERT_TRUE(steered["result"].contains("turnId")) << steered.dump();
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  EXPECT_EQ(t.h.sql("SELECT request_id || ':' || state FROM submissions ORDER BY created_at, rowid"),
            "r1:dismissed\nr2:completed\n");
}

// A tool call of the chat-completions stream.
std::string tool_call(const std::string& name, const Json& arguments) {
  Json call = {{"index", 0},
               {"id", "call_" + name},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", json::dump(arguments)}}}};
  Json first = {
      {"id", "c1"},
      {"choices",
       Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", Json::array({call})}}}}})}};
  return "data: " + json::dump(first) + "\n\n" +
         R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\ndata: [DONE]\n\n";
}

// A round that says something and then calls one tool.
std::string said_then_called(const std::string& text, const std::string& name, const Json& arguments) {
  Json said = {{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  return "data: " + json::dump(said) + "\n\n" + tool_call(name, arguments);
}

// Resuming the turn a kill cut off starts it anew from what it had stored: the user's message
// is in the conversation once, the stored round stays and the model goes on after it; the
// message queued behind it runs next, as it would have.
TEST(CrashRecovery, ResumedTurnGoesOnFromWhatItsTurnStored) {
  Harness t;
  std::filesystem::create_directories(t.h.temp().path() / "work");
  std::string sid = t.start_session();
  t.models.push(ScriptedReply::sse(said_then_called("Looking first.", "list_dir", Json{{"path", "."}})));
  ScriptedReply stall = ScriptedReply::sse(chat_answer("cut off here"));
  stall.stall_after = 20;
  t.models.push(stall);
  ServerProcess server = start_server(t, t.h.temp().path() / "server.log");
  ASSERT_GT(server.pid, 0);
  ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":1,"method":"turn/start","params":{"sessionId":")" + sid +
                          R"(","requestId":"r1","text":"what is here"}})"));
  ASSERT_TRUE(t.models.wait_for_calls(2, std::chrono::seconds(20)));
  ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":2,"method":"turn/start","params":{"sessionId":")" + sid +
                          R"(","requestId":"r2","text":"and then","mode":"queue"}})"));
  for (int i = 0; i < 1000 && t.h.sql("SELECT count(*) FROM submissions") != "2\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(WIFSIGNALED(server.kill_now()));
  ASSERT_EQ(t.h.sql("SELECT request_id || ':' || state FROM submissions ORDER BY created_at, rowid"),
            "r1:running\nr2:queued\n");
  std::string cut_turn = t.h.sql("SELECT turn_id FROM submissions WHERE request_id='r1'");
  auto users = [&] {
    return t.h.sql(
        "SELECT json_extract(body,'$.Content') FROM transcript WHERE json_extract(body,'$.Role')='user'"
        " ORDER BY sequence");
  };
  ASSERT_EQ(users(), "what is here\n");

  t.models.push(ScriptedReply::sse(chat_answer("It holds nothing.")));
  t.models.push(ScriptedReply::sse(chat_answer("Then nothing more.")));
  auto resumed = t.send(R"({"id":3,"method":"session/recover","params":{"sessionId":")" + sid +
                        R"(","action":"resume","requestId":"r1"}})");
  ASSERT_TRUE(resumed["result"].contains("turnId")) << resumed.dump();
  EXPECT_NE(resumed["result"]["turnId"].get<std::string>() + "\n", cut_turn);
  ASSERT_TRUE(t.wait_for("turn/completed", 2)) << json::dump(Json(t.methods()));
  EXPECT_EQ(t.h.sql("SELECT request_id || ':' || state FROM submissions ORDER BY created_at, rowid"),
            "r1:completed\nr2:completed\n");
  EXPECT_EQ(users(), "what is here\nand then\n");
  EXPECT_EQ(t.h.sql("SELECT json_extract(body,'$.Content') FROM transcript WHERE json_extract(body,'$.Role')="
                    "'assistant' ORDER BY sequence"),
            "Looking first.\nIt holds nothing.\nThen nothing more.\n");
  auto calls = t.models.calls();
  ASSERT_EQ(calls.size(), 4u);
  std::string asked = json::dump(calls[2].json()["messages"]);
  EXPECT_EQ(asked.find("what is here"), asked.rfind("what is here")) << asked;
  EXPECT_NE(asked.find("Looking first."), std::string::npos) << asked;
  EXPECT_EQ(calls[2].json()["messages"].back()["role"], "tool") << asked;
  // The page is told the resumed message once more, as the same item it already shows.
  std::size_t shown = 0;
  for (const auto& e : t.events())
    if (e.value("method", "") == "item/started" && e["params"]["item"].value("kind", "") == "userMessage" &&
        e["params"]["item"].value("text", "") == "what is here")
      ++shown;
  EXPECT_EQ(shown, 1u);

  // Done, it cannot be resumed again; cut off again after the conversation went on, neither.
  auto again = [&] {
    return t.send(R"({"id":4,"method":"session/recover","params":{"sessionId":")" + sid +
                  R"(","action":"resume","requestId":"r1"}})");
  };
  EXPECT_EQ(again()["error"]["message"], "消息已离开队列");
  t.h.sql("UPDATE submissions SET state='uncertain' WHERE request_id='r1'");
  EXPECT_EQ(again()["error"]["message"], tovira_app_server::turn::texts::kResumeMovedOn);
  EXPECT_EQ(users(), "what is here\nand then\n");
}

// An answer of these pieces, one event each, delivered a few bytes at a time so that the
// pieces arrive over time; the stream stalls after the last piece when `stall` is set.
ScriptedReply streamed(const std::vector<std::string>& pieces, bool stall) {
  std::string body;
  for (const auto& p : pieces)
    body += "data: " +
            json::dump(Json{{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"content", p}}}}})}}) +
            "\n\n";
  std::size_t content = body.size();
  body += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
          "\n\ndata: [DONE]\n\n";
  ScriptedReply r = ScriptedReply::sse(body, 48);
  r.chunk_delay = std::chrono::milliseconds(40);
  if (stall) r.stall_after = content;
  return r;
}

std::vector<std::string> words(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("word" + std::to_string(i) + " ");
  return out;
}

// Waits until the sessions database answers `query` with `expected`.
bool wait_sql(Harness& t, const std::string& query, const std::string& expected, int seconds = 15) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (t.h.sql(query) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

const char* const kKept = "SELECT json_extract(body,'$.message.Content') FROM work_state WHERE kind='streamed-answer'";
const char* const kAssistants =
    "SELECT json_extract(body,'$.Content') FROM transcript WHERE json_extract(body,'$.Role')='assistant'"
    " ORDER BY sequence";

// What a killed server had streamed of an answer is kept within a second: the next start
// shows it in the conversation's history, and whether the user resumes the cut-off turn or
// dismisses it, it stays in the conversation; a resumed turn asks the model to go on from it.
TEST(CrashRecovery, AnAnswerCutOffByAKillIsKeptAndGoneOnFrom) {
  for (std::string action : {"resume", "dismiss"}) {
    SCOPED_TRACE(action);
    Harness t;
    std::string sid = t.start_session();
    auto pieces = words(40);
    std::string all;
    for (const auto& p : pieces) all += p;
    t.models.push(streamed(pieces, true));
    ServerProcess server = start_server(t, t.h.temp().path() / "server.log");
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":1,"method":"turn/start","params":{"sessionId":")" + sid +
                            R"(","requestId":"r1","text":"count"}})"));
    // Kept while it streams, and the last piece within a second once the stream stalls.
    ASSERT_TRUE(wait_sql(t, kKept, all + "\n")) << t.h.sql(kKept);
    ASSERT_TRUE(WIFSIGNALED(server.kill_now()));
    EXPECT_EQ(t.h.sql(kAssistants), "");

    auto history = t.send(R"({"id":2,"method":"session/history","params":{"sessionId":")" + sid + R"("}})");
    const Json& items = history["result"]["items"];
    ASSERT_TRUE(items.is_array() && !items.empty()) << history.dump();
    EXPECT_EQ(items.back()["kind"], "agentMessage") << history.dump();
    EXPECT_EQ(items.back()["text"], all) << history.dump();

    if (action == "resume") {
      t.models.push(ScriptedReply::sse(chat_answer("word40 and done.")));
      auto resumed = t.send(R"({"id":3,"method":"session/recover","params":{"sessionId":")" + sid +
                            R"(","action":"resume","requestId":"r1"}})");
      ASSERT_TRUE(resumed["result"].contains("turnId")) << resumed.dump();
      ASSERT_TRUE(t.wait_for("turn/completed", 1));
      auto calls = t.models.calls();
      ASSERT_EQ(calls.size(), 2u);
      Json body = calls[1].json();
      const Json& asked = body["messages"];
      EXPECT_EQ(asked.back()["role"], "assistant") << json::dump(asked);
      // Ending where its last word ends, as providers want an answer to go on from.
      EXPECT_EQ(asked.back()["content"], all.substr(0, all.size() - 1)) << json::dump(asked);
      EXPECT_EQ(t.h.sql(kAssistants), all + "\nword40 and done.\n");
    } else {
      auto dismissed = t.send(R"({"id":3,"method":"session/recover","params":{"sessionId":")" + sid +
                              R"(","action":"dismiss","requestId":"r1"}})");
      ASSERT_EQ(dismissed["result"]["dismissed"], true) << dismissed.dump();
      EXPECT_EQ(t.h.sql(kAssistants), all + "\n");
    }
    // In the conversation once, and the kept row gone.
    EXPECT_EQ(t.h.sql(kKept), "");
    auto again = t.send(R"({"id":4,"method":"session/history","params":{"sessionId":")" + sid + R"("}})");
    std::size_t shown = 0;
    for (const auto& item : again["result"]["items"]) shown += item.value("text", "") == all;
    EXPECT_EQ(shown, 1u) << again.dump();
  }
}

// A turn that ends within its first second writes nothing of its answer before the end; one
// that streams longer keeps its answer while it streams, and the kept row goes with its end.
TEST(CrashRecovery, OnlyAnAnswerStreamedPastASecondIsKeptAndItsRowGoesAtTheEnd) {
  Harness t;
  std::string sid = t.start_session();
  auto watch = "SELECT count(*) FROM work_state WHERE kind='streamed-answer'";
  t.models.push(ScriptedReply::sse(chat_answer("quick answer")));
  t.turn_start(sid, "r1", "quick");
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  EXPECT_EQ(t.h.sql(watch), "0\n");

  t.models.push(streamed(words(60), false));
  t.turn_start(sid, "r2", "slow");
  ASSERT_TRUE(wait_sql(t, watch, "1\n")) << t.h.sql(watch);
  std::string early = t.h.sql(kKept);
  EXPECT_TRUE(early.starts_with("word0 ")) << early;
  ASSERT_TRUE(t.wait_for("turn/completed", 2, 30));
  ASSERT_TRUE(wait_sql(t, watch, "0\n"));
  EXPECT_EQ(t.h.sql("SELECT count(*) FROM transcript WHERE json_extract(body,'$.Content') LIKE 'word0 %word59 '"),
            "1\n");
}

using tovira::testing::live_processes;

bool alive(pid_t pid) {
  for (const auto& p : live_processes())
    if (p.pid == pid) return true;
  return false;
}

TEST(CrashRecovery, KilledServerLeavesNoCommandShellOrWorkerRunning) {
  Harness t;
  // The desktop profile lets commands run unasked and unsandboxed.
  auto config = t.h.temp().path() / ".config";
  std::filesystem::create_directories(config / "tovira");
  std::filesystem::create_directories(config / "com.tovira.desktop");
  std::ofstream(config / "tovira" / "config.json") << "{}";
  std::ofstream(config / "com.tovira.desktop" / "desktop-preferences.json")
      << R"({"profile":"bypass","sandboxCommands":false})";
  auto session = [&](bool code_mode) {
    auto started =
        t.send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m","baseUrl":")" + t.models.base_url() +
               R"(/v1","apiProtocol":"chat-completions"},"codeMode":)" + (code_mode ? "true" : "false") + "}}");
    return started["result"]["sessionId"].get<std::string>();
  };
  std::string commands = session(false), cells = session(true);

  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  pid_t server = fork();
  if (server == 0) {
    dup2(to_child[0], 0);
    int log = open((t.h.temp().path() / "server.log").c_str(), O_WRONLY | O_CREAT, 0600);
    dup2(log, 1);
    dup2(log, 2);
    close(to_child[1]);
    std::string home = t.h.temp().path().string();
    setenv("HOME", home.c_str(), 1);
    std::string exe = std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira";
    execl(exe.c_str(), exe.c_str(), "--stdio", nullptr);
    _exit(127);
  }
  close(to_child[0]);
  auto turn = [&](const std::string& sid, const std::string& request) {
    std::string frame = R"({"jsonrpc":"2.0","id":2,"method":"turn/start","params":{"sessionId":")" + sid +
                        R"(","requestId":")" + request +
                        R"(","text":"go"}})"
                        "\n";
    return write(to_child[1], frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  };
  // Waits until `enough` holds for the sleeps and the Code Mode workers running now.
  std::vector<pid_t> sleeps, workers;
  auto running = [&](const std::function<bool()>& enough) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      sleeps.clear();
      workers.clear();
      for (const auto& p : live_processes()) {
        if (p.cmdline.starts_with("sleep 8712")) sleeps.push_back(p.pid);
        if (p.ppid == server && p.cmdline.find(tovira_app_server::code_mode::texts::kWorkerFlag) != std::string::npos)
          workers.push_back(p.pid);
      }
      if (enough()) return true;
    }
    return false;
  };
  auto log = [&] { return tovira::testing::run_command("cat " + (t.h.temp().path() / "server.log").string()); };

  // A persistent shell left with a background sleep, then a command whose shell waits on one
  // sleep while a subshell runs another.
  t.models.push(ScriptedReply::sse(
      tool_call("run_command", Json{{"command", "sleep 87125 & echo started"}, {"session", "new"}})));
  t.models.push(ScriptedReply::sse(tool_call(
      "run_command", Json{{"command", "(sleep 87123; echo late) & sleep 87124"}, {"timeout_seconds", 1800}})));
  ASSERT_TRUE(turn(commands, "r1"));
  ASSERT_TRUE(running([&] { return sleeps.size() >= 3; })) << sleeps.size() << " sleeps\n" << log();
  // Code Mode cells, one waiting toward its deadline and one spinning, and the worker started
  // ahead for the next cell; the model's next answer never comes, so the turn is still
  // running at the kill.
  t.models.push(ScriptedReply::sse(tool_call(
      "exec",
      Json{{"title", "wait"}, {"code", "await new Promise(r => setTimeout(r, 600000))"}, {"yield_time_ms", 100}})));
  t.models.push(ScriptedReply::sse(
      tool_call("exec", Json{{"title", "spin"}, {"code", "while (true) {}"}, {"yield_time_ms", 100}})));
  ScriptedReply stall = ScriptedReply::sse(chat_answer("never"));
  stall.stall_after = 10;
  t.models.push(stall);
  ASSERT_TRUE(turn(cells, "r2"));
  ASSERT_TRUE(running([&] { return sleeps.size() >= 3 && workers.size() >= 3; }))
      << sleeps.size() << " sleeps, " << workers.size() << " workers\n"
      << log();
  std::vector<pid_t> watched = sleeps;
  watched.insert(watched.end(), workers.begin(), workers.end());

  kill(server, SIGKILL);
  int status = 0;
  waitpid(server, &status, 0);
  close(to_child[1]);
  ASSERT_TRUE(WIFSIGNALED(status));
  for (pid_t pid : watched) {
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !alive(pid);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << pid;
    if (!gone) kill(pid, SIGKILL);  // no leftover for the next test
  }
}

}  // namespace
