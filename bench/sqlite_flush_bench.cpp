// Disk flushes (and those of the write-ahead log after it grew: such a flush also commits the
// file system's journal), write calls to the log and log re-creations per operation, counted by
// a pass-through SQLite file layer under ours, and queued admissions against the same transactions run by the sqlite3
// shell on the same database in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "agent_server/turn/admission.hpp"
#include "bench/helpers/counting_vfs.hpp"
#include "agent_server/turn_store/store.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/server_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace json = tovira::platform::json;
namespace turn = tovira_app_server::turn;
using tovira::testing::ServerHarness;

using tovira::bench::g_log_deletes;
using tovira::bench::g_log_growths;
using tovira::bench::g_log_writes;
using tovira::bench::g_syncs;
using tovira::bench::install_counting_vfs;
using tovira::bench::t_syncs;

std::string start(ServerHarness& h) {
  auto v = json::parse(h.send(
      R"({"id":1,"method":"session/start","params":{"model":{"model":"m","baseUrl":"http://127.0.0.1:9/v1"}}})"));
  return (*v)["result"]["sessionId"].get<std::string>();
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_SessionStartFlushes(benchmark::State& state) {
  ServerHarness h;
  start(h);  // the database and its log exist from here on
  int64_t syncs = g_syncs.load(), deletes = g_log_deletes.load();
  for (auto _ : state) start(h);
  state.counters["flushes_per_start"] =
      benchmark::Counter(static_cast<double>(g_syncs.load() - syncs), benchmark::Counter::kAvgIterations);
  state.counters["log_deletes"] = static_cast<double>(g_log_deletes.load() - deletes);
}
BENCHMARK(BM_SessionStartFlushes)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Queued admissions (one write transaction each) against the sqlite3 shell running the same
// reads and insert, one transaction per admission, on the same file.
void BM_AdmitQueuedVsSqlite3(benchmark::State& state) {
  constexpr int kCount = 300;
  ServerHarness h;
  std::string sid = start(h);
  auto services = h.runtime().turn_services();
  int64_t n = 0;
  for (auto _ : state) {
    int64_t syncs = g_syncs.load(), deletes = g_log_deletes.load(), writes = g_log_writes.load(),
            growths = g_log_growths.load();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCount; ++i) {
      auto params = json::Json::object(
          {{"sessionId", sid}, {"requestId", "r" + std::to_string(n++)}, {"text", "hello"}, {"mode", "queue"}});
      auto r = turn::admit_input(h.agent_home(), std::nullopt, services, params, true);
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
    double ours = seconds_since(t0);
    double flushes = static_cast<double>(g_syncs.load() - syncs) / kCount;
    double log_deletes = static_cast<double>(g_log_deletes.load() - deletes);
    double log_writes = static_cast<double>(g_log_writes.load() - writes) / kCount;
    double log_growths = static_cast<double>(g_log_growths.load() - growths) / kCount;

    std::string script = h.temp().path() / "admit.sql";
    {
      std::ofstream out(script);
      for (int i = 0; i < kCount; ++i) {
        std::string rid = "s" + std::to_string(n++);
        out << "BEGIN IMMEDIATE;\n"
            << "SELECT fingerprint, turn_id, state FROM submissions WHERE session_id='" << sid << "' AND request_id='"
            << rid << "';\n"
            << "SELECT archived_at FROM sessions WHERE id='" << sid << "';\n"
            << "INSERT INTO submissions VALUES ('" << sid << "','" << rid << "','f','turn_x" << rid
            << "','queued','{\"text\":\"hello\"}',0);\n"
            << "COMMIT;\n";
      }
    }
    std::string cmd = "sqlite3 '" + h.database().string() + "' < '" + script + "' > /dev/null";
    auto t1 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    double theirs = seconds_since(t1);
    state.SetIterationTime(ours);
    state.counters["ours_us_per_admission"] = ours * 1e6 / kCount;
    state.counters["sqlite3_us_per_tx"] = theirs * 1e6 / kCount;
    state.counters["ratio_vs_sqlite3"] = ours / theirs;
    state.counters["flushes_per_admission"] = flushes;
    state.counters["log_deletes"] = log_deletes;
    state.counters["log_writes_per_admission"] = log_writes;
    state.counters["growing_log_flushes_per_admission"] = log_growths;
  }
}
BENCHMARK(BM_AdmitQueuedVsSqlite3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One row of `bytes` rewritten per transaction through our connections (a turn's conversation
// row at about 8 and 15 pages, and at a long conversation's 3 MB): write calls to the log per commit,
// flushes per commit in all and on the committing thread (a checkpoint run by the commit adds
// two there), flushes of a log that grew, and the slowest commit.
void BM_RowRewriteLogWrites(benchmark::State& state) {
  namespace sqlite = tovira::platform::sqlite;
  const int bytes = static_cast<int>(state.range(0));
  tovira::testing::TempHome home;
  auto path = home / "rewrite.db";
  {
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    if (!conn.exec("PRAGMA journal_mode=WAL; CREATE TABLE r (id INTEGER PRIMARY KEY, b BLOB)") ||
        !conn.execute("INSERT INTO r VALUES (1, randomblob(?))", bytes))
      state.SkipWithError("setup failed");
  }
  int64_t writes = g_log_writes.load(), syncs = g_syncs.load(), own_syncs = t_syncs, growths = g_log_growths.load();
  double slowest = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWrite).value();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate).value();
    if (!conn.execute("UPDATE r SET b = randomblob(?) WHERE id = 1", bytes) || !tx.commit())
      state.SkipWithError("rewrite failed");
    slowest = std::max(slowest, seconds_since(begin) * 1e3);
  }
  state.counters["flushes_on_commit_thread_per_commit"] =
      benchmark::Counter(static_cast<double>(t_syncs - own_syncs), benchmark::Counter::kAvgIterations);
  state.counters["slowest_commit_ms"] = slowest;
  state.counters["log_writes_per_commit"] =
      benchmark::Counter(static_cast<double>(g_log_writes.load() - writes), benchmark::Counter::kAvgIterations);
  state.counters["growing_log_flushes_per_commit"] =
      benchmark::Counter(static_cast<double>(g_log_growths.load() - growths), benchmark::Counter::kAvgIterations);
  state.counters["flushes_per_commit"] =
      benchmark::Counter(static_cast<double>(g_syncs.load() - syncs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RowRewriteLogWrites)->Arg(30000)->Arg(60000)->Arg(3000000)->Unit(benchmark::kMicrosecond)->Iterations(60);

}  // namespace

int main(int argc, char** argv) {
  install_counting_vfs();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
