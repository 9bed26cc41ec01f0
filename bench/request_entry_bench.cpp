// The request entry: one "initialize" frame through the whole dispatch, and the decode of a
// 1 MB frame (a long message text, as a pasted document gives).
#include <benchmark/benchmark.h>

#include "agent_server/app_server/server.hpp"
#include "tests/support/server_harness.hpp"

namespace {

void BM_InitializeDispatch(benchmark::State& state) {
  tovira::testing::ServerHarness h;
  const std::string frame =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"userInput":true}}})";
  for (auto _ : state) {
    auto d = h.runtime().requests().dispatch(tovira_app_server::rpc::decode(frame));
    benchmark::DoNotOptimize(d.response);
  }
}
BENCHMARK(BM_InitializeDispatch);

void BM_OneMegabyteFrame(benchmark::State& state) {
  tovira::testing::TempHome home;
  std::string text(1 << 20, 'x');
  for (std::size_t i = 0; i < text.size(); i += 64) text[i] = ' ';
  // A method the front does not know: the frame is decoded whole and refused, nothing stored.
  const std::string frame =
      R"({"jsonrpc":"2.0","id":1,"method":"bench/none","params":{"sessionId":"s","text":")" + text + R"("}})";
  for (auto _ : state) {
    auto outcome =
        tovira_app_server::app_server::handle_decoded(tovira_app_server::rpc::decode(frame), home.path(), std::nullopt);
    benchmark::DoNotOptimize(outcome.response);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_OneMegabyteFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
