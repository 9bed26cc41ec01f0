// Desktop figures, each in a private X server: cold start to the page's first paint and
// idle resident memory, the application against a bare WebKitGTK window that loads the
// same page; and the round trip of "initialize" through desktop_rpc, timed in the page.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/desktop_session.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using tovira::testing::Child;
using tovira::testing::Desktop;
using tovira::testing::TempHome;

// The directory is fixed at compile time, as is the source directory used for the page, so the
// benchmark needs both trees still in place when it runs.
std::filesystem::path bare() { return std::filesystem::path(TOVIRA_BINARY_DIR) / "bench" / "bench_bare_webview"; }
std::filesystem::path page() {
  return std::filesystem::path(TOVIRA_SOURCE_DIR) / "desktop" / "fallback_page" / "index.html";
}

// True once the page's header colour is on screen.
bool painted(Display* dpy) {
  ::Window root = DefaultRootWindow(dpy);
  // The rectangle must lie within the root window, or the X server answers with a BadMatch error.
  // The private display therefore has to be at least 1280 by 800.
  XImage* img = XGetImage(dpy, root, 0, 0, 1280, 800, AllPlanes, ZPixmap);
  if (!img) return false;
  bool found = false;
  // Looks at every fourth pixel both ways, at most 320 * 200 = 64000 samples, which keeps polling
  // cheap yet hits any solid block of 4 by 4 pixels. The mask drops whatever lies above the 24
  // colour bits.
  for (int y = 0; y < 800 && !found; y += 4)
    for (int x = 0; x < 1280 && !found; x += 4) found = (XGetPixel(img, x, y) & 0xFFFFFF) == 0x2D3A8C;
  // Each call fetches a whole screen, about 4 MB at 32 bits a pixel, and the caller polls every
  // few milliseconds, so the image has to be freed each time.
  XDestroyImage(img);
  return found;
}

// Resident memory of the whole process group (the web and network processes included).
long group_rss_kib(pid_t group) {
  long total = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    // atoi gives 0 for entries that are not process numbers. getpgid gives -1 for a process that
    // has just exited, which matches no group.
    if (pid <= 0 || getpgid(pid) != group) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // stol skips the padding and stops at the unit, so `VmRSS:   51200 kB` adds 51200. Pages
    // shared between processes are counted once in each of them.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) total += std::stol(line.substr(6));
  }
  closedir(proc);
  return total;
}

// Means over the iterations of one benchmark: seconds to first paint, and resident memory in KiB.
struct StartFigures {
  double seconds = 0;
  double rss = 0;
};
// Filled by start_to_paint and read by BM_StartRatios, which is how one benchmark's result reaches
// another.
StartFigures g_app, g_bare;

// Both programs go through the same steps on the same kind of display, so their figures can be
// divided by each other. The display stays up across iterations; only the program is started
// afresh.
void start_to_paint(benchmark::State& state, bool application) {
  TempHome home;
  Desktop desktop(home.path());
  Display* dpy = XOpenDisplay(desktop.display().c_str());
  double total = 0, rss = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    Child child = application ? desktop.launch({}, Desktop::shipped_application())
                              : Child({bare().string(), page().string()}, desktop.env(), home.path() / "bare.log");
    while (!painted(dpy) && std::chrono::steady_clock::now() - begin < 30s) std::this_thread::sleep_for(2ms);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The time is reported by hand so that the two idle seconds and the shutdown below stay out of
    // it.
    state.SetIterationTime(seconds);
    total += seconds;
    std::this_thread::sleep_for(2s);  // idle
    rss += static_cast<double>(group_rss_kib(child.pid()));
    // The whole group is killed and the colour must leave the screen before the next launch.
    // Otherwise painted would see the old window and end the next measurement at once.
    child.kill_group();
    while (painted(dpy)) std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(dpy);
  StartFigures& f = application ? g_app : g_bare;
  f.seconds = total / static_cast<double>(state.iterations());
  f.rss = rss / static_cast<double>(state.iterations());
  state.counters["idle_rss_MiB"] = f.rss / 1024.0;
  state.counters["first_paint_ms"] = f.seconds * 1000.0;
}

void BM_ColdStartToFirstPaint_BareWebView(benchmark::State& state) { start_to_paint(state, false); }
void BM_ColdStartToFirstPaint_Tovira(benchmark::State& state) { start_to_paint(state, true); }

// The loop does no real work; it is there because a benchmark must iterate. With means of 0.6 s
// and 0.4 s the paint ratio is 1.5.
void BM_StartRatios(benchmark::State& state) {
  for (auto _ : state) {
    double seen = g_app.seconds;
    benchmark::DoNotOptimize(seen);
  }
  state.counters["tovira_first_paint_ms"] = g_app.seconds * 1000.0;
  state.counters["bare_first_paint_ms"] = g_bare.seconds * 1000.0;
  // The divisor is zero when the bare window's benchmark was filtered out, and the ratio is then
  // left out.
  if (g_bare.seconds > 0) state.counters["first_paint_ratio"] = g_app.seconds / g_bare.seconds;
  if (g_bare.rss > 0) state.counters["idle_rss_ratio"] = g_app.rss / g_bare.rss;
}

void BM_DesktopRpcInitializeRoundTrip(benchmark::State& state) {
  TempHome home;
  Desktop desktop(home.path());
  auto page = desktop.drive();
  for (auto _ : state) {
    // Each call starts when the previous promise resolves, so the 200 round trips run one after
    // another and the total divided by n is the mean of one. The last argument is the callback
    // that hands the result back.
    auto v = page.execute_async(
        "var done = arguments[arguments.length - 1]; var n = 200; var t0 = performance.now();"
        "var chain = Promise.resolve();"
        "for (var i = 0; i < n; i++) chain = chain.then(function () {"
        "  return window.__TOVIRA__.invoke('desktop_rpc', {method: 'initialize', params: {}}); });"
        "chain.then(function () { done((performance.now() - t0) / n); }, function (e) { done(-1); });");
    // The page reports milliseconds and the framework expects seconds: 0.5 becomes 0.0005, shown
    // as 500 microseconds.
    state.SetIterationTime(v.get<double>() / 1000.0);
  }
}

}  // namespace

// Registration order matters: both start-up benchmarks must run before BM_StartRatios, which reads
// what they stored.
BENCHMARK(BM_ColdStartToFirstPaint_BareWebView)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdStartToFirstPaint_Tovira)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartRatios)->Iterations(1);
BENCHMARK(BM_DesktopRpcInitializeRoundTrip)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
