// Code Mode costs: a worker's start to its first frame, a host call round trip from
// JavaScript, and a batch of four reads against four sequential ones.
#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>

#include "agent_server/code_mode/cells.hpp"
#include "agent_server/code_mode/engine/engine.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"

namespace {

namespace cm = tovira_app_server::code_mode;
namespace async = tovira::platform::async;
using namespace std::chrono_literals;

// The build's executable, or the one TOVIRA_BENCH_WORKER names (an earlier build's, its parts
// beside it), so two builds can be run in turn.
std::filesystem::path worker_path() {
  if (const char* other = std::getenv("TOVIRA_BENCH_WORKER"); other && *other) return other;
  return std::filesystem::path(TOVIRA_BINARY_DIR) / "desktop" / "tovira";
}

cm::Catalog noop_catalog() {
  std::vector<cm::Json> defs;
  for (const char* n : {"noop", "read"}) {
    cm::Json d = cm::Json::object();
    d["name"] = n;
    defs.push_back(d);
  }
  return cm::Catalog::make(std::move(defs), [](std::string_view n) { return n == "read"; });
}

// Answers every event; a read takes `latency`, batches run their reads side by side.
async::Task<int> drive(cm::Cell& cell, std::chrono::microseconds latency, bool stop_at_first) {
  using namespace boost::asio::experimental::awaitable_operators;
  int events = 0;
  for (;;) {
    std::optional<cm::Event> ev = co_await cell.events().recv();
    if (!ev) break;
    ++events;
    if (stop_at_first) break;
    const std::size_t kind = ev->index();
    if (kind == 3) {
      cm::event::Invoke call = std::move(std::get<cm::event::Invoke>(*ev));
      if (call.name == "read") co_await async::sleep(latency);
      call.reply.send(cm::Reply("{}"));
    } else if (kind == 4) {
      cm::event::InvokeBatch batch = std::move(std::get<cm::event::InvokeBatch>(*ev));
      if (batch.calls.size() == 4) {
        auto all = async::sleep(latency) && async::sleep(latency) && async::sleep(latency) && async::sleep(latency);
        co_await std::move(all);
      }
      batch.reply.send(std::vector<cm::Reply>(batch.calls.size(), cm::Reply("{}")));
    } else if (kind == 5) {
      break;
    }
  }
  co_await cell.stop();
  co_return events;
}

int run_cell(async::Runtime& rt, const std::string& code, std::optional<std::filesystem::path> worker,
             std::chrono::microseconds latency, bool stop_at_first) {
  cm::Cells cells(rt);
  auto started = cells.start(cm::ExecArgs{"b", code, {}, {}}, noop_catalog(), cm::State::make(std::move(worker)));
  if (!started) return -1;
  cm::Cell cell = std::move(started->cell);
  auto body = [&cell, latency, stop_at_first]() -> async::Task<int> {
    int n = co_await drive(cell, latency, stop_at_first);
    co_return n;
  };
  return rt.block_on(std::move(body));
}

void BM_WorkerStartToFirstFrame(benchmark::State& state) {
  async::Runtime rt;
  for (auto _ : state) run_cell(rt, "text('x')", worker_path(), 0us, true);
}
BENCHMARK(BM_WorkerStartToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine alone: `await tools.noop()` answered at once by the host function.
void BM_HostCallRoundTripEngine(benchmark::State& state) {
  const int calls = 2000;
  for (auto _ : state) {
    cm::RunParams p;
    std::string source = "for (let i = 0; i < " + std::to_string(calls) + "; i++) await tools.noop({});";
    p.source = source;
    p.catalog_json = R"([{"name":"noop","parallelRead":false,"description":""}])";
    p.hard_deadline = std::chrono::steady_clock::now() + 600s;
    p.host = [](cm::Request) { return cm::Reply("{}"); };
    auto t0 = std::chrono::steady_clock::now();
    auto r = cm::execute(std::move(p));
    auto dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().message.c_str());
    state.counters["us_per_call"] = dt / calls * 1e6;
  }
}
BENCHMARK(BM_HostCallRoundTripEngine)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole road: worker frame, cell host, event channel, waiter and back.
void BM_HostCallRoundTripWorker(benchmark::State& state) {
  async::Runtime rt;
  const int calls = 2000;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    run_cell(rt, "for (let i = 0; i < " + std::to_string(calls) + "; i++) await tools.noop({});", worker_path(), 0us,
             false);
    auto dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["us_per_call"] = dt / calls * 1e6;
  }
}
BENCHMARK(BM_HostCallRoundTripWorker)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four reads of 5 ms each: one batch against four single calls.
void BM_FourReads(benchmark::State& state) {
  async::Runtime rt;
  bool batched = state.range(0) == 1;
  std::string code = batched ? "await Promise.all([1,2,3,4].map(() => tools.read({})));"
                             : "for (let i = 0; i < 4; i++) await tools.read({});";
  for (auto _ : state) run_cell(rt, code, std::nullopt, 5000us, false);
  state.SetLabel(batched ? "batch of 4" : "4 sequential");
}
BENCHMARK(BM_FourReads)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
