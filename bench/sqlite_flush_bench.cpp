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
#include "agent_server/turn_store/store.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/server_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace json = tovira::platform::json;
namespace turn = tovira_app_server::turn;
using tovira::testing::ServerHarness;

std::atomic<int64_t> g_syncs{0};
std::atomic<int64_t> g_log_deletes{0};
std::atomic<int64_t> g_log_writes{0};
// Flushes of the log after a write that reached past the file's end (the flush then also
// commits the file system's journal).
std::atomic<int64_t> g_log_growths{0};
thread_local int64_t t_syncs = 0;  // flushes issued by the calling thread

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_counting{};

struct CountingFile {
  sqlite3_file base;  // must be first: SQLite sees this struct as an sqlite3_file
  sqlite3_file* real;
  bool log;
  bool grew;  // a write reached past the file's end since the last flush
};

sqlite3_io_methods g_methods{};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

int c_close(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  sqlite3_free(r);
  return rc;
}
int c_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); }
int c_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  if (reinterpret_cast<CountingFile*>(f)->log) {
    g_log_writes.fetch_add(1, std::memory_order_relaxed);
    sqlite3_int64 size = 0;
    if (real(f)->pMethods->xFileSize(real(f), &size) == SQLITE_OK && o + n > size)
      reinterpret_cast<CountingFile*>(f)->grew = true;
  }
  return real(f)->pMethods->xWrite(real(f), b, n, o);
}
int c_truncate(sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); }
int c_sync(sqlite3_file* f, int flags) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  ++t_syncs;
  if (std::exchange(reinterpret_cast<CountingFile*>(f)->grew, false))
    g_log_growths.fetch_add(1, std::memory_order_relaxed);
  return real(f)->pMethods->xSync(real(f), flags);
}
int c_size(sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); }
int c_lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int c_unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int c_check(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int c_fcntl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int c_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int c_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int c_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), i, sz, ext, p);
}
int c_shm_lock(sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); }
void c_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int c_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }

bool is_log(const char* name) {
  std::size_t n = name ? std::strlen(name) : 0;
  return n > 4 && std::strcmp(name + n - 4, "-wal") == 0;
}

int c_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  auto* cf = reinterpret_cast<CountingFile*>(f);
  cf->base.pMethods = nullptr;
  cf->log = (flags & SQLITE_OPEN_WAL) != 0;
  cf->grew = false;
  cf->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_base->szOsFile));
  if (!cf->real) return SQLITE_NOMEM;
  std::memset(cf->real, 0, g_base->szOsFile);
  int rc = g_base->xOpen(g_base, name, cf->real, flags, out);
  if (rc != SQLITE_OK) {
    if (cf->real->pMethods) cf->real->pMethods->xClose(cf->real);
    sqlite3_free(cf->real);
    return rc;
  }
  cf->base.pMethods = &g_methods;
  return rc;
}
int c_delete(sqlite3_vfs*, const char* name, int sync) {
  if (is_log(name)) g_log_deletes.fetch_add(1, std::memory_order_relaxed);
  return g_base->xDelete(g_base, name, sync);
}
int c_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int c_full(sqlite3_vfs*, const char* name, int n, char* out) { return g_base->xFullPathname(g_base, name, n, out); }
int c_random(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int c_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int c_time(sqlite3_vfs*, double* t) { return g_base->xCurrentTime(g_base, t); }
int c_error(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int c_time64(sqlite3_vfs*, sqlite3_int64* t) { return g_base->xCurrentTimeInt64(g_base, t); }

void install_counting_vfs() {
  g_base = sqlite3_vfs_find(nullptr);
  g_methods.iVersion = 2;
  g_methods.xClose = c_close;
  g_methods.xRead = c_read;
  g_methods.xWrite = c_write;
  g_methods.xTruncate = c_truncate;
  g_methods.xSync = c_sync;
  g_methods.xFileSize = c_size;
  g_methods.xLock = c_lock;
  g_methods.xUnlock = c_unlock;
  g_methods.xCheckReservedLock = c_check;
  g_methods.xFileControl = c_fcntl;
  g_methods.xSectorSize = c_sector;
  g_methods.xDeviceCharacteristics = c_device;
  g_methods.xShmMap = c_shm_map;
  g_methods.xShmLock = c_shm_lock;
  g_methods.xShmBarrier = c_shm_barrier;
  g_methods.xShmUnmap = c_shm_unmap;
  g_counting.iVersion = 2;
  g_counting.szOsFile = sizeof(CountingFile);
  g_counting.mxPathname = g_base->mxPathname;
  g_counting.zName = "counting";
  g_counting.xOpen = c_open;
  g_counting.xDelete = c_delete;
  g_counting.xAccess = c_access;
  g_counting.xFullPathname = c_full;
  g_counting.xDlOpen = [](sqlite3_vfs*, const char* n) { return g_base->xDlOpen(g_base, n); };
  g_counting.xDlError = [](sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); };
  g_counting.xDlSym = [](sqlite3_vfs*, void* h, const char* s) { return g_base->xDlSym(g_base, h, s); };
  g_counting.xDlClose = [](sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); };
  g_counting.xRandomness = c_random;
  g_counting.xSleep = c_sleep;
  g_counting.xCurrentTime = c_time;
  g_counting.xGetLastError = c_error;
  g_counting.xCurrentTimeInt64 = c_time64;
  sqlite3_vfs_register(&g_counting, 1);
}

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
