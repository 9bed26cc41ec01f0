// The window against its floor, in one private X server, the two started in turn within
// every repetition so a change of the machine's load falls on both alike:
//   - start to first paint: from the start of the process to the first screen that shows the
//     brand colour (the application's brand bar; the floor's whole page);
//   - start to the first view, the application only: to the first screen that shows the page's
//     own view drawn by its script (the rail's colour, which the bar shown before it lacks),
//     against the floor's first paint;
//   - idle memory: the proportional set size (PSS) of every process of the group (the UI
//     process and WebKit's web and network processes) after a few seconds of idling, so
//     libraries the processes share are counted once.
// The floor is a minimal WebKitGTK window (bench_bare_webview) loading a one-line page whose
// background is the brand colour: about:blank that can be seen.
//
//   bench_window_bench [--reps=N] [--idle-ms=N] [--application=PATH]
// (--application times another build of the executable, e.g. the one before a change.)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/desktop_session.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tovira::testing::Child;
using tovira::testing::Desktop;
using tovira::testing::TempHome;

std::filesystem::path bare() { return std::filesystem::path(TOVIRA_BINARY_DIR) / "bench" / "bench_bare_webview"; }

constexpr unsigned long kBrand = 0x2D3A8C;
// The background of the page's rail and session list: only the page's script draws it.
constexpr unsigned long kView = 0xF1F1EE;

// True once the colour is on screen.
bool painted(Display* dpy, unsigned long colour = kBrand) {
  ::Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, root, &attrs);
  XImage* img = XGetImage(dpy, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!img) return false;
  bool found = false;
  for (int y = 0; y < attrs.height && !found; y += 4)
    for (int x = 0; x < attrs.width && !found; x += 4) found = (XGetPixel(img, x, y) & 0xFFFFFF) == colour;
  XDestroyImage(img);
  return found;
}

// Sum over the process group of one field of smaps_rollup ("Pss:", "Rss:"), in KiB.
long group_kib(pid_t group, const std::string& field) {
  long total = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0 || getpgid(pid) != group) continue;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.rfind(field, 0) == 0) total += std::stol(line.substr(field.size()));
  }
  closedir(proc);
  return total;
}

long group_processes(pid_t group) {
  long n = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    if (pid > 0 && getpgid(pid) == group) ++n;
  }
  closedir(proc);
  return n;
}

// Each process of the group: its name and its PSS, anonymous and file-backed, in MiB.
std::string group_detail(pid_t group) {
  std::string out;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0 || getpgid(pid) != group) continue;
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    long pss = 0, anon = 0, file = 0;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss:", 0) == 0) pss = std::stol(line.substr(4));
      if (line.rfind("Pss_Anon:", 0) == 0) anon = std::stol(line.substr(9));
      if (line.rfind("Pss_File:", 0) == 0) file = std::stol(line.substr(9));
    }
    char row[160];
    std::snprintf(row, sizeof row, "    %-18s PSS %7.1f  anonymous %7.1f  file %7.1f\n", comm.c_str(), pss / 1024.0,
                  anon / 1024.0, file / 1024.0);
    out += row;
  }
  closedir(proc);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
  std::vector<double> paint_ms, view_ms, pss_mib, rss_mib, processes;
  std::string detail;  // the last start's processes
};

// One start: time to first paint (and to the first view, when the start draws one), then idle
// memory; nothing recorded when it never paints.
void one_start(Display* dpy, Child child, Clock::time_point begin, std::chrono::milliseconds idle, Series& s,
               bool view = false) {
  while (!painted(dpy) && Clock::now() - begin < 30s) std::this_thread::sleep_for(1ms);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  if (ms < 30000 && view) {
    while (!painted(dpy, kView) && Clock::now() - begin < 30s) std::this_thread::sleep_for(1ms);
    double view_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (view_ms < 30000) s.view_ms.push_back(view_ms);
  }
  if (ms < 30000) {
    std::this_thread::sleep_for(idle);
    s.paint_ms.push_back(ms);
    s.pss_mib.push_back(static_cast<double>(group_kib(child.pid(), "Pss:")) / 1024.0);
    s.rss_mib.push_back(static_cast<double>(group_kib(child.pid(), "Rss:")) / 1024.0);
    s.processes.push_back(static_cast<double>(group_processes(child.pid())));
    s.detail = group_detail(child.pid());
  }
  child.kill_group();
  child.wait(5s);
  auto gone = Clock::now();
  while (painted(dpy) && Clock::now() - gone < 10s) std::this_thread::sleep_for(20ms);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::chrono::milliseconds idle(4000);
  std::filesystem::path application = Desktop::shipped_application();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--reps=")) reps = std::max(1, std::atoi(arg.c_str() + 7));
    if (arg.starts_with("--idle-ms=")) idle = std::chrono::milliseconds(std::atoi(arg.c_str() + 10));
    if (arg.starts_with("--application=")) application = arg.substr(14);
  }
  TempHome home;
  std::filesystem::path minimal = home.path() / "minimal.html";
  std::ofstream(minimal) << "<!doctype html><body style=\"margin:0;background:#2d3a8c\"></body>\n";
  Desktop desktop(home.path());
  Display* dpy = XOpenDisplay(desktop.display().c_str());
  if (!dpy) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  Series app, floor;
  for (int rep = 0; rep < reps; ++rep) {
    auto begin = Clock::now();
    one_start(dpy, Child({bare().string(), minimal.string()}, desktop.env(), home.path() / "bare.log"), begin, idle,
              floor);
    begin = Clock::now();
    one_start(dpy, desktop.launch({}, application), begin, idle, app, true);
  }
  XCloseDisplay(dpy);

  double paint = median(app.paint_ms), paint_floor = median(floor.paint_ms), view = median(app.view_ms);
  double pss = median(app.pss_mib), pss_floor = median(floor.pss_mib);
  std::printf("medians of %d interleaved repetitions, idle %lld ms\n", reps, static_cast<long long>(idle.count()));
  std::printf("  start to first paint (ms)  tovira %8.1f  minimal window %8.1f  ratio %5.2fx (goal <= 1.3x)\n", paint,
              paint_floor, paint_floor > 0 ? paint / paint_floor : 0);
  std::printf("  start to first view (ms)   tovira %8.1f  minimal window %8.1f  ratio %5.2fx\n", view, paint_floor,
              paint_floor > 0 ? view / paint_floor : 0);
  std::printf("  idle PSS (MiB)             tovira %8.1f  minimal window %8.1f  ratio %5.2fx (goal <= 1.3x)\n", pss,
              pss_floor, pss_floor > 0 ? pss / pss_floor : 0);
  std::printf("  idle RSS (MiB)             tovira %8.1f  minimal window %8.1f\n", median(app.rss_mib),
              median(floor.rss_mib));
  std::printf("  processes                  tovira %8.0f  minimal window %8.0f\n", median(app.processes),
              median(floor.processes));
  std::printf("  the last start's processes, tovira:\n%s  minimal window:\n%s", app.detail.c_str(),
              floor.detail.c_str());
  std::printf("  starts that never painted: tovira %zu, minimal window %zu\n", reps - app.paint_ms.size(),
              reps - floor.paint_ms.size());
  return 0;
}
