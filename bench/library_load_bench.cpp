// What the agent server's start costs in shared libraries: a fresh process loading every
// library the server part records as needed, against the same with one library left out.
// The difference is what loading that library only when it is first needed would save a
// start that does not need it, such as a page's first "session/list". Beside them, what each
// part opened on first use (documents, HTTP, pictures, mail, the script engine) would add to
// that start were it loaded with it: the same libraries and the part with its own. Beside it,
// in the same interleaved rounds: the whole `tovira --stdio` start on empty input, the server
// part alone with its libraries, and `sqlite3 -json` of a one-row query, the reference the
// cold listing is held to. Median and min-max over the rounds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/temp_home.hpp"

extern char** environ;

namespace {

const std::string kBuild = TOVIRA_BINARY_DIR;
const std::string kPart = kBuild + "/desktop/tovira-server.so";

// The libraries the part records as needed, in its order.
std::vector<std::string> needed_of(const std::string& file) {
  std::vector<std::string> out;
  FILE* pipe = ::popen(("readelf -d '" + file + "'").c_str(), "r");
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string s(line);
    auto at = s.find("(NEEDED)");
    auto open = s.find('[');
    auto close = s.find(']');
    if (at != std::string::npos && open != std::string::npos && close > open)
      out.push_back(s.substr(open + 1, close - open - 1));
  }
  ::pclose(pipe);
  return out;
}

// Runs `argv` with its output read and the input empty; the milliseconds from spawn to its
// exit, and what it printed.
std::pair<double, std::string> timed(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, {}};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string printed;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, std::size_t(n));
  ::close(out[0]);
  if (rc != 0) return {-1, {}};
  int status = 0;
  ::waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, printed};
  return {ms, printed};
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const {
    auto v = values;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

// The parts a start leaves for the first request that needs them, with what needs them.
const std::vector<std::pair<std::string, std::string>> kDeferred = {
    {"document readers (PDF, Office, archives)", "tovira-documents.so"},
    {"HTTP (curl)", "tovira-http.so"},
    {"pictures and codes", "tovira-pictures.so"},
    {"mail (GMime)", "tovira-mail.so"},
    {"script engine (SpiderMonkey)", "tovira-engine.so"},
};

void BM_ServerLibraries(benchmark::State& state) {
  const std::string probe = kBuild + "/bench/bench_load_probe";
  std::vector<std::string> needed = needed_of(kPart);
  if (needed.empty()) {
    state.SkipWithError("the server part records no libraries");
    return;
  }
  tovira::testing::TempHome home;
  const std::vector<std::string> env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
  // The sets: all, all but one library, all with one part opened on first use.
  std::vector<std::pair<std::string, std::vector<std::string>>> sets;
  sets.push_back({"all", needed});
  for (const auto& lib : needed) {
    if (lib.starts_with("libc.so") || lib.starts_with("ld-linux") || lib.starts_with("libm.so")) continue;
    std::vector<std::string> rest;
    for (const auto& other : needed)
      if (other != lib) rest.push_back(other);
    sets.push_back({lib, rest});
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> added;
  std::vector<std::string> every_part = needed;
  for (const auto& [name, file] : kDeferred) {
    std::vector<std::string> with = needed;
    with.push_back(kBuild + "/desktop/" + file);
    every_part.push_back(with.back());
    added.push_back({name, with});
  }
  added.push_back({"every part above", every_part});
  sets.insert(sets.end(), added.begin(), added.end());
  const std::string tovira = kBuild + "/desktop/tovira";
  (void)timed({tovira, "--stdio"}, env);  // its first start makes the data directories and key
  std::map<std::string, Figures> loads;
  Figures start, part, sqlite;
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      for (const auto& [name, libs] : sets) {
        std::vector<std::string> argv = {probe};
        argv.insert(argv.end(), libs.begin(), libs.end());
        auto [ms, printed] = timed(argv, env);
        if (ms < 0) {
          state.SkipWithError(("loading failed: " + name).c_str());
          return;
        }
        loads[name].add(std::atof(printed.c_str()));
      }
      auto [s, unused] = timed({tovira, "--stdio"}, env);
      start.add(s);
      part.add(std::atof(timed({probe, kPart}, env).second.c_str()));
      sqlite.add(timed({"/usr/bin/sqlite3", "-json", ":memory:", "SELECT 1 AS one"}, env).first);
    }
  }
  const Figures& all = loads["all"];
  std::printf("tovira --stdio on empty input %.2f ms (%.2f-%.2f); sqlite3 -json %.2f ms (%.2f-%.2f): %.2fx\n",
              start.median(), start.min(), start.max(), sqlite.median(), sqlite.min(), sqlite.max(),
              start.median() / sqlite.median());
  std::printf(
      "loading the server part with its libraries %.2f ms (%.2f-%.2f); its %zu needed libraries alone "
      "%.2f ms (%.2f-%.2f)\n",
      part.median(), part.min(), part.max(), needed.size(), all.median(), all.min(), all.max());
  // On a loaded machine the fastest round is the steadier figure of a cost; a library that
  // others need as well saves nothing when left out, so its line shows the noise.
  std::vector<std::tuple<double, double, std::string>> saved, deferred;
  for (const auto& [name, libs] : sets) {
    if (name == "all") continue;
    bool opened_later = std::any_of(added.begin(), added.end(), [&](const auto& a) { return a.first == name; });
    if (opened_later)
      deferred.push_back({loads[name].min() - all.min(), loads[name].median() - all.median(), name});
    else
      saved.push_back({all.min() - loads[name].min(), all.median() - loads[name].median(), name});
  }
  std::sort(deferred.rbegin(), deferred.rend());
  std::printf("what each part opened on first use would add to the start (fastest rounds; medians):\n");
  for (const auto& [by_min, by_median, name] : deferred) {
    std::printf("  %7.2f ms %7.2f ms  %s\n", by_min, by_median, name.c_str());
    state.counters["deferred_ms " + name] = by_min;
  }
  std::sort(saved.rbegin(), saved.rend());
  std::printf("what leaving each out saves (fastest rounds; medians):\n");
  for (const auto& [by_min, by_median, name] : saved) {
    std::printf("  %7.2f ms %7.2f ms  %s\n", by_min, by_median, name.c_str());
    state.counters["saved_ms " + name] = by_min;
  }
  state.counters["stdio_start_ms"] = start.median();
  state.counters["sqlite3_ms"] = sqlite.median();
  state.counters["libraries_ms"] = all.median();
}
BENCHMARK(BM_ServerLibraries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
