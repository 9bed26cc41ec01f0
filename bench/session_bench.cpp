// Request-entry costs: "session/list" over a large sessions table, and the round trip of
// "initialize" through Runtime::dispatch on one thread.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
    auto d = h.runtime().requests().dispatch(tovira_app_server::rpc::decode(frame));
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
    auto d = h.runtime().requests().dispatch(tovira_app_server::rpc::decode(frame));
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

// A child with piped standard input and output, standard error discarded.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  Child child;
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int rc = posix_spawn(&child.pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    child.pid = -1;
    return child;
  }
  child.in = in[1];
  child.out = out[0];
  return child;
}

// Reads the child's output until its first whole line; the line's size, 0 when none came.
std::size_t first_line(Child& c) {
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
    if (auto end = got.find('\n'); end != std::string::npos) return end;
  }
  return 0;
}

// Lets the child go and reaps it.
void end(Child& c) {
  char buf[65536];
  if (c.in >= 0) ::close(c.in);
  while (::read(c.out, buf, sizeof buf) > 0) {
  }
  ::close(c.out);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
}

// The whole output of a child that only writes, until it ends.
std::size_t all_output(Child& c) {
  ::close(c.in);
  char buf[65536];
  std::size_t size = 0;
  for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) size += static_cast<std::size_t>(n);
  ::close(c.out);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return size;
}

// "session/list" in a fresh process, as a page that has just started the application asks
// it: `tovira --stdio` from its start to the whole reply, against the sqlite3 shell from its
// start to the end of the listing query's JSON output (its exit), both reading the same
// database. With TOVIRA_BENCH_BEFORE naming the directory of an earlier build's `tovira`
// (its parts beside it), that one is timed too in the same rounds, so a change is read as a
// before/after pair.
void BM_SessionList10kColdVsSqlite3(benchmark::State& state) {
  ServerHarness h;
  fill_sessions(h, 10000);
  const std::string tovira = std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira";
  const std::vector<std::string> env = {"HOME=" + h.temp().path().string(), "PATH=/usr/bin:/bin"};
  const std::string frame = R"({"jsonrpc":"2.0","id":1,"method":"session/list"})"
                            "\n";
  const std::string query = std::string("SELECT ") + tovira_app_server::session_store::kListingColumns +
                            ", NULL FROM sessions WHERE archived_at = 0 ORDER BY updated_at DESC";
  // Once before timing: the server's first start makes its data directories and key.
  {
    Child c = spawn({tovira, "--stdio"}, env);
    (void)!::write(c.in, frame.data(), frame.size());
    first_line(c);
    end(c);
  }
  const char* before_dir = std::getenv("TOVIRA_BENCH_BEFORE");
  const std::string before = before_dir ? std::string(before_dir) + "/tovira" : "";
  // One listing by `exe` from its start to the reply; the milliseconds, or -1 when it failed.
  auto cold_list = [&](const std::string& exe) {
    auto t0 = std::chrono::steady_clock::now();
    Child c = spawn({exe, "--stdio"}, env);
    bool sent = c.pid > 0 && ::write(c.in, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    std::size_t reply = sent ? first_line(c) : 0;
    double ms = ms_since(t0);
    if (c.pid > 0) end(c);
    return reply < 1000 ? -1.0 : ms;
  };
  if (!before.empty()) (void)cold_list(before);
  std::vector<double> ours, theirs, earlier;
  for (auto _ : state) {
    if (!before.empty()) {
      double e = cold_list(before);
      if (e < 0) {
        state.SkipWithError("the earlier build's listing failed");
        break;
      }
      earlier.push_back(e);
    }
    double a = cold_list(tovira);
    std::size_t reply = a < 0 ? 0 : 1000;
    auto t1 = std::chrono::steady_clock::now();
    Child q = spawn({"/usr/bin/sqlite3", "-json", h.database().string(), query}, env);
    std::size_t listed = q.pid > 0 ? all_output(q) : 0;
    double b = ms_since(t1);
    if (reply < 1000 || listed < 1000) {
      state.SkipWithError("a listing failed");
      break;
    }
    ours.push_back(a);
    theirs.push_back(b);
    state.SetIterationTime(a / 1000);
  }
  if (ours.empty()) return;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double m_ours = median(ours), m_theirs = median(theirs);
  state.counters["ours_ms"] = m_ours;
  state.counters["sqlite3_ms"] = m_theirs;
  state.counters["ratio_vs_sqlite3"] = m_ours / m_theirs;
  std::printf("session/list in a fresh process: %.2f ms (min %.2f); sqlite3 -json %.2f ms (min %.2f); ratio %.2fx\n",
              m_ours, *std::min_element(ours.begin(), ours.end()), m_theirs,
              *std::min_element(theirs.begin(), theirs.end()), m_ours / m_theirs);
  if (!earlier.empty()) {
    double m_earlier = median(earlier);
    std::printf(
        "  the earlier build %.2f ms (%.2f-%.2f): %.2fx sqlite3 -json; this build %.2f-%.2f ms, %.2fx the earlier\n",
        m_earlier, *std::min_element(earlier.begin(), earlier.end()), *std::max_element(earlier.begin(), earlier.end()),
        m_earlier / m_theirs, *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()),
        m_ours / m_earlier);
    state.counters["earlier_ms"] = m_earlier;
  }
}
BENCHMARK(BM_SessionList10kColdVsSqlite3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_InitializeRoundTrip(benchmark::State& state) {
  ServerHarness h;
  const std::string frame = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  for (auto _ : state) {
    auto d = h.runtime().requests().dispatch(tovira_app_server::rpc::decode(frame));
    benchmark::DoNotOptimize(d.response);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InitializeRoundTrip);

}  // namespace

BENCHMARK_MAIN();
