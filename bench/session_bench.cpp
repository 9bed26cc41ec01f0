// Request-entry costs: "session/list" over a large sessions table, and the round trip of
// "initialize" through Runtime::dispatch on one thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "agent_server/session_store/store.hpp"
#include "platform/json/json.hpp"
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
    auto d = h.runtime().requests().dispatch(frame);
    benchmark::DoNotOptimize(d.response);
  }
}
BENCHMARK(BM_SessionList10k)->Unit(benchmark::kMillisecond);

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The whole answer as the page receives it (dispatch and the reply's text) against the
// sqlite3 shell, a child process, running the listing's own query with JSON output.
void BM_SessionList10kVsSqlite3(benchmark::State& state) {
  ServerHarness h;
  fill_sessions(h, 10000);
  const std::string frame = R"({"jsonrpc":"2.0","id":1,"method":"session/list"})";
  const std::string query = std::string("SELECT ") + tovira_app_server::session_store::kListingColumns +
                            ", NULL FROM sessions WHERE archived_at = 0 ORDER BY updated_at DESC";
  const std::string out = (h.temp().path() / "list.json").string();
  const std::string cmd = "sqlite3 -json '" + h.database().string() + "' \"" + query + "\" > '" + out + "'";
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto d = h.runtime().requests().dispatch(frame);
    std::string text = tovira::platform::json::dump(*d.response);
    benchmark::DoNotOptimize(text);
    double a = ms_since(t0);
    auto t1 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    double b = ms_since(t1);
    ours += a;
    theirs += b;
    state.SetIterationTime(a / 1000);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["sqlite3_ms"] = theirs / n;
  state.counters["ratio_vs_sqlite3"] = ours / theirs;
}
BENCHMARK(BM_SessionList10kVsSqlite3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_InitializeRoundTrip(benchmark::State& state) {
  ServerHarness h;
  const std::string frame = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  for (auto _ : state) {
    auto d = h.runtime().requests().dispatch(frame);
    benchmark::DoNotOptimize(d.response);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InitializeRoundTrip);

}  // namespace

BENCHMARK_MAIN();
