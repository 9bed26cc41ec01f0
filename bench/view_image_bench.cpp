// view_image of plain pictures: the preview every caller asks for (view_image::preview)
// against the codecs' own decode, shrink and encode run in this process
// (view_image::decode_preview), in interleaved rounds, for a small icon, a screenshot-sized
// PNG, a photo-sized JPEG and a 12-megapixel JPEG. The ratio is what the caller's path adds
// to the pictures' own work. The bench stands in for the server: the same allocator, and
// the memory the reference decode freed handed back before the preview, since a server that
// never decodes a picture itself holds none of it. The same again with the process holding
// 128 and 512 MiB, as a server that has run for a while may: a forked copy costs with the
// memory mapped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent_server/agent_tools/view_image.hpp"
#include "agent_server/runtime/idle_memory.hpp"
#include "platform/async/cancel.hpp"
#include "tests/support/picture_bombs.hpp"
#include "tests/support/process_memory.hpp"

namespace {

namespace vi = tovira_app_server::agent_tools::view_image;

struct Picture {
  const char* name;
  std::string bytes;
};

const std::vector<Picture>& pictures() {
  static const std::vector<Picture> all = {
      {"icon PNG 64x64", tovira::testing::plain_png(64, 64)},
      {"screenshot PNG 1280x800", tovira::testing::plain_png(1280, 800)},
      {"photo JPEG 1600x1200", tovira::testing::plain_jpeg(1600, 1200)},
      {"photo JPEG 4000x3000", tovira::testing::plain_jpeg(4000, 3000)},
  };
  return all;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <typename F>
double milliseconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each picture through both paths, turn about, so that both meet the same machine.
void report(benchmark::State& state, const Picture& p, int rounds) {
  tovira::platform::async::CancellationToken stop;
  std::vector<double> caller, codecs, ratio;
  for (int i = 0; i < rounds; ++i) {
    double b = milliseconds([&] {
      auto made = vi::decode_preview(p.bytes);
      benchmark::DoNotOptimize(made);
    });
    tovira_app_server::runtime::give_back_free_pages();
    double a = milliseconds([&] {
      auto made = vi::preview(p.bytes, stop);
      if (!made) state.SkipWithError(made.error().message.c_str());
      benchmark::DoNotOptimize(made);
    });
    caller.push_back(a);
    codecs.push_back(b);
    ratio.push_back(a / b);
  }
  state.counters["preview_ms"] = median(caller);
  state.counters["codecs_ms"] = median(codecs);
  state.counters["ratio"] = median(ratio);
  state.counters["added_ms"] = median(caller) - median(codecs);
  // What a fork copies the page tables of: this process's resident anonymous memory.
  state.counters["anon_mib"] = static_cast<double>(tovira::testing::anonymous_kib()) / 1024;
}

void BM_PlainPreview(benchmark::State& state) {
  const Picture& p = pictures()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(p.name);
  int rounds = state.range(0) == 3 ? 7 : 25;
  for (auto _ : state) report(state, p, rounds);
}
BENCHMARK(BM_PlainPreview)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same with 128 or 512 MiB held and touched, as in a server that has run for a while.
void BM_PlainPreviewInALargerProcess(benchmark::State& state) {
  std::vector<uint8_t> held(static_cast<std::size_t>(state.range(1)) << 20);
  for (std::size_t i = 0; i < held.size(); i += 4096) held[i] = static_cast<uint8_t>(i >> 12);
  benchmark::DoNotOptimize(held.data());
  const Picture& p = pictures()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(p.name) + ", " + std::to_string(state.range(1)) + " MiB held");
  for (auto _ : state) report(state, p, 25);
}
BENCHMARK(BM_PlainPreviewInALargerProcess)
    ->ArgsProduct({{0, 2}, {128, 512}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
