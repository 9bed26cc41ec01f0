// Command running: a one-shot `true` through the command tool against `sh -c true`
// spawned directly, a persistent-shell round trip, and capturing 100 MB of output against
// `cat` writing the same to /dev/null, and planning a sandbox with the network off (its
// search for the host's sockets) for a workspace in the real home of the user running it.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "agent_server/command_sandbox/sandbox.hpp"
#include "agent_server/command_tool/input.hpp"
#include "agent_server/shell_sessions/shell_sessions.hpp"
#include "platform/async/runtime.hpp"

// POSIX leaves this declaration to the program. spawn_and_wait passes it to posix_spawn, so the
// shell runs with the environment of this process.
extern char** environ;

namespace {

namespace async = tovira::platform::async;
namespace process = tovira::platform::process;
using tovira_app_server::command_tool::Input;
using tovira_app_server::command_tool::Redactor;

// Built on the first call and then shared, so later iterations and benchmarks pay nothing for
// runtime start-up.
async::Runtime& runtime() {
  static async::Runtime rt(2, 2);
  return rt;
}

// The baseline for the command tool. The shell is named by its full path, so no PATH search is
// timed, and waitpid makes the time cover the child's whole life and reaps it before the next
// spawn.
void spawn_and_wait(const char* script) {
  pid_t pid;
  const char* argv[] = {"/bin/sh", "-c", script, nullptr};
  posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  int status;
  waitpid(pid, &status, 0);
}

void BM_DirectShTrue(benchmark::State& state) {
  for (auto _ : state) spawn_and_wait("true");
}
BENCHMARK(BM_DirectShTrue)->UseRealTime();

void BM_OneShotTrue(benchmark::State& state) {
  // Parsed once, ahead of the loop, so that the measured part is spawning and collecting alone.
  // The dereference relies on the literal being valid input.
  auto in = *Input::parse(R"({"command":"true"})");
  auto redactor = Redactor::of({});
  auto dir = std::filesystem::temp_directory_path();
  for (auto _ : state) {
    // The coroutine captures locals by reference. That holds because block_on returns only when
    // the coroutine has finished, within the same iteration.
    auto r = runtime().block_on([&]() -> async::Task<bool> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto child = in.spawn(ex, dir, nullptr);
      if (!child) co_return false;
      // The child is moved into collect, so `child` must not be used after this line.
      auto out = co_await in.collect(std::move(*child), {}, redactor);
      co_return std::holds_alternative<tovira_app_server::command_tool::CommandOutput>(out);
    });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OneShotTrue)->UseRealTime();

// Opens one shell before the loop and runs `true` in it again and again, so the cost of starting a
// shell stays out of the round trip.
void BM_PersistentShellRoundTrip(benchmark::State& state) {
  tovira_app_server::shell_sessions::Pool pool;
  auto first = pool.open("bench", std::filesystem::temp_directory_path(), nullptr, runtime().make_strand(), nullptr);
  if (!first) {
    state.SkipWithError(first.error().message.c_str());
    return;
  }
  // Copied out now because the next line moves the lease away, and the id is what later iterations
  // use to find the shell in the pool.
  std::string id = first->id();
  std::optional<tovira_app_server::shell_sessions::Lease> lease(std::move(*first));
  auto redactor = Redactor::of({});
  for (auto _ : state) {
    // The first iteration uses the lease that open returned. Each later one takes a fresh lease by
    // id, so the pool lookup is part of the round trip from the second iteration on.
    if (!lease) lease.emplace(std::move(*pool.get("bench", id)));
    auto l = std::move(*lease);
    // A moved-from optional still counts as holding a value. Without the reset, the test above
    // would not fetch a new lease and the next run would use an emptied one.
    lease.reset();
    auto out = runtime().block_on([&]() -> async::Task<tovira_app_server::shell_sessions::RunOutcome> {
      co_return co_await l.run("true", std::chrono::seconds(60), {}, redactor);
    });
    benchmark::DoNotOptimize(out);
  }
  pool.clear(true);
}
BENCHMARK(BM_PersistentShellRoundTrip)->UseRealTime();

// 104857600 is 100 * 1024 * 1024, the same number the byte counts below use.
constexpr const char* k100MB = "head -c 104857600 /dev/zero";

void BM_CatToDevNull(benchmark::State& state) {
  for (auto _ : state) spawn_and_wait("head -c 104857600 /dev/zero | cat > /dev/null");
  // Turns the time into a throughput: 3 iterations report 314572800 bytes. The LL suffix keeps the
  // product in 64 bits.
  state.SetBytesProcessed(state.iterations() * 104857600LL);
}
BENCHMARK(BM_CatToDevNull)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Capture100MB(benchmark::State& state) {
  for (auto _ : state) {
    process::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::string(k100MB) + " | cat"};
    process::RunOptions ro;
    ro.stdout_cap = 0;
    std::uint64_t got = 0;
    // Only chunk lengths are added up, so the capture is measured without a second copy of the
    // data. The reference to `got` stays valid because block_on finishes within the iteration.
    ro.on_output = [&got](std::string_view chunk, bool) { got += chunk.size(); };
    auto r = runtime().block_on(process::run(std::move(o), std::move(ro)));
    benchmark::DoNotOptimize(r);
    // An exact comparison, so a lost chunk and one delivered twice both turn the run into an error
    // instead of a misleading throughput.
    if (got != 104857600) state.SkipWithError("short capture");
  }
  state.SetBytesProcessed(state.iterations() * 104857600LL);
}
BENCHMARK(BM_Capture100MB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The command passes through two layers of quoting: JSON turns the doubled backslash into one, and
// tr then reads `\0` as the zero byte. The output is therefore 104857600 letters `a`, plain text
// for the decoder.
void BM_CommandTool100MB(benchmark::State& state) {
  // Through the command tool's pumps: decoded and counted against the cap, the rest dropped.
  auto in = *Input::parse(R"({"command":"head -c 104857600 /dev/zero | tr '\\0' a"})");
  auto redactor = Redactor::of({});
  auto dir = std::filesystem::temp_directory_path();
  for (auto _ : state) {
    auto r = runtime().block_on([&]() -> async::Task<bool> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto child = in.spawn(ex, dir, nullptr);
      if (!child) co_return false;
      auto out = co_await in.collect(std::move(*child), {}, redactor);
      co_return std::holds_alternative<tovira_app_server::command_tool::CommandOutput>(out);
    });
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * 104857600LL);
}
BENCHMARK(BM_CommandTool100MB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

void BM_SandboxPlanNetworkOff(benchmark::State& state) {
  tovira_app_server::command_sandbox::Settings s;
  const char* home = std::getenv("HOME");
  // An unset and an empty HOME both fall back to /tmp, so the benchmark still runs in a bare
  // environment, though over a different directory tree.
  s.workspace = home && *home ? home : "/tmp";
  s.network = false;
  // Each iteration creates a new sandbox from the same settings and runs no command in it, so the
  // figure is the cost of planning alone.
  for (auto _ : state) {
    auto sb = tovira_app_server::command_sandbox::Sandbox::create(s);
    benchmark::DoNotOptimize(sb);
  }
}
BENCHMARK(BM_SandboxPlanNetworkOff)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
