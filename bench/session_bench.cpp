// Request-entry costs: "session/list" over a large sessions table, and the round trip of
// "initialize" through Runtime::dispatch on one thread.
#include <benchmark/benchmark.h>

#include "tests/support/server_harness.hpp"

namespace {

using tovira::testing::ServerHarness;

void fill_sessions(ServerHarness& h, int count) {
  h.send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m"},"title":"seed"}})");
  h.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < " + std::to_string(count - 1) +
        ") INSERT INTO sessions (id,title,created_at,updated_at,model,config) "
        "SELECT printf('s_%032x', i), 'Session ' || i, 1700000000000 + i, 1700000000000 + i, 'm', "
        "CASE WHEN i % 10 = 0 THEN json_object('parentId', printf('s_%032x', i - 1)) ELSE '{}' END FROM n");
}

void BM_SessionList10k(benchmark::State& state) {
  ServerHarness h;
  fill_sessions(h, 10000);
  const std::string frame = R"({"jsonrpc":"2.0","id":1,"method":"session/list"})";
  for (auto _ : state) {
    auto d = h.runtime().dispatch(frame);
    benchmark::DoNotOptimize(d.response);
  }
}
BENCHMARK(BM_SessionList10k)->Unit(benchmark::kMillisecond);

void BM_InitializeRoundTrip(benchmark::State& state) {
  ServerHarness h;
  const std::string frame = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  for (auto _ : state) {
    auto d = h.runtime().dispatch(frame);
    benchmark::DoNotOptimize(d.response);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InitializeRoundTrip);

}  // namespace

BENCHMARK_MAIN();
