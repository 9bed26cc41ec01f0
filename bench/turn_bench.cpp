// Admission throughput and preparation cost over long stored conversations.
#include <benchmark/benchmark.h>

#include "agent_server/turn/admission.hpp"
#include "agent_server/turn/prepare.hpp"
#include "agent_server/turn_store/store.hpp"
#include "tests/support/server_harness.hpp"

namespace {

namespace json = tovira::platform::json;
namespace turn = tovira_app_server::turn;
using tovira::testing::ServerHarness;

std::string start(ServerHarness& h) {
  auto v = json::parse(h.send(
      R"({"id":1,"method":"session/start","params":{"model":{"model":"m","baseUrl":"http://127.0.0.1:9/v1"}}})"));
  return (*v)["result"]["sessionId"].get<std::string>();
}

// Every admission is queued behind a running turn, so the session never needs recovery.
void BM_AdmitQueuedOneSession(benchmark::State& state) {
  ServerHarness h;
  std::string sid = start(h);
  auto services = h.runtime().turn_services();
  int64_t n = 0;
  for (auto _ : state) {
    auto params = json::Json::object(
        {{"sessionId", sid}, {"requestId", "r" + std::to_string(n++)}, {"text", "hello"}, {"mode", "queue"}});
    auto r = turn::admit_input(h.agent_home(), std::nullopt, services, params, true);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmitQueuedOneSession)->Unit(benchmark::kMicrosecond);

void BM_AdmitPrepared100Sessions(benchmark::State& state) {
  ServerHarness h;
  std::vector<std::string> sessions;
  for (int i = 0; i < 100; ++i) sessions.push_back(start(h));
  auto services = h.runtime().turn_services();
  int64_t n = 0;
  for (auto _ : state) {
    const std::string& sid = sessions[n % 100];
    auto params = json::Json::object({{"sessionId", sid}, {"requestId", "r" + std::to_string(n++)}, {"text", "hi"}});
    auto r = turn::admit_input(h.agent_home(), std::nullopt, services, params, false);
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    h.sql("UPDATE submissions SET state='completed' WHERE state='running'");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmitPrepared100Sessions)->Unit(benchmark::kMicrosecond);

void BM_PrepareWithHistory(benchmark::State& state) {
  ServerHarness h;
  std::string sid = start(h);
  const int64_t count = state.range(0);
  h.sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < " + std::to_string(count - 1) +
        ") UPDATE sessions SET messages=(SELECT json_group_array(json_object('ID','m'||i,'Role',"
        "CASE WHEN i%2=0 THEN 'user' ELSE 'assistant' END,'Content','message number '||i||' with some text')) FROM n)");
  auto services = h.runtime().turn_services();
  int64_t n = 0;
  for (auto _ : state) {
    auto params = json::Json::object({{"sessionId", sid}, {"requestId", "r" + std::to_string(n++)}, {"text", "next"}});
    auto conn = turn::submission_db(h.agent_home());
    auto tx = tovira::platform::sqlite::Transaction::begin(*conn, tovira::platform::sqlite::Begin::Immediate);
    (void)conn->execute("INSERT INTO submissions VALUES (?,?,'f','turn_x','running','{}',1)", sid,
                        params["requestId"].get<std::string>());
    auto input = turn::Input::parse(params);
    auto t = turn::prepare_turn(*conn, h.agent_home(), std::nullopt, services, std::move(*input), "r", "turn_x");
    if (!t) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
    // Rolled back, so every iteration sees the same conversation.
  }
}
BENCHMARK(BM_PrepareWithHistory)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
