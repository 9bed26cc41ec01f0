// The runtime's own cost per turn against a model server that answers at once, and the
// notification throughput of many turns running together.
#include <benchmark/benchmark.h>

#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;

// turn/start to turn/completed with an instant one-chunk answer: everything but the
// model's own time (admission, preparation, request, stream decoding, final save).
void BM_TurnRoundTrip(benchmark::State& state) {
  Harness t;
  std::string sid = t.start_session();
  std::size_t n = 0;
  for (auto _ : state) {
    t.models.push(ScriptedReply::sse(chat_answer("ok")));
    t.turn_start(sid, "r" + std::to_string(n), "hello");
    ++n;
    if (!t.wait_for("turn/completed", n, 30)) state.SkipWithError("turn did not complete");
    while (!t.idle(sid)) std::this_thread::yield();
  }
}
BENCHMARK(BM_TurnRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HundredConcurrentTurns(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Harness t;
    std::vector<std::string> sessions;
    for (int i = 0; i < 100; ++i) sessions.push_back(t.start_session());
    for (int i = 0; i < 100; ++i) t.models.push(ScriptedReply::sse(chat_answer(std::string(400, 'x')), 8));
    state.ResumeTiming();
    for (const auto& sid : sessions) t.turn_start(sid, "r", "go");
    if (!t.wait_for("turn/completed", 100, 60)) state.SkipWithError("turns did not complete");
    state.PauseTiming();
    state.counters["notifications"] = static_cast<double>(t.events().size());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HundredConcurrentTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
