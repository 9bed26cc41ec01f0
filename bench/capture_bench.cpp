// A window capture against `import -window`, in one private X server with a window manager:
// the capture worker the desktop host starts for every capture (the same command line, its
// PNG read from its standard output) and ImageMagick's import of the same window to PNG on
// standard output, the two in turn within every round, so a change of load falls on both.
// The window is an xterm full of text, about 800 × 600 pixels: flat colours and glyphs, as
// the windows the agent reads usually are. Each capture is of a window whose earlier capture
// has ended, as an agent's captures of one window are.
//
//   bench_capture_bench [--rounds=N] [--application=PATH]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/desktop_session.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tovira::testing::Child;
using tovira::testing::Desktop;
using tovira::testing::TempHome;

// Runs argv with the desktop's environment, reads all its standard output; the seconds it
// took, and the output's size.
std::pair<double, std::size_t> timed(const std::vector<std::string>& argv, const Desktop& desktop) {
  std::vector<std::string> env_text;
  for (auto& [k, v] : desktop.env()) env_text.push_back(k + "=" + v);
  std::vector<char*> cenv, cargv;
  for (auto& e : env_text) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {0, 0};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto begin = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::size_t size = 0;
  char buf[65536];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) size += std::size_t(n);
  ::close(out[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {0, 0};
  return {seconds, size};
}

struct Stats {
  double median = 0, min = 0, max = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  std::filesystem::path application = Desktop::shipped_application();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--rounds=")) rounds = std::max(1, std::atoi(arg.c_str() + 9));
    if (arg.starts_with("--application=")) application = arg.substr(14);
  }
  TempHome home;
  Desktop desktop(home.path());
  Child term({"xterm", "-geometry", "133x46+10+10", "-title", "capture-bench", "-e", "sh", "-c",
              "ls -l /usr/bin | head -300; df; ps ax | head -40; exec sleep 100000"},
             desktop.env(), home.path() / "xterm.log");
  std::string id;
  for (int i = 0; i < 100 && id.empty(); ++i) {
    id = desktop.run("xdotool search --onlyvisible --name '^capture-bench$' 2>/dev/null | head -1");
    if (id.empty()) std::this_thread::sleep_for(100ms);
  }
  if (id.empty()) {
    std::fprintf(stderr, "the window did not appear\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  std::string shell = desktop.run("xdotool getwindowgeometry --shell " + id);
  auto field = [&](const char* key) {
    auto at = shell.find(key);
    std::size_t from = at + std::strlen(key);
    return at == std::string::npos ? std::string("?") : shell.substr(from, shell.find('\n', at) - from);
  };
  std::string geometry = field("WIDTH=") + "x" + field("HEIGHT=");

  // The worker's command line, as the host writes it: parent, target process, window, the
  // largest dimension.
  std::vector<std::string> ours = {application.string(),           "--tovira-x11-capture-worker",
                                   std::to_string(::getpid()),     std::to_string(term.pid()),
                                   std::to_string(std::stoul(id)), "2048"};
  std::vector<std::string> theirs = {"import", "-window", id, "png:-"};
  // A first round of each, untimed, so neither pays for cold caches.
  auto [w0, ours_size] = timed(ours, desktop);
  auto [i0, import_size] = timed(theirs, desktop);
  if (w0 == 0 || i0 == 0) {
    std::fprintf(stderr, "a capture failed (ours %.3f s, import %.3f s)\n", w0, i0);
    return 1;
  }
  auto measure = [&](const char* what) {
    std::vector<double> ours_ms, import_ms, ratios;
    for (int r = 0; r < rounds; ++r) {
      auto [a, as] = timed(ours, desktop);
      auto [b, bs] = timed(theirs, desktop);
      if (a == 0 || b == 0) continue;
      ours_ms.push_back(a * 1000), import_ms.push_back(b * 1000), ratios.push_back(a / b);
      ours_size = as, import_size = bs;
    }
    Stats o = stats(ours_ms), i = stats(import_ms), q = stats(ratios);
    std::printf("window capture, %s, %s, %zu interleaved rounds\n", what, geometry.c_str(), ratios.size());
    std::printf("  capture worker    %7.1f ms (%.1f-%.1f)  PNG %zu bytes\n", o.median, o.min, o.max, ours_size);
    std::printf("  import -window    %7.1f ms (%.1f-%.1f)  PNG %zu bytes\n", i.median, i.min, i.max, import_size);
    std::printf("  ratio             %7.2fx (%.2f-%.2f; goal <= 1.2x)\n", q.median, q.min, q.max);
  };
  measure("the window in full view");
  // A window over part of it: the capture has to let the hidden part be drawn again (import
  // then reads the other window's pixels there).
  Child cover({"xlogo", "-geometry", "300x300+200+200"}, desktop.env(), home.path() / "xlogo.log");
  std::this_thread::sleep_for(1s);
  measure("the window partly covered");
  return 0;
}
