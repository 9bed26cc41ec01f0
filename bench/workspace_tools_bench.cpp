// Workspace tools: search_files over a 50,000-file tree against ripgrep on the same tree,
// read_file of a 16 MiB file page by page, read_file of a file with two names beside a
// browser profile of 190,000 files (whose identities the protected check must know), and
// write + change record throughput under 8 concurrent sessions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/workspace/write.hpp"
#include "agent_server/changes/changes.hpp"
#include "agent_server/turn_store/store.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/server_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace at = tovira_app_server::agent_tools;
namespace json = tovira::platform::json;

// 500 folders of 100 files make the 50,000, with 20 lines in each file. The folders lie fifty to a
// parent (d / 50): s0 to s49 under d0, s450 to s499 under d9.
struct Tree {
  tovira::testing::TempHome home;
  fs::path root;
  std::shared_ptr<at::Workspace> ws;
  Tree() {
    root = fs::canonical(home.path()) / "tree";
    for (int d = 0; d < 500; ++d) {
      fs::path dir = root / ("d" + std::to_string(d / 50)) / ("s" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(dir / ("f" + std::to_string(f) + ".txt"));
        for (int l = 0; l < 20; ++l)
          out << "line " << l << " of file " << f << (l == 7 && f % 97 == 0 ? " NEEDLE" : "") << "\n";
      }
    }
    ws = std::make_shared<at::Workspace>(
        at::Workspace::open(root.string(), "/nonexistent/agent-home", std::nullopt).value());
  }
};

// Built on the first call and kept until the program ends, so the search benchmarks share one set
// of files. They call this before their timed loops, which keeps the building out of the figures.
Tree& tree() {
  static Tree t;
  return t;
}

void BM_SearchFiles50k(benchmark::State& state) {
  at::Tools tools;
  tools.workspace = tree().ws;
  tovira::platform::async::CancellationToken token;
  for (auto _ : state) {
    auto r = tools.execute("c", "search_files", R"({"pattern":"NEEDLE","max_results":1000})", token);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SearchFiles50k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RipgrepSameTree(benchmark::State& state) {
  if (std::system("command -v rg >/dev/null 2>&1") != 0) {
    state.SkipWithError("ripgrep is not installed");
    return;
  }
  // One thread (-j1), no user settings, and hidden and ignored files included, so that neither a
  // configuration nor an ignore file makes the work smaller. The time covers starting the shell
  // and the process as well as the search.
  std::string cmd = "rg -j1 --no-config --hidden --no-ignore -n NEEDLE '" + tree().root.string() + "' > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_RipgrepSameTree)->Unit(benchmark::kMillisecond)->Iterations(5);

// Sorts its own copy, so the caller's samples keep their order. Nine samples give the one at index
// 4; an even count gives the mean of the middle two, so 1, 2, 4, 9 gives (2 + 4) / 2 = 3. There
// must be at least one sample, as an empty vector has no middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The two searches taking turns over the same tree, several rounds, so that both meet the
// same page cache and machine load; the counters give the medians and their ratio.
void BM_SearchFilesVsRipgrep(benchmark::State& state) {
  if (std::system("command -v rg >/dev/null 2>&1") != 0) {
    state.SkipWithError("ripgrep is not installed");
    return;
  }
  at::Tools tools;
  tools.workspace = tree().ws;
  tovira::platform::async::CancellationToken token;
  std::string cmd = "rg -j1 --no-config --hidden --no-ignore -n NEEDLE '" + tree().root.string() + "' > /dev/null";
  constexpr int kRounds = 9;
  for (auto _ : state) {
    std::vector<double> ours, rg;
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = tools.execute("c", "search_files", R"({"pattern":"NEEDLE","max_results":1000})", token);
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(std::system(cmd.c_str()));
      auto t2 = std::chrono::steady_clock::now();
      ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      rg.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    state.counters["search_files_ms"] = median(ours);
    state.counters["rg_j1_ms"] = median(rg);
    // Above 1, search_files was the slower: medians of 300 and 200 ms give 1.5.
    state.counters["ratio"] = median(ours) / median(rg);
  }
}
// Wall time, because ripgrep works in a child process whose CPU time is not counted here by
// default. The rounds are inside the one iteration; a second would overwrite the counters.
BENCHMARK(BM_SearchFilesVsRipgrep)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ReadFile16MiBPaged(benchmark::State& state) {
  tovira::testing::TempHome home;
  fs::path root = fs::canonical(home.path()) / "r";
  fs::create_directories(root);
  {
    // A line is 99 letters and a newline, and 16,777,216 / 100 rounds down to 167,772 lines, so
    // the file is 16 bytes short of 16 MiB. The enclosing block closes the stream, which flushes
    // the last bytes before the first read.
    std::ofstream out(root / "big.txt");
    std::string line(99, 'x');
    for (int i = 0; i < 16 * 1024 * 1024 / 100; ++i) out << line << "\n";
  }
  at::Tools tools;
  tools.workspace =
      std::make_shared<at::Workspace>(at::Workspace::open(root.string(), "/nonexistent", std::nullopt).value());
  tovira::platform::async::CancellationToken token;
  for (auto _ : state) {
    // Reading starts over from byte 0 in each iteration and follows nextByteOffset until it is
    // null. Parsing the answers is part of the measured time, since the next offset comes from
    // them.
    uint64_t offset = 0;
    int pages = 0;
    for (;;) {
      auto r =
          tools.execute("c", "read_file", R"({"path":"big.txt","byte_offset":)" + std::to_string(offset) + "}", token);
      auto v = json::parse(*r).value();
      ++pages;
      if (v["nextByteOffset"].is_null()) break;
      offset = v["nextByteOffset"].get<uint64_t>();
    }
    state.counters["pages"] = pages;
  }
  state.SetBytesProcessed(state.iterations() * 16 * 1024 * 1024);
}
BENCHMARK(BM_ReadFile16MiBPaged)->Unit(benchmark::kMillisecond)->Iterations(3);

// A home whose ~/.mozilla holds 190,000 files, and a workspace with a file of two names (as a
// package manager's hard-linked store leaves them) and one of one name. Every read of the
// first is checked against the identities of the protected places' files.
struct Profile {
  // The order of these members matters: root is taken from home and env from root, before the
  // constructor's body opens the workspace. They are destroyed in reverse, the workspace first and
  // the folder last.
  tovira::testing::TempHome home;
  fs::path root = fs::canonical(home.path());
  tovira::testing::EnvGuard env{"HOME", root.string()};
  std::shared_ptr<at::Workspace> ws;
  Profile() {
    for (int d = 0; d < 1900; ++d) {
      fs::path dir = root / ".mozilla" / "firefox" / ("p" + std::to_string(d / 100)) / ("c" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) std::ofstream(dir / std::to_string(f)) << "x";
    }
    fs::create_directories(root / "ws");
    std::ofstream(root / "ws" / "pair-a.txt") << "two names\n";
    fs::create_hard_link(root / "ws" / "pair-a.txt", root / "ws" / "pair-b.txt");
    std::ofstream(root / "ws" / "single.txt") << "one name\n";
    ws = std::make_shared<at::Workspace>(
        at::Workspace::open((root / "ws").string(), root / ".config" / "tovira" / "agent-home", std::nullopt).value());
    // A profile is old when it is read: its folders' stamps have settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
};

void BM_ReadTwoNameFileBesideLargeProfile(benchmark::State& state) {
  Profile p;
  at::Tools tools;
  tools.workspace = p.ws;
  tovira::platform::async::CancellationToken token;
  const char* args = state.range(0) ? R"({"path":"pair-a.txt"})" : R"({"path":"single.txt"})";
  // This read comes before the loop, so a failure ends the run at once and whatever a first read
  // alone has to do stays out of the timing.
  if (!tools.execute("c", "read_file", args, token)) {
    state.SkipWithError("the file was not read");
    return;
  }
  for (auto _ : state) {
    auto r = tools.execute("c", "read_file", args, token);
    benchmark::DoNotOptimize(r);
  }
}
// 0 reads the file of one name and 1 the file of two, beside a profile built afresh for each run;
// the gap between them shows what the second name costs.
BENCHMARK(BM_ReadTwoNameFileBesideLargeProfile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_WriteWithRecord8Sessions(benchmark::State& state) {
  tovira::testing::ServerHarness h;
  std::vector<std::string> sids;
  for (int s = 0; s < 8; ++s) {
    auto v = json::parse(h.send(
        R"({"id":1,"method":"session/start","params":{"model":{"model":"m","baseUrl":"http://127.0.0.1:9/v1","apiProtocol":"chat-completions"}}})"));
    if (!v || !(*v)["result"].contains("sessionId")) {
      state.SkipWithError("no session");
      return;
    }
    sids.push_back((*v)["result"]["sessionId"].get<std::string>());
  }
  // The eight workspaces have roots of their own but share this agent home, so the threads write
  // different files and meet in the home handed to changes::write.
  fs::path agent = h.agent_home();
  std::vector<std::shared_ptr<at::Workspace>> spaces;
  tovira::testing::TempHome spaces_home;
  for (int s = 0; s < 8; ++s) {
    fs::path root = fs::canonical(spaces_home.path()) / ("ws" + std::to_string(s));
    fs::create_directories(root);
    spaces.push_back(std::make_shared<at::Workspace>(at::Workspace::open(root.string(), agent, std::nullopt).value()));
  }
  constexpr int kPerSession = 25;
  for (auto _ : state) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // s is copied because the loop changes it while threads run. The rest is taken by reference,
    // which holds because the joins come before those variables go.
    for (int s = 0; s < 8; ++s)
      threads.emplace_back([&, s] {
        for (int i = 0; i < kPerSession; ++i) {
          // One counter for all threads and iterations, so no two writes carry the same text. The
          // second iteration meets the names f0.txt to f24.txt again, with new content.
          static std::atomic<int> round{0};
          std::string args =
              R"({"path":"f)" + std::to_string(i) + R"(.txt","content":"content )" + std::to_string(round++) + "\"}";
          auto plan = at::write::plan_write(*spaces[s], "write_file", args);
          if (!plan) {
            ++failures;
            continue;
          }
          tovira_app_server::changes::WriteOrigin origin{sids[s], "t", {}};
          if (!tovira_app_server::changes::write(agent, origin, *spaces[s], std::move(*plan), false)) ++failures;
        }
      });
    for (auto& t : threads) t.join();
    state.counters["failures"] = failures.load();
  }
  // Two iterations make 2 * 8 * 25 = 400 writes, divided by the elapsed time. Failed ones count
  // too, so read the rate together with failures, which holds the last iteration's number.
  state.counters["writes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 8 * kPerSession, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteWithRecord8Sessions)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
