// Start-up ratios of the executable, each against its floor, measured interleaved:
//   - `tovira --stdio` to its first "initialize" reply against `/usr/bin/python3 -c pass`;
//   - a Code Mode worker's start to its first frame against a program linked only to
//     SpiderMonkey and the C++ runtime that does the same (bench/helpers/js_minimal.cpp);
//   - an `exec` of a trivial script against a `current_time` call in the same turn.
//
//   bench_startup_bench [--reps=N] [--tovira=PATH]... [--model-delay-ms=N]
//
// The stand-in model takes --model-delay-ms (100 unless given) before each answer's head, as
// a fast real model does before its first token: a session's worker for its next cell starts
// while the model thinks, and a model that answered at once would have every cell meet a
// worker still starting, which no real session sees. 0 gives the stand-in answering at once.
//
// Several --tovira executables (an older build and this one, say) are measured in turn
// within every repetition, so a change of the machine's load falls on all of them alike.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/code_mode/process/frames.hpp"
#include "agent_server/code_mode/state.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace cm = tovira_app_server::code_mode;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

// A child with piped standard input and output, standard error discarded, the given
// environment and working directory.
std::optional<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& cwd) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child child;
  int rc = posix_spawn(&child.pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  child.in = in[1];
  child.out = out[0];
  return child;
}

// The first line the child writes, or nullopt when it ends first or 20 s pass.
std::optional<std::string> first_line(int fd) {
  std::string line;
  char buffer[4096];
  auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
}

void finish(Child& child) {
  if (child.in >= 0) ::close(child.in);
  std::string rest;
  char buffer[4096];
  while (::read(child.out, buffer, sizeof buffer) > 0) {
  }
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

bool write_all(int fd, const std::string& s) { return cm::process::write_all(fd, s).has_value(); }

// ---- the three measurements, one run each, in milliseconds (nullopt: it failed) ----

std::optional<double> stdio_first_reply(const std::string& tovira) {
  tovira::testing::TempHome home;
  auto start = Clock::now();
  auto child = spawn({tovira, "--stdio"}, {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"}, "");
  if (!child) return std::nullopt;
  bool sent = write_all(child->in, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                                   "\n");
  auto line = sent ? first_line(child->out) : std::nullopt;
  double elapsed = ms_since(start);
  finish(*child);
  if (!line || line->find("\"result\"") == std::string::npos) return std::nullopt;
  return elapsed;
}

std::optional<double> python_pass() {
  auto start = Clock::now();
  auto child = spawn({"/usr/bin/python3", "-c", "pass"}, {"PATH=/usr/bin:/bin"}, "");
  if (!child) return std::nullopt;
  finish(*child);
  return ms_since(start);
}

// The worker's own way of being started: the flag alone, an empty environment, the
// temporary directory; the trivial script's initialization frame; the first frame back.
std::optional<double> first_frame(const std::vector<std::string>& argv) {
  static const std::string frame = cm::process::encode(cm::process::Initialization{"return 1", "[]", 30000}).value();
  auto start = Clock::now();
  auto child = spawn(argv, {}, "/tmp");
  if (!child) return std::nullopt;
  auto line = write_all(child->in, frame) ? first_line(child->out) : std::nullopt;
  double elapsed = ms_since(start);
  finish(*child);
  if (!line) return std::nullopt;
  return elapsed;
}

// One Code Mode turn: an exec of a trivial script, the same again, then an exec that calls
// current_time ten times one after the other, then the answer, each model answer after
// `model_delay`. With no delay the first cell comes before the worker started with the turn
// is ready, and the later ones often before the one started for them; behind a real model's
// answer each finds its worker waiting. Each tool item is timed from its start to its
// completion as the turn reports them; the calls' starts, one after the other, give a
// call's whole road from the script through the worker's frames to the tool and back.
struct TurnTimes {
  double exec = 0;          // the turn's first cell, asked for the moment the turn starts
  double later_exec = 0;    // the same script as the turn's next cell
  double current_time = 0;  // the tool's item, from its start to its completion
  double round_trip = 0;    // from one call's start to the next one's, as the script makes them
};

std::optional<TurnTimes> exec_and_current_time(loop_test::LoopFixture& f, const std::string& session_id,
                                               const cm::State& session, const std::string& request_id,
                                               std::chrono::milliseconds model_delay) {
  using namespace loop_test;
  auto after_delay = [&](ScriptedReply reply) {
    reply.head_delay = model_delay;
    f.models.push(std::move(reply));
  };
  after_delay(ScriptedReply::sse(tool_stream("call_1", "exec", R"({"title":"t","code":"return 1"})")));
  after_delay(ScriptedReply::sse(tool_stream("call_1b", "exec", R"({"title":"t","code":"return 1"})")));
  after_delay(ScriptedReply::sse(
      tool_stream("call_2", "exec",
                  R"({"title":"t","code":"for (let i = 0; i < 10; i++) await tools.current_time({}); return 2"})")));
  after_delay(ScriptedReply::sse(text_stream({"done"})));
  turn::Turn t = f.admit(session_id, "go", request_id);
  t.code_mode = true;
  t.code_state = session;
  std::map<std::string, Clock::time_point> started;
  std::map<std::string, std::vector<double>> by_tool;
  std::vector<Clock::time_point> call_starts;
  f.run(std::move(t), [&](const Json& frame, async::CancellationToken&) {
    auto now = Clock::now();
    const Json* item = json::get(frame["params"], "item");
    if (!item || (*item)["kind"] != "toolCall") return;
    std::string id = (*item)["id"].get<std::string>();
    if (frame["method"] == "item/started") started[id] = now;
    if (frame["method"] == "item/started" && (*item)["toolName"] == "current_time") call_starts.push_back(now);
    if (frame["method"] == "item/completed" && started.count(id))
      by_tool[(*item)["toolName"].get<std::string>()].push_back(
          std::chrono::duration<double, std::milli>(now - started[id]).count());
  });
  if (by_tool["exec"].size() < 2 || by_tool["current_time"].empty() || call_starts.size() < 2) return std::nullopt;
  double period = std::chrono::duration<double, std::milli>(call_starts.back() - call_starts.front()).count() /
                  static_cast<double>(call_starts.size() - 1);
  return TurnTimes{by_tool["exec"][0], by_tool["exec"][1], median(by_tool["current_time"]), period};
}

struct Series {
  std::vector<double> stdio, python, worker, floor, exec, later_exec, current_time, round_trip, next_turn_exec;
};

}  // namespace

int main(int argc, char** argv) {
  // A child that ends before it reads what it is sent (an executable that cannot start,
  // such as one copied away from the parts it loads) makes that write fail, and the
  // measurement with it; it never ends the bench.
  std::signal(SIGPIPE, SIG_IGN);
  int reps = 9;
  std::chrono::milliseconds model_delay{100};
  std::vector<std::string> executables;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--reps=")) reps = std::max(1, std::atoi(arg.c_str() + 7));
    if (arg.starts_with("--tovira=")) executables.push_back(arg.substr(9));
    if (arg.starts_with("--model-delay-ms="))
      model_delay = std::chrono::milliseconds(std::max(0, std::atoi(arg.c_str() + 17)));
  }
  if (executables.empty()) executables.push_back(std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira");
  const std::string minimal = TOVIRA_BENCH_JS_MINIMAL;

  std::vector<Series> series(executables.size());
  for (int rep = 0; rep < reps; ++rep) {
    for (std::size_t e = 0; e < executables.size(); ++e) {
      Series& s = series[e];
      const std::string& exe = executables[e];
      // Each figure and its floor side by side.
      if (auto v = python_pass()) s.python.push_back(*v);
      if (auto v = stdio_first_reply(exe)) s.stdio.push_back(*v);
      if (auto v = first_frame({minimal})) s.floor.push_back(*v);
      if (auto v = first_frame({exe, "--tovira-code-worker"})) s.worker.push_back(*v);
      // One session's Code Mode state for two turns: the second turn's first cell finds the
      // worker the first one left waiting.
      loop_test::LoopFixture f;
      std::string session_id = f.start();
      cm::State session = cm::State::make(std::filesystem::path(exe));
      if (auto v = exec_and_current_time(f, session_id, session, "r1", model_delay)) {
        s.exec.push_back(v->exec);
        s.later_exec.push_back(v->later_exec);
        s.current_time.push_back(v->current_time);
        s.round_trip.push_back(v->round_trip);
        if (auto next = exec_and_current_time(f, session_id, session, "r2", model_delay))
          s.next_turn_exec.push_back(next->exec);
      }
    }
  }

  std::printf("medians of %d interleaved repetitions (ms), the model answering after %lld ms\n", reps,
              static_cast<long long>(model_delay.count()));
  for (std::size_t e = 0; e < executables.size(); ++e) {
    const Series& s = series[e];
    double stdio = median(s.stdio), python = median(s.python), worker = median(s.worker), floor = median(s.floor),
           exec = median(s.exec), later_exec = median(s.later_exec), current_time = median(s.current_time),
           round_trip = median(s.round_trip), next_turn_exec = median(s.next_turn_exec);
    std::printf("%s\n", executables[e].c_str());
    std::printf("  tovira --stdio to first reply %8.2f  python3 -c pass %8.2f  ratio %6.2fx (goal <= 3x)\n", stdio,
                python, python > 0 ? stdio / python : 0);
    std::printf("  worker start to first frame   %8.2f  SpiderMonkey-only %6.2f  over %+6.2f ms (goal <= +10 ms)\n",
                worker, floor, worker - floor);
    std::printf("  exec of a trivial script      %8.2f  current_time item %6.2f  ratio %6.2fx (goal <= 10x)\n",
                later_exec, current_time, current_time > 0 ? later_exec / current_time : 0);
    std::printf("  exec of a trivial script      %8.2f  current_time from the script %6.2f  ratio %6.2fx\n", later_exec,
                round_trip, round_trip > 0 ? later_exec / round_trip : 0);
    std::printf("  first exec, at the turn's start %6.2f  current_time item %6.2f  ratio %6.2fx\n", exec, current_time,
                current_time > 0 ? exec / current_time : 0);
    std::printf("  first exec of the next turn   %8.2f  current_time item %6.2f  ratio %6.2fx\n", next_turn_exec,
                current_time, current_time > 0 ? next_turn_exec / current_time : 0);
    std::printf("  runs that failed: stdio %zu, worker %zu, turn %zu\n", reps - s.stdio.size(), reps - s.worker.size(),
                reps - s.exec.size());
  }
  return 0;
}
