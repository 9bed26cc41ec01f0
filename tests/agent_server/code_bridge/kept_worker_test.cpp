// A session's Code Mode worker kept between its turns, through the runtime as the desktop runs
// it (turn/start through dispatch, the desktop's Code Mode on, the real worker executable):
// the next turn's first exec runs in it, and it goes with its session, with an interrupted
// turn's cells, with the runtime's stop, and when more sessions than the runtime keeps
// workers for end a turn. Workers are counted as the processes they are.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/code_mode/process/spare.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "tests/agent_server/code_bridge/fixture.hpp"
#include "tests/support/process_group.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;

// This test's own Code Mode workers, by process id.
std::vector<pid_t> workers() {
  std::vector<pid_t> out;
  for (const auto& p : tovira::testing::live_processes())
    if (p.ppid == ::getpid() && p.cmdline.find(cm::texts::kWorkerFlag) != std::string::npos) out.push_back(p.pid);
  std::sort(out.begin(), out.end());
  return out;
}

// The workers once there are `count` of them (a loaded machine takes a while to start one in
// the background or to take a killed one down), or as they are after 10 s.
std::vector<pid_t> settled_on(std::size_t count) {
  std::vector<pid_t> now = workers();
  for (auto end = std::chrono::steady_clock::now() + 10s; now.size() != count && std::chrono::steady_clock::now() < end;
       now = workers())
    std::this_thread::sleep_for(5ms);
  return now;
}

// The runtime as the desktop has it, with Code Mode on.
struct Desktop {
  runtime_test::Harness t;
  int requests = 0;

  Desktop() {
    t.runtime() = std::move(t.runtime()).builder().with_code_worker(worker_path());
    t.runtime().desktop_services().set_desktop_chat_preferences(true, false);
  }
  // The model asks for one exec of `code`, then answers.
  void script_exec(const std::string& code) {
    Json args = Json::object({{"title", "t"}, {"code", code}});
    t.models.push(ScriptedReply::sse(tool_stream("call_1", "exec", json::dump(args))));
    t.models.push(ScriptedReply::sse(text_stream({"done"})));
  }
  // Starts a turn of `session`; the number of completed turns it has ended at.
  std::size_t start(const std::string& session) {
    std::size_t target = t.count("turn/completed") + 1;
    Json reply = t.turn_start(session, "r" + std::to_string(++requests), "go");
    EXPECT_TRUE(reply.contains("result")) << json::dump(reply);
    return target;
  }
  // Waits for the turn's completion and its session's end of work.
  bool ended(const std::string& session, std::size_t target) {
    if (!t.wait_for("turn/completed", target, 60)) return false;
    for (auto end = std::chrono::steady_clock::now() + 10s; !t.idle(session);) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool exec_turn(const std::string& session, const std::string& code) {
    script_exec(code);
    return ended(session, start(session));
  }
  std::optional<pid_t> kept(const std::string& session) {
    return t.runtime().turns().code_state(session).spare()->pid();
  }
  std::string last_tool_result() {
    auto calls = t.models.calls();
    return calls.back().json()["messages"].back()["content"].get<std::string>();
  }
};

}  // namespace

// A turn's end leaves its session one worker, which the session's next turn takes: that
// turn's first exec runs in it, and the only worker started meanwhile is the one waiting for
// the cell after it.
TEST(KeptWorker, TheNextTurnsFirstExecRunsInTheWorkerTheLastTurnLeft) {
  Desktop d;
  std::string sid = d.t.start_session();
  ASSERT_TRUE(d.exec_turn(sid, "return 1"));
  std::vector<pid_t> left = settled_on(1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(d.kept(sid), left[0]);
  // It stays alone.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(workers(), left);

  // The next turn's cell runs long enough to be seen in whatever worker runs it.
  d.script_exec("await new Promise(r => setTimeout(r, 300)); return 2");
  std::size_t target = d.start(sid);
  std::set<pid_t> seen;
  while (d.t.count("turn/completed") < target) {
    for (pid_t pid : workers()) seen.insert(pid);
    EXPECT_LE(workers().size(), 2u);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(d.ended(sid, target));
  EXPECT_EQ(d.last_tool_result(), "2");
  seen.erase(left[0]);
  EXPECT_LE(seen.size(), 1u) << "a worker was started for the turn's first cell";
  std::vector<pid_t> now = settled_on(1);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], left[0]);
  EXPECT_EQ(d.kept(sid), now[0]);
}

// The worker kept for a session's next turn goes when the session is archived or deleted,
// when the runtime stops and when the executor that watches its exit shuts down; none is
// left behind.
TEST(KeptWorker, AKeptWorkerGoesWithItsSessionAndWithTheRuntime) {
  struct Case {
    const char* name;
    std::function<void(Desktop&, const std::string&)> end;
  } cases[] = {
      {"archive",
       [](Desktop& d, const std::string& sid) {
         Json r = d.t.send(R"({"jsonrpc":"2.0","id":3,"method":"session/archive","params":{"sessionId":")" + sid +
                           R"(","archived":true}})");
         EXPECT_TRUE(r.contains("result")) << json::dump(r);
       }},
      {"delete",
       [](Desktop& d, const std::string& sid) {
         Json r =
             d.t.send(R"({"jsonrpc":"2.0","id":3,"method":"session/delete","params":{"sessionId":")" + sid + R"("}})");
         EXPECT_TRUE(r.contains("result")) << json::dump(r);
       }},
      {"stop", [](Desktop& d, const std::string&) { d.t.runtime().turns().interrupt_all(); }},
      // Whatever else holds the runtime, the worker whose exit it watches goes before it.
      {"executor's shutdown", [](Desktop& d, const std::string&) { d.t.executor_.shutdown(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    std::string sid = d.t.start_session();
    ASSERT_TRUE(d.exec_turn(sid, "return 1"));
    ASSERT_EQ(settled_on(1).size(), 1u);
    c.end(d, sid);
    EXPECT_TRUE(settled_on(0).empty());
  }
  EXPECT_TRUE(workers().empty());
}

// A turn interrupted while its cell runs ends that cell's worker; its session is left the one
// worker waiting for its next turn, and that turn runs its exec as usual.
TEST(KeptWorker, AnInterruptedTurnLeavesItsSessionOneWorker) {
  Desktop d;
  std::string sid = d.t.start_session();
  Json args = Json::object({{"title", "t"}, {"code", "await new Promise(r => setTimeout(r, 600000)); return 'late'"}});
  d.t.models.push(ScriptedReply::sse(tool_stream("call_1", "exec", json::dump(args))));
  std::size_t target = d.start(sid);
  // The cell's worker and the one started ahead of the next cell.
  ASSERT_EQ(settled_on(2).size(), 2u);
  d.t.send(R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(d.ended(sid, target));
  std::vector<pid_t> left = settled_on(1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(d.kept(sid), left[0]);

  ASSERT_TRUE(d.exec_turn(sid, "return 3"));
  EXPECT_EQ(d.last_tool_result(), "3");
  EXPECT_EQ(settled_on(1).size(), 1u);
}

// With no turn running, the runtime holds a waiting worker for the few sessions that ended a
// turn last, one each: a session beyond them loses its worker to the latest, and its next
// turn starts one as before.
TEST(KeptWorker, AtIdleOnlyTheLatestSessionsKeepAWorkerEach) {
  Desktop d;
  std::vector<std::string> sessions;
  for (std::size_t i = 0; i <= cm::process::kKeptWorkers; ++i) {
    sessions.push_back(d.t.start_session());
    ASSERT_TRUE(d.exec_turn(sessions.back(), "return " + std::to_string(i)));
    EXPECT_EQ(settled_on(std::min(i + 1, cm::process::kKeptWorkers)).size(), std::min(i + 1, cm::process::kKeptWorkers))
        << i;
  }
  EXPECT_FALSE(d.kept(sessions[0]).has_value());
  for (std::size_t i = 1; i < sessions.size(); ++i) EXPECT_TRUE(d.kept(sessions[i]).has_value()) << i;

  // The first session comes back: its turn runs, and now the second one's worker goes.
  ASSERT_TRUE(d.exec_turn(sessions[0], "return 'back'"));
  EXPECT_EQ(d.last_tool_result(), "back");
  EXPECT_EQ(settled_on(cm::process::kKeptWorkers).size(), cm::process::kKeptWorkers);
  EXPECT_TRUE(d.kept(sessions[0]).has_value());
  EXPECT_FALSE(d.kept(sessions[1]).has_value());
}
