// Delegation against doing the work in turn: a scripted parent spawns 8 sub-agents, collects
// their answers and answers itself, against the same 8 tasks as 8 turns one after another in
// one session. Each task's model answer takes the same fixed time, so the ratio shows what
// running sub-agents side by side saves; a tree runs at most 6 at once, so the parent starts
// 6, collects them and starts the last 2.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "agent_server/collaboration/hub.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Harness;
using runtime_test::Json;
using tovira::testing::ScriptedReply;
namespace json = tovira::platform::json;

constexpr int kTasks = 8;
constexpr auto kTaskTime = std::chrono::milliseconds(400);
constexpr const char* kChild = "You are sub-agent ";

double parallel_seconds = 0, sequential_seconds = 0;

// One model answer of the parent calling `name` once per argument object, all in one round
// as a model that delegates does.
ScriptedReply parent(const std::string& name, const std::vector<Json>& arguments) {
  static int calls = 0;
  Json list = Json::array();
  for (std::size_t i = 0; i < arguments.size(); ++i)
    list.push_back({{"index", i},
                    {"id", "p" + std::to_string(++calls)},
                    {"type", "function"},
                    {"function", {{"name", name}, {"arguments", json::dump(arguments[i])}}}});
  Json first = {{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", list}}}}})}};
  std::string body = "data: " + json::dump(first) + "\n\n";
  body += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
          "\n\n";
  auto r = ScriptedReply::sse(body + "data: [DONE]\n\n");
  r.unless = kChild;
  return r;
}

ScriptedReply task_answer(int i) {
  auto r = ScriptedReply::sse(chat_answer("answer " + std::to_string(i)));
  r.head_delay = kTaskTime;
  return r;
}

// One round spawning the tasks of [from, to), then one round of as many waits: each collects
// at least one answer or finds nothing running, so afterwards every one of them has finished.
void spawn_and_collect(Harness& t, int from, int to) {
  std::vector<Json> spawns, waits;
  for (int i = from; i < to; ++i) {
    spawns.push_back(
        {{"task_name", "task" + std::to_string(i)}, {"message", "task " + std::to_string(i)}, {"fork_turns", "none"}});
    waits.push_back({{"timeout_ms", 60000}});
  }
  t.models.push(parent("spawn_agent", spawns));
  t.models.push(parent("wait_agent", waits));
  for (int i = from; i < to; ++i) {
    auto r = task_answer(i);
    r.when = std::string(kChild) + "/root/task" + std::to_string(i) + ".";
    t.models.push(r);
  }
}

bool settled(Harness& t, const std::string& sid) {
  for (int i = 0; i < 6000 && !(t.models.remaining() == 0 && t.idle(sid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t.models.remaining() == 0 && t.idle(sid);
}

void BM_EightSubAgentsSideBySide(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Harness t;
    t.runtime().set_desktop(true);
    std::string sid = t.start_session();
    spawn_and_collect(t, 0, tovira_app_server::collaboration::kMaxRunning);
    spawn_and_collect(t, tovira_app_server::collaboration::kMaxRunning, kTasks);
    auto done = ScriptedReply::sse(chat_answer("all collected"));
    done.unless = kChild;
    t.models.push(done);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    t.turn_start(sid, "r1", "delegate the tasks");
    bool finished = settled(t, sid);
    bool failed = false;
    for (const auto& e : t.events())
      if (e["method"] == "turn/completed" && e["params"].contains("error")) failed = true;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string fault = !finished                                           ? "the tasks did not finish"
                        : !t.models.problems().empty()                      ? t.models.problems()[0]
                        : failed || t.count("turn/completed") != kTasks + 1 ? "not every task ran"
                                                                            : "";
    if (!fault.empty()) {
      state.SkipWithError(fault.c_str());
      break;
    }
  }
  parallel_seconds = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EightSubAgentsSideBySide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EightSequentialTurns(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Harness t;
    t.runtime().set_desktop(true);
    std::string sid = t.start_session();
    for (int i = 0; i < kTasks; ++i) t.models.push(task_answer(i));
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTasks; ++i) {
      t.turn_start(sid, "r" + std::to_string(i), "task " + std::to_string(i));
      if (!t.wait_for("turn/completed", i + 1, 30)) {
        state.SkipWithError("a turn did not complete");
        return;
      }
      while (!t.idle(sid)) std::this_thread::yield();
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  sequential_seconds = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EightSequentialTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (parallel_seconds > 0 && sequential_seconds > 0)
    std::printf("8 tasks of %lld ms: sub-agents %.3f s, sequential turns %.3f s, ratio %.2f\n",
                static_cast<long long>(kTaskTime.count()), parallel_seconds, sequential_seconds,
                sequential_seconds / parallel_seconds);
  return 0;
}
