// Code Mode costs: a worker's start to its first frame, a host call round trip from
// JavaScript, a batch of four reads against four sequential ones, and a session's turn whose
// model runs one exec against a turn whose model makes one plain tool call.
#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "agent_server/code_mode/cells.hpp"
#include "agent_server/code_mode/engine/engine.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/runtime_harness.hpp"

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

// A desktop session's turns through the runtime: turn/start dispatched as the page sends it,
// the desktop's Code Mode preference, the application's own executable as the cells' worker,
// and a scripted model on loopback that answers each request after `delay`.
class Session {
 public:
  Session(bool code_mode, std::chrono::milliseconds delay) : delay_(delay) {
    if (code_mode) t_.runtime() = std::move(t_.runtime()).builder().with_code_worker(worker_path());
    t_.runtime().desktop_services().set_desktop_chat_preferences(code_mode, false);
    t_.models.forget_bodies();
    id_ = t_.start_session();
  }
  // One turn whose model calls `tool` with `arguments`, then answers; its milliseconds from
  // turn/start to turn/completed, or a negative figure when it did not complete. The
  // milliseconds from turn/start until the model server had the turn's first request whole go
  // to `first_request`.
  double turn(const std::string& tool, const std::string& arguments, double* first_request = nullptr) {
    for (auto body : {tovira::testing::tool_stream(tool, arguments), runtime_test::chat_answer("done")}) {
      auto reply = tovira::testing::ScriptedReply::sse(std::move(body));
      reply.head_delay = delay_;
      t_.models.push(std::move(reply));
    }
    std::size_t target = t_.count("turn/completed") + 1;
    std::size_t first = t_.models.call_count();
    auto start = std::chrono::steady_clock::now();
    Json answer = t_.turn_start(id_, "r" + std::to_string(++turns_), "go");
    if (!answer.contains("result") || !t_.wait_for("turn/completed", target, 60)) return -1;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    auto calls = t_.models.calls();
    if (first_request && calls.size() > first)
      *first_request = std::chrono::duration<double, std::milli>(calls[first].request.received - start).count();
    // The session's end of work is not the turn's: waited for apart, before the next turn.
    while (!t_.idle(id_)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return ms;
  }

 private:
  using Json = runtime_test::Json;
  runtime_test::Harness t_;
  std::chrono::milliseconds delay_;
  std::string id_;
  int turns_ = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each repetition runs a turn of a Code Mode session whose model asks for one exec of a
// trivial script, then a turn of a session without Code Mode whose model calls current_time:
// interleaved, so the machine's load falls on both alike. Every exec turn but the session's
// first is a later turn of the session, as a conversation's turns are. The figure beside the
// whole turns leaves out the model's scripted wait (two answers a turn).
void BM_ExecTurnOverPlainToolTurn(benchmark::State& state) {
  const std::chrono::milliseconds delay(state.range(0));
  Session code(true, delay), plain(false, delay);
  // The sessions' first turns: connections, caches, a first worker.
  code.turn("exec", R"({"title":"t","code":"return 1"})");
  plain.turn("current_time", "{}");
  std::vector<double> execs, plains, exec_firsts, plain_firsts;
  for (auto _ : state) {
    double exec_first = -1, plain_first = -1;
    double e = code.turn("exec", R"({"title":"t","code":"return 1"})", &exec_first);
    double p = plain.turn("current_time", "{}", &plain_first);
    if (e < 0 || p < 0 || exec_first < 0 || plain_first < 0) {
      state.SkipWithError("a turn did not complete");
      return;
    }
    execs.push_back(e);
    plains.push_back(p);
    exec_firsts.push_back(exec_first);
    plain_firsts.push_back(plain_first);
    state.SetIterationTime((e + p) / 1000.0);
  }
  const double e = median(execs), p = median(plains), model = 2.0 * static_cast<double>(delay.count());
  state.counters["exec_turn_ms"] = e;
  state.counters["plain_turn_ms"] = p;
  state.counters["ratio"] = p > 0 ? e / p : 0;
  state.counters["ratio_less_model"] = p - model > 0 ? (e - model) / (p - model) : 0;
  // When each turn's first request reached the model, beside the plain turn's.
  const double ef = median(exec_firsts), pf = median(plain_firsts);
  state.counters["exec_first_request_ms"] = ef;
  state.counters["plain_first_request_ms"] = pf;
  state.counters["first_request_later_ms"] = ef - pf;
  std::printf("first request at the model after %.2f ms (exec turn) against %.2f ms (plain tool turn)\n", ef, pf);
  std::printf(
      "model answering after %lld ms: exec turn %.2f ms, plain tool turn %.2f ms, ratio %.2fx (goal <= 2x); "
      "less the model's %.0f ms: %.2f ms against %.2f ms, %.2fx\n",
      static_cast<long long>(delay.count()), e, p, p > 0 ? e / p : 0, model, e - model, p - model,
      p - model > 0 ? (e - model) / (p - model) : 0);
}
BENCHMARK(BM_ExecTurnOverPlainToolTurn)
    ->Arg(0)
    ->Arg(100)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
