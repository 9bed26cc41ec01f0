// One accessibility read of gtk3-widget-factory (at most 250 elements, 30 levels, with the
// element descriptors and bindings) against pyatspi walking the same tree in the same
// bounds and reading the same properties, in a private X server and session bus. The
// pyatspi figure is its walk alone, timed inside the interpreter.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "desktop/computer/atspi/tree.hpp"
#include "tests/desktop/computer/x11_windows.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace acc = tovira_desktop::computer::accessibility;
using namespace std::chrono_literals;

// Depth-first walk in document order: children go onto the stack reversed, so the first child is
// popped next. An element at depth 30 is still read but not expanded, and the count of 250 is
// taken as elements are popped. One walk runs untimed before the clock starts; the output is the
// mean seconds per walk, then the element count.
const char* kWalk = R"(import pyatspi, sys, time
PID = int(sys.argv[1]); ROUNDS = int(sys.argv[2])
def app():
    for a in pyatspi.Registry.getDesktop(0):
        if a and a.get_process_id() == PID: return a
frame = [w for w in app() if w.getRoleName() == 'frame'][0]
def walk():
    stack, seen = [(frame, 0)], 0
    while stack and seen < 250:
        o, depth = stack.pop(); seen += 1
        o.getState(); o.getRole(); o.getRoleName(); o.name; o.accessibleId
        try: o.queryComponent().getExtents(0)
        except NotImplementedError: pass
        try:
            t = o.queryText(); t.getText(0, min(t.characterCount, 512))
        except NotImplementedError: pass
        if depth < 30:
            kids = [c for c in o if c is not None]
            stack.extend((c, depth + 1) for c in reversed(kids))
    return seen
walk()
begin = time.perf_counter()
for _ in range(ROUNDS): n = walk()
print((time.perf_counter() - begin) / ROUNDS, n)
)";

void BM_WidgetFactoryRead(benchmark::State& state) {
  tovira::testing::TempHome home;
  tovira::testing::Desktop desktop(home.path());
  auto env = desktop.env();
  ::setenv("DISPLAY", env["DISPLAY"].c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", env["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  // With NO_AT_BRIDGE set, GTK would not export its accessibility tree, so it must go before the
  // app starts with this environment.
  env.erase("NO_AT_BRIDGE");
  tovira::testing::Child app({"gtk3-widget-factory"}, env, home.path() / "app.log");
  tovira::testing::XlibWindows windows;
  uint32_t pid = static_cast<uint32_t>(app.pid());
  uint32_t window = 0;
  // Waits up to 200 × 50 ms, about 10 s, for the app's first window; after that `window` stays 0.
  for (int i = 0; i < 200 && window == 0; ++i) {
    auto found = windows.windows_of(pid);
    if (!found.empty()) window = found.front();
    std::this_thread::sleep_for(50ms);
  }
  acc::WindowQuery q;
  q.pid = pid;
  q.window_id = window;
  q.max_elements = 250;
  q.max_depth = 30;
  q.timeout_ms = 4000;
  uint32_t parent = static_cast<uint32_t>(::getppid());
  // The tree can lag behind the window, so untimed reads repeat until one holds more than a single
  // element, with at most 40 pauses of 250 ms.
  for (int i = 0; i < 40; ++i) {
    auto warm = acc::read_tree(parent, q, windows);
    if (warm && warm->state["elements"].size() > 1) break;
    std::this_thread::sleep_for(250ms);
  }
  std::size_t elements = 0;
  double ours = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    auto read = acc::read_tree(parent, q, windows);
    // Summed by hand, in seconds, because the ratio to pyatspi needs the figure after the loop.
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ++rounds;
    if (!read) {
      state.SkipWithError(read.error().text().c_str());
      return;
    }
    elements = read->state["nodes_visited"].get<std::size_t>();
  }
  auto script = home.path() / "walk.py";
  std::ofstream(script) << kWalk;
  std::string out = desktop.run("/usr/bin/python3 " + script.string() + " " + std::to_string(pid) + " 10");
  // atof stops at the space before the element count: "0.08 250" gives 0.08. Output without a
  // leading number gives 0, which the ratio below guards against.
  double theirs = std::atof(out.c_str());
  state.counters["nodes"] = static_cast<double>(elements);
  state.counters["ours_ms"] = ours / static_cast<double>(rounds) * 1000;
  state.counters["pyatspi_ms"] = theirs * 1000;
  // Below 1 means read_tree is faster: 0.4 s over 10 rounds is 0.04 s, against 0.08 s a ratio of
  // 0.5.
  state.counters["ratio_to_pyatspi"] = theirs > 0 ? (ours / static_cast<double>(rounds)) / theirs : 0;
}
BENCHMARK(BM_WidgetFactoryRead)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
