// The entry of a "turn/start" frame on both hosts, up to the runtime's answer: the stdio host
// gets the frame's bytes, the desktop bridge the method and the params the shell has parsed.
// The session is unknown, so the turn is refused after the whole entry and nothing runs.
#include <benchmark/benchmark.h>

#include "agent_server/rpc/rpc.hpp"
#include "tests/support/server_harness.hpp"

namespace {

namespace json = tovira::platform::json;
using tovira_app_server::runtime::Dispatch;
using tovira_app_server::runtime::HostRequests;
using tovira_app_server::runtime::Json;
using tovira_app_server::runtime::Runtime;

const std::string kParams =
    R"({"sessionId":"s_0123456789abcdef0123456789abcdef","text":"Summarise the notes in this folder and list what is missing.","requestId":"r_1"})";

// The stdio host's entry for one line: one decode, then the table.
Dispatch stdio_entry(const Runtime& runtime, const std::string& line) {
  auto frame = tovira_app_server::rpc::decode(line);
  if (HostRequests::answers_later(frame)) return {};
  return runtime.requests().dispatch(frame);
}

// The desktop bridge's entry: the shell's method and params are the request.
Dispatch desktop_entry(const Runtime& runtime, std::string method, Json params) {
  auto frame = tovira_app_server::rpc::request_frame(int64_t{1}, std::move(method), std::move(params));
  if (HostRequests::answers_later(frame)) return {};
  return runtime.requests().dispatch(frame);
}

// The entries as they were, for the ratio: each of the three local requests in front of
// the table parsed the line again.
Dispatch stdio_entry_reparsed(const Runtime& runtime, const std::string& line) {
  auto frame = tovira_app_server::rpc::decode(line);
  for (int local = 0; local < 2; ++local)
    if (HostRequests::answers_later(tovira_app_server::rpc::decode(line))) return {};
  return runtime.requests().dispatch(frame);
}

// The bridge rebuilt the frame, printed it and parsed it once per local request and again
// in the runtime.
Dispatch desktop_entry_rebuilt(const Runtime& runtime, std::string method, Json params) {
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["id"] = 1;
  frame["method"] = method;
  frame["params"] = std::move(params);
  std::string text = json::dump(frame);
  for (int local = 0; local < 3; ++local)
    if (HostRequests::answers_later(tovira_app_server::rpc::decode(text))) return {};
  return runtime.requests().dispatch(tovira_app_server::rpc::decode(text));
}

template <Dispatch (*Entry)(const Runtime&, const std::string&)>
void BM_StdioTurnStart(benchmark::State& state) {
  tovira::testing::ServerHarness h;
  const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"turn/start","params":)" + kParams + "}";
  for (auto _ : state) {
    auto d = Entry(h.runtime(), line);
    benchmark::DoNotOptimize(d.response);
  }
}
BENCHMARK(BM_StdioTurnStart<stdio_entry>)->Name("BM_StdioTurnStartEntry");
BENCHMARK(BM_StdioTurnStart<stdio_entry_reparsed>)->Name("BM_StdioTurnStartEntry_Reparsed");

template <Dispatch (*Entry)(const Runtime&, std::string, Json)>
void BM_DesktopTurnStart(benchmark::State& state) {
  tovira::testing::ServerHarness h;
  const Json params = *json::parse(kParams);
  for (auto _ : state) {
    auto d = Entry(h.runtime(), "turn/start", params);
    benchmark::DoNotOptimize(d.response);
  }
}
BENCHMARK(BM_DesktopTurnStart<desktop_entry>)->Name("BM_DesktopTurnStartEntry");
BENCHMARK(BM_DesktopTurnStart<desktop_entry_rebuilt>)->Name("BM_DesktopTurnStartEntry_Rebuilt");

}  // namespace

BENCHMARK_MAIN();
