// The schedule poller's pass: one `due` over 1,000 stored tasks (nothing due, nothing
// written, as almost every pass), one listing of them for the page, and a pass that marks
// all of them missed and rewrites the file.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "agent_server/schedule/schedule.hpp"
#include "platform/fs/fs.hpp"
#include "platform/time/time.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace schedule = tovira_app_server::schedule;
namespace ptime = tovira::platform::time;

std::filesystem::path write_tasks(const tovira::testing::TempHome& home, std::size_t count) {
  std::string text = "[";
  const char* rules[] = {R"({"kind":"daily","time":"09:00"})", R"({"kind":"weekly","time":"18:30","days":[1,3,5]})",
                         R"({"kind":"interval","everyMinutes":30.0})", R"({"kind":"weekdays","time":"07:15"})"};
  // The four rules take turns, so 1,000 tasks hold 250 of each; task 5 gets rules[1], the weekly
  // one. All share one anchorAt, against which the benchmarks choose their clocks.
  for (std::size_t i = 0; i < count; ++i)
    text += std::string(i ? "," : "") + R"({"id":"t_)" + std::to_string(i) + R"(","name":"Task )" + std::to_string(i) +
            R"(","prompt":"Summarize the build and the open reviews","rule":)" + rules[i % 4] +
            R"(,"enabled":true,"workspace":"/home/u/p","mode":"cron","notificationPolicy":"all",)"
            R"("createdAt":"2026-01-01T00:00:00Z","anchorAt":"2026-01-05T00:00:00Z","lastStatus":"ok"})";
  auto file = home.path() / "schedules.json";
  if (!tovira::platform::fs::write_atomic(file, text + "]\n")) std::abort();
  return file;
}

// The clock stands ten minutes after anchorAt, 01:10 in Berlin: the 30-minute interval has not run
// out and no rule's time of day has come, so every pass finds the same idle tasks.
void BM_PollOver1000Tasks(benchmark::State& state) {
  ::setenv("TZ", "Europe/Berlin", 1);
  tovira::testing::TempHome home;
  ptime::ManualClock clock(*ptime::parse_rfc3339("2026-01-05T00:10:00Z"));
  auto store = schedule::Store::open(write_tasks(home, 1000), &clock);
  for (auto _ : state) {
    auto due = store.due(clock.now_ms());
    // A pass that failed or changed a task would be timing something else, so the run stops.
    if (!due || due->changed) std::abort();
    benchmark::DoNotOptimize(due);
  }
}
BENCHMARK(BM_PollOver1000Tasks)->Unit(benchmark::kMillisecond);

void BM_ListOf1000Tasks(benchmark::State& state) {
  ::setenv("TZ", "Europe/Berlin", 1);
  tovira::testing::TempHome home;
  ptime::ManualClock clock(*ptime::parse_rfc3339("2026-01-05T00:10:00Z"));
  // The store gets the clock's address, so the clock is declared first and outlives it.
  auto store = schedule::Store::open(write_tasks(home, 1000), &clock);
  for (auto _ : state) {
    auto list = store.list();
    if (!list || list->size() != 1000) std::abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListOf1000Tasks)->Unit(benchmark::kMillisecond);

// A month after anchorAt every rule has times behind it. The pass rewrites the file, so each
// iteration writes the tasks and opens a store anew with the timer paused; only due, its check and
// the clean-up at the end of the iteration are timed.
void BM_PollMarking1000Missed(benchmark::State& state) {
  ::setenv("TZ", "Europe/Berlin", 1);
  tovira::testing::TempHome home;
  for (auto _ : state) {
    state.PauseTiming();
    auto file = write_tasks(home, 1000);
    ptime::ManualClock clock(*ptime::parse_rfc3339("2026-02-05T00:10:00Z"));
    auto store = schedule::Store::open(file, &clock);
    state.ResumeTiming();
    auto due = store.due(clock.now_ms());
    if (!due || !due->changed) std::abort();
  }
}
BENCHMARK(BM_PollMarking1000Missed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
