// The window over long use: the whole window's memory while a user chats for a long time.
// A scripted model streams every answer in many pieces; the bench sends a message through the
// page's composer every 8 to 10 seconds, opens a new session every tenth message, switches
// back to an earlier session every seventh and scrolls the conversation, and prints the
// proportional set size (PSS) of the window's processes (the application and WebKit's web
// and network processes, in all and its anonymous part) every five minutes, with the growth from minute 5 to the end.
// Beside each process's anonymous memory it prints the part in the C library's heap, which
// holds what libraries outside WebKit's own allocator keep (ICU's formatters, GLib, fonts).
//
// The window is driven the way a user drives it: real X input (pointer clicks, wheel turns and
// typed keys through xdotool on the desktop's X server). WebDriver only opens the window, adds
// the model service and reads where the controls are, once, before the first sample, so that
// no command of its automation session is counted as the window's. Real input is also the
// heavier path: every typed key is an input event the composer handles, and every wheel turn
// moves the virtual transcript and draws rows again, where an in-page script sets the whole text
// and the scroll position at once. --driver=webdriver runs the same steps as in-page scripts
// through WebDriver instead, to tell the two apart.
//
// With --reference=PATH a second build (e.g. the one before a change) runs the same steps at
// the same time on a desktop of its own, so the two see the same machine load;
// --reference-driver=x|webdriver drives it differently from the first (default: the same).
// --env=NAME=VALUE and --reference-env=NAME=VALUE (each may be given more than once) start the
// first or the second window with that variable set (an engine or C library setting), so one
// build can run beside itself with and without it.
//
// --every=N samples every N minutes instead of five (a shorter run that still shows a slope).
//
// --pause=MIN-MAX waits MIN to MAX seconds between messages instead of 8 to 10: at 1-2 s a
// 40-minute run holds about as many turns as four hours of use at the usual pace, to show
// whether the growth per turn levels off.
//
// --answer=KIB[,code|lines|prose] runs one very long answer instead: after a few quiet seconds
// one message whose answer streams KIB kibibytes (2048 by default) in small pieces, as one
// fenced code block (the default), as lines with no blank line between them, or as paragraphs.
// The first two keep the live tail unsettled for the whole answer. Each second it reads the
// web process's anonymous memory and how long the page takes to answer a script (the page's
// main thread is free between frames only when drawing a piece is cheap), and the longest gap
// between two animation frames; it reports them before, during, after the answer ends and
// after switching to a new session.
//
// --bare adds a bare chat window to the same run, on a desktop of its own: WebKitGTK with a
// page of plain DOM code (bench/bare_chat) that gets the same kind of notifications through
// the same fixed entry function and draws the same rows, list and Markdown, driven by the same
// X input, without the application, its server or its page's framework. What it grows by is
// WebKit's own cost for that work.
//
// The web process's memory rises and falls by a fifth as its JavaScript engine's garbage waits
// for a full collection, so one sample every five minutes says more about where the collector
// stood than about growth. Between those samples the bench reads the processes every 15
// seconds and prints, for each five minutes, the floor (what is left after collections), the
// median and the peak of the anonymous memory; the growth is given from each, comparing the five
// minutes after minute 5 with the last five.
//
//   bench_window_long_bench [--minutes=40] [--every=5] [--pause=8-10] [--driver=x|webdriver]
//                           [--application=PATH] [--reference=PATH] [--reference-driver=x|webdriver]
//                           [--env=NAME=VALUE] [--reference-env=NAME=VALUE]
//                           [--bare[=PATH]] [--answer=KIB[,code|lines|prose]]
// (PATH: a tovira-automation executable, or for --bare a bench_bare_chat_window; the default
// is this build's.)
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cctype>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <array>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tovira::testing::Child;
using tovira::testing::Desktop;
using tovira::testing::OrderedJson;
using tovira::testing::ScriptedModelServer;
using tovira::testing::ScriptedReply;
using tovira::testing::TempHome;
using tovira::testing::WebDriverPage;

// One of the window's processes, by its kind.
struct ProcessPss {
  double total = 0, anon = 0;  // MiB
  // The C library's heap (its [heap] mapping): what libraries outside the engine's own
  // allocator keep (ICU, GLib, fonts, cairo), apart from the engine's pages and the JS heap.
  double libc_heap = 0;
  // Anonymous executable mappings: the JavaScript engine's compiled code.
  double jit = 0;
};

struct Pss {
  double total = 0, web = 0;  // MiB
  // The anonymous part: what the processes themselves allocated. Unlike the shared libraries'
  // pages, the kernel does not take it back when other programs need memory, so it follows
  // the window's own growth on a busy machine too.
  double anon = 0;
  double web_cpu = 0;  // CPU seconds the web process has used so far
  // Per kind of process: the application (with its workers), the web and the network process.
  ProcessPss application, web_process, network;
};

// The window's processes: the driver's group without the driver itself.
Pss window_pss(pid_t group) {
  Pss out;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0 || getpgid(pid) != group) continue;
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    if (comm == "WebKitWebDriver") continue;
    if (comm.rfind("WebKitWebProces", 0) == 0) {
      // utime and stime, fields 14 and 15, counted after the command's closing parenthesis.
      std::string stat;
      std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
      auto close = stat.rfind(')');
      if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
          if (i >= 14) ticks += std::stod(field);
        out.web_cpu += ticks / double(sysconf(_SC_CLK_TCK));
      }
    }
    ProcessPss& kind = comm.rfind("WebKitWebProces", 0) == 0  ? out.web_process
                       : comm.rfind("WebKitNetworkP", 0) == 0 ? out.network
                                                              : out.application;
    {
      std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
      double* counted = nullptr;  // where the current mapping's anonymous memory goes
      for (std::string line; std::getline(maps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
          // "start-end perms offset dev inode [path]": a mapping of no file has inode 0 and no path.
          std::istringstream fields(line);
          std::string range, perms, offset, dev, inode, path;
          fields >> range >> perms >> offset >> dev >> inode >> path;
          counted = path == "[heap]"                                                       ? &kind.libc_heap
                    : path.empty() && inode == "0" && perms.find('x') != std::string::npos ? &kind.jit
                                                                                           : nullptr;
        } else if (counted && line.rfind("Anonymous:", 0) == 0) {
          *counted += std::stod(line.substr(10)) / 1024.0;
          counted = nullptr;
        }
      }
    }
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss:", 0) == 0) {
        double mib = std::stod(line.substr(4)) / 1024.0;
        out.total += mib;
        kind.total += mib;
        if (comm.rfind("WebKitWebProces", 0) == 0) out.web += mib;
      }
      if (line.rfind("Pss_Anon:", 0) == 0) {
        double mib = std::stod(line.substr(9)) / 1024.0;
        out.anon += mib;
        kind.anon += mib;
      }
    }
  }
  closedir(proc);
  return out;
}

// One answer of a few hundred words with markdown, streamed in about thirty pieces.
ScriptedReply answer(int turn) {
  std::string body;
  auto piece = [&](const std::string& text) {
    OrderedJson chunk = {{"id", "c" + std::to_string(turn)},
                         {"choices", OrderedJson::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
    body += "data: " + chunk.dump() + "\n\n";
  };
  piece("## Answer " + std::to_string(turn) + "\n\n");
  for (int i = 0; i < 24; ++i)
    piece("- point " + std::to_string(i) + " of message " + std::to_string(turn) +
          ": some **bold** words, `code`, and a [link](https://example.com/" + std::to_string(turn * 100 + i) +
          ") to read.\n");
  piece("\n```cpp\nint main() { return " + std::to_string(turn) + "; }\n```\n");
  body += R"(data: {"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
          "\n\n";
  body += R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":50,"completion_tokens":400,"total_tokens":450}})"
          "\n\n";
  body += "data: [DONE]\n\n";
  ScriptedReply r = ScriptedReply::sse(std::move(body));
  r.chunk_size = 300;
  r.chunk_delay = 15ms;
  return r;
}

bool wait_script(WebDriverPage& page, const std::string& script, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    try {
      if (page.execute(script).get<bool>()) return true;
    } catch (...) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A point of the window, in its own coordinates.
struct Point {
  int x = 0, y = 0;
};

// Where the controls a user touches are, read once from the page.
struct Layout {
  std::string window;       // the X window's id
  Point new_session;        // the sidebar's "new session" button
  Point composer;           // the message box
  Point conversation;       // the middle of the transcript
  int sessions_top = 0;     // the first session row's top
  int session_pitch = 0;    // one row's height
  int sessions_bottom = 0;  // where the sidebar's rows end
};

Point centre(const OrderedJson& rect) {
  return {int(rect.at("x").get<double>() + rect.at("w").get<double>() / 2),
          int(rect.at("y").get<double>() + rect.at("h").get<double>() / 2)};
}

// One window under test: its desktop, model, driver session and figures.
struct Window {
  std::string name;
  TempHome home;
  ScriptedModelServer models;
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<WebDriverPage> page;
  std::vector<Pss> samples;
  int failures = 0;
  bool by_x = true;
  Layout layout;
  std::vector<Pss> recent;  // read every 15 s since the last report (under the sampler's lock)
  // Per report after the first: floor, median and peak of the anonymous memory, in all and
  // by process.
  struct Spread {
    double floor = 0, median = 0, peak = 0, web_floor = 0, web_median = 0, application_floor = 0,
           application_median = 0;
  };
  std::vector<Spread> spreads;
  int sessions = 0;  // sessions the bench opened
  Child bare;        // the bare chat window, when this is one

  // The process group whose processes are this window's.
  pid_t group() const { return bare.pid() > 0 ? bare.pid() : desktop->driver_pid(); }

  // The bare chat window: its page places the controls where the layout below says.
  Window(std::string label, const std::filesystem::path& binary, const std::filesystem::path& page)
      : name(std::move(label)) {
    desktop = std::make_unique<Desktop>(home.path());
    bare = desktop->launch({page.string()}, binary);
    std::string id;
    for (auto end = Clock::now() + 20s; id.empty() && Clock::now() < end; std::this_thread::sleep_for(200ms)) {
      id = desktop->run("xdotool search --onlyvisible --name '^Tovira$' 2>/dev/null | head -1");
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    }
    if (id.empty()) throw std::runtime_error("the bare window did not show");
    std::this_thread::sleep_for(1s);
    layout.window = id;
    xdo("windowactivate --sync " + id);
    // bench/bare_chat/index.html: a 240-pixel sidebar with its button in a 54-pixel head and
    // 33-pixel rows, the transcript above a 90-pixel composer, in an 800 by 600 window.
    layout.new_session = {120, 27};
    layout.composer = {520, 555};
    layout.conversation = {520, 255};
    layout.sessions_top = 54;
    layout.session_pitch = 33;
    layout.sessions_bottom = 600 - 3 * 33;
    xdo(at(layout.new_session) + " click 1 sleep 1");
    ++sessions;
  }

  Window(std::string label, const std::filesystem::path& binary, bool x_input,
         const std::vector<std::pair<std::string, std::string>>& environment = {})
      : name(std::move(label)), by_x(x_input) {
    models.forget_bodies();
    desktop = std::make_unique<Desktop>(home.path());
    for (const auto& [variable, value] : environment) desktop->set_env(variable, value);
    page = std::make_unique<WebDriverPage>(desktop->drive({}, binary));
    auto created = page->invoke("desktop_rpc", {{"method", "provider/create"},
                                                {"params",
                                                 {{"name", "scripted"},
                                                  {"type", "openai-compatible"},
                                                  {"baseUrl", models.base_url() + "/v1"},
                                                  {"apiKey", "sk-bench"},
                                                  {"models", OrderedJson::array({"m"})}}}});
    if (!created.ok) throw std::runtime_error("provider/create: " + created.error);
    page->execute("location.reload();");
    std::this_thread::sleep_for(500ms);
    if (!wait_script(*page, "return !!window.__TOVIRA__ && document.readyState === 'complete';", 20s))
      throw std::runtime_error("the page did not reload");
    if (by_x) read_layout();
  }

  // Runs one xdotool command line on this window's desktop.
  void xdo(const std::string& args) {
    int status = 0;
    std::string out = desktop->run("xdotool " + args + " 2>&1", &status);
    if (status != 0) throw std::runtime_error("xdotool " + args + ": " + out);
  }
  std::string at(Point p) const {
    return "mousemove --window " + layout.window + " " + std::to_string(p.x) + " " + std::to_string(p.y);
  }

  // The controls' places, and one session opened so that a row's height is known. The window
  // keeps its size for the whole run, so the places hold.
  void read_layout() {
    std::string id = desktop->run("xdotool search --onlyvisible --name '^Tovira$' 2>/dev/null | head -1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.empty()) throw std::runtime_error("no window titled Tovira");
    layout.window = id;
    xdo("windowactivate --sync " + id);
    const char* rects =
        "function r(q) { var e = document.querySelector(q); if (!e) return null;"
        "  var b = e.getBoundingClientRect(); return {x: b.left, y: b.top, w: b.width, h: b.height}; }"
        "return {button: r('.sidebar-head button.primary'), composer: r('#composer-text'),"
        "  conversation: r('.vlist') || r('main.conversation') || r('main'), row: r('.session'),"
        "  sidebar: r('.sidebar')};";
    OrderedJson first = page->execute(rects);
    if (first.at("button").is_null()) throw std::runtime_error("no new-session button");
    layout.new_session = centre(first.at("button"));
    xdo(at(layout.new_session) + " click 1");
    ++sessions;
    if (!wait_script(*page,
                     "return !!document.querySelector('.session') && !!document.querySelector('#composer-text');", 10s))
      throw std::runtime_error("no session row after a click on new session");
    OrderedJson placed = page->execute(rects);
    for (const char* key : {"composer", "conversation", "row", "sidebar"})
      if (placed.at(key).is_null()) throw std::runtime_error(std::string("no ") + key + " on the page");
    layout.composer = centre(placed.at("composer"));
    layout.conversation = centre(placed.at("conversation"));
    layout.sessions_top = int(placed.at("row").at("y").get<double>());
    layout.session_pitch = std::max(1, int(placed.at("row").at("h").get<double>()));
    const OrderedJson& side = placed.at("sidebar");
    layout.sessions_bottom = int(side.at("y").get<double>() + side.at("h").get<double>()) - 3 * layout.session_pitch;
    std::fprintf(stderr,
                 "%s: new session at %d,%d; composer %d,%d; transcript %d,%d; session rows from y %d every %d to %d\n",
                 name.c_str(), layout.new_session.x, layout.new_session.y, layout.composer.x, layout.composer.y,
                 layout.conversation.x, layout.conversation.y, layout.sessions_top, layout.session_pitch,
                 layout.sessions_bottom);
  }

  void new_session() {
    ++sessions;
    if (by_x) {
      xdo(at(layout.new_session) + " click 1 sleep 1");
      return;
    }
    page->execute(
        "var b = Array.from(document.querySelectorAll('.sidebar-head button.primary'))[0]; if (b) b.click();");
    wait_script(*page, "return !!document.querySelector('#composer-text');", 10s);
  }
  void switch_to(int index) {
    if (by_x) {
      // New sessions come first in the list; only the rows that fit are clicked.
      int fit = std::max(1, (layout.sessions_bottom - layout.sessions_top) / layout.session_pitch);
      int row = index % std::max(1, std::min(sessions, fit));
      Point p{layout.new_session.x, layout.sessions_top + row * layout.session_pitch + layout.session_pitch / 2};
      xdo(at(p) + " click 1 sleep 1");
      return;
    }
    page->execute(
        "var s = document.querySelectorAll('.session-open'); if (s.length) s[arguments[0] % s.length].click();",
        OrderedJson::array({index}));
    wait_script(*page, "return !!document.querySelector('#composer-text');", 10s);
  }
  void send(int turn) {
    if (bare.pid() <= 0) {
      models.push(answer(turn));
      models.push(answer(turn));  // a title or other side request takes one
    }
    std::string text = "message " + std::to_string(turn) + ": tell me about item " + std::to_string(turn);
    if (!by_x)
      wait_script(*page,
                  "return !!document.querySelector('#composer-text') &&"
                  " !!document.querySelector('.composer button[type=submit]');",
                  5s);
    type_message(text);
  }
  void scroll(int turn) {
    if (by_x) {
      // Up through the conversation on odd messages, back down on even ones: wheel turns.
      xdo(at(layout.conversation) + " click --repeat 12 --delay 40 " + std::string(turn % 2 ? "4" : "5"));
      return;
    }
    page->execute(
        "var main = document.querySelector('main.conversation') || document.body;"
        "var all = [main].concat(Array.from(main.querySelectorAll('*')));"
        "for (var i = 0; i < all.length; ++i) { var e = all[i];"
        "  if (e.scrollHeight > e.clientHeight + 20) { e.scrollTop = arguments[0] % 2 ? 0 : e.scrollHeight; break; } }",
        OrderedJson::array({turn}));
  }
  // Types one message and sends it; its answer is the model's next scripted reply.
  void type_message(const std::string& text) {
    if (by_x) {
      xdo(at(layout.composer) + " click 1 sleep 0.2 type --delay 12 '" + text + "'");
      xdo("key Return");
      return;
    }
    page->execute(
        "var ta = document.querySelector('#composer-text');"
        "if (ta) { ta.value = arguments[0]; ta.dispatchEvent(new Event('input', {bubbles: true}));"
        "  var b = document.querySelector('.composer button[type=submit]'); if (b) b.click(); }",
        OrderedJson::array({text}));
  }
  void step(int turn, std::chrono::milliseconds settle) {
    try {
      if (turn % 10 == 0) new_session();
      if (turn % 7 == 3) switch_to(turn);
      send(turn);
      std::this_thread::sleep_for(settle);
      scroll(turn);
    } catch (const std::exception& e) {
      if (++failures <= 5) std::fprintf(stderr, "%s, turn %d: %s\n", name.c_str(), turn, e.what());
    }
  }
};

// One answer of `kib` kibibytes in pieces of 64 characters, eight pieces to a write.
ScriptedReply long_answer(std::size_t kib, const std::string& shape) {
  std::string text = shape == "code" ? "Here is the whole file:\n\n```text\n" : "Here it is:\n\n";
  for (int line = 0; text.size() < kib * 1024; ++line) {
    text += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog, again and again";
    text += shape == "prose" && line % 5 == 4 ? "\n\n" : "\n";
  }
  if (shape == "code") text += "```\n";
  std::string body;
  for (std::size_t at = 0; at < text.size(); at += 64) {
    OrderedJson chunk = {
        {"id", "long"},
        {"choices", OrderedJson::array({{{"index", 0}, {"delta", {{"content", text.substr(at, 64)}}}}})}};
    body += "data: " + chunk.dump() + "\n\n";
  }
  body += R"(data: {"id":"long","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
          "\n\n";
  body += "data: [DONE]\n\n";
  ScriptedReply r = ScriptedReply::sse(std::move(body));
  r.chunk_size = 8 * 150;
  r.chunk_delay = 5ms;
  return r;
}

// The figures of one phase of the long answer: per second, the web process's anonymous
// memory, the time the page took to answer a script and the longest frame gap since the last
// read.
struct Phase {
  std::string name;
  std::vector<double> web_anon, round_trip_ms, frame_gap_ms;
};

void long_answer_run(Window& w, std::size_t kib, const std::string& shape, std::mutex& out) {
  WebDriverPage& page = *w.page;
  page.execute(
      "window.__gap = 0; window.__last = 0;"
      "(function frame() { requestAnimationFrame(function (t) {"
      "  if (window.__last) window.__gap = Math.max(window.__gap, t - window.__last);"
      "  window.__last = t; frame(); }); })();");
  std::vector<Phase> phases;
  auto begin = Clock::now();
  // Reads once; true while the turn runs (the composer offers to stop it) or an answer still
  // shows as streaming. A row of the transcript alone may be out of the page for a moment.
  auto read = [&](Phase& phase) {
    auto asked = Clock::now();
    OrderedJson got = page.execute(
        "var g = window.__gap; window.__gap = 0;"
        "return {streaming: !!document.querySelector('.composer button.stop, article.msg.agent.streaming'), gap: g};");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    Pss p = window_pss(w.group());
    phase.web_anon.push_back(p.web_process.anon);
    phase.round_trip_ms.push_back(ms);
    phase.frame_gap_ms.push_back(got.at("gap").get<double>());
    if (phase.web_anon.size() % 5 == 0) {
      std::lock_guard held(out);
      std::printf(
          "%-10s %5.0f s  %-9s web anon %6.1f MiB (total %6.1f), script round trip %7.1f ms, longest frame gap %7.1f "
          "ms\n",
          w.name.c_str(), std::chrono::duration<double>(Clock::now() - begin).count(), phase.name.c_str(),
          p.web_process.anon, p.web_process.total, ms, got.at("gap").get<double>());
      std::fflush(stdout);
    }
    return got.at("streaming").get<bool>();
  };
  auto quiet = [&](const char* name, std::chrono::seconds length) {
    Phase& phase = phases.emplace_back(Phase{name, {}, {}, {}});
    for (auto end = Clock::now() + length; Clock::now() < end;) {
      read(phase);
      std::this_thread::sleep_for(1s);
    }
  };
  quiet("before", 10s);
  w.models.push(long_answer(kib, shape));
  w.models.push(long_answer(kib, shape));  // a title or other side request takes one
  w.type_message("one very long answer, please");
  {
    Phase& phase = phases.emplace_back(Phase{"streaming", {}, {}, {}});
    bool seen = false;
    for (auto end = Clock::now() + 15min; Clock::now() < end;) {
      bool streaming = read(phase);
      seen = seen || streaming;
      if (seen && !streaming) break;
      if (!seen && phase.web_anon.size() > 60) break;  // it never started
      std::this_thread::sleep_for(1s);
    }
  }
  quiet("after", 30s);
  w.new_session();
  quiet("away", 30s);
  std::lock_guard held(out);
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };
  for (const Phase& phase : phases) {
    if (phase.web_anon.empty()) continue;
    auto [floor, median, peak] = spread(phase.web_anon);
    auto [rt_floor, rt_median, rt_peak] = spread(phase.round_trip_ms);
    auto gap = spread(phase.frame_gap_ms)[2];
    std::printf(
        "%-10s %-9s %4zu reads: web anon floor %6.1f median %6.1f peak %6.1f MiB; script round trip median %7.1f max "
        "%7.1f "
        "ms; longest frame gap %7.1f ms\n",
        w.name.c_str(), phase.name.c_str(), phase.web_anon.size(), floor, median, peak, rt_median, rt_peak, gap);
  }
  std::printf("%-10s model requests %zu\n", w.name.c_str(), w.models.call_count());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 40;
  int every_minutes = 5;
  std::filesystem::path reference;
  std::filesystem::path application = Desktop::application();
  bool x_input = true;
  std::optional<bool> reference_x;
  std::filesystem::path bare;
  std::pair<int, int> pause{8, 10};  // seconds between messages
  int answer_kib = 0;
  std::string answer_shape = "code";
  std::vector<std::pair<std::string, std::string>> environment, reference_environment;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--minutes=")) minutes = std::max(1, std::atoi(arg.c_str() + 10));
    if (arg.starts_with("--reference=")) reference = arg.substr(12);
    if (arg.starts_with("--every=")) every_minutes = std::max(1, std::atoi(arg.c_str() + 8));
    if (arg.starts_with("--application=")) application = arg.substr(14);
    if (arg == "--driver=webdriver") x_input = false;
    if (arg == "--driver=x") x_input = true;
    if (arg == "--reference-driver=webdriver") reference_x = false;
    if (arg == "--reference-driver=x") reference_x = true;
    if (arg == "--bare") bare = Desktop::application().parent_path().parent_path() / "bench" / "bench_bare_chat_window";
    if (arg.starts_with("--bare=")) bare = arg.substr(7);
    if (arg.starts_with("--pause=")) {
      int low = 0, high = 0;
      if (std::sscanf(arg.c_str() + 8, "%d-%d", &low, &high) == 2 && low >= 0 && high >= low) pause = {low, high};
    }
    if (arg.starts_with("--answer=")) {
      answer_kib = std::max(1, std::atoi(arg.c_str() + 9));
      if (auto comma = arg.find(','); comma != std::string::npos) answer_shape = arg.substr(comma + 1);
    }
    if (arg == "--answer") answer_kib = 2048;
    for (auto [prefix, into] :
         {std::pair{"--env=", &environment}, std::pair{"--reference-env=", &reference_environment}})
      if (arg.starts_with(prefix)) {
        std::string setting = arg.substr(std::string_view(prefix).size());
        auto equals = setting.find('=');
        if (equals == std::string::npos || equals == 0) {
          std::fprintf(stderr, "%s takes NAME=VALUE\n", prefix);
          return 2;
        }
        into->emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
      }
  }
  if (answer_kib > 0 && answer_shape != "code" && answer_shape != "lines" && answer_shape != "prose") {
    std::fprintf(stderr, "--answer: the shape is code, lines or prose\n");
    return 2;
  }
  std::vector<std::unique_ptr<Window>> windows;
  windows.push_back(std::make_unique<Window>("tovira", application, x_input, environment));
  if (!reference.empty())
    windows.push_back(
        std::make_unique<Window>("reference", reference, reference_x.value_or(x_input), reference_environment));
  if (!bare.empty())
    windows.push_back(std::make_unique<Window>(
        "bare", bare, Desktop::application().parent_path().parent_path() / "bench" / "bare_chat" / "index.html"));

  if (answer_kib > 0) {
    std::printf("one answer of %d KiB (%s) streamed in pieces of 64 characters\n", answer_kib, answer_shape.c_str());
    std::mutex out;
    std::vector<std::thread> runs;
    for (auto& w : windows)
      if (w->page)  // the bare window has no server to stream from
        runs.emplace_back([&w, &out, answer_kib, &answer_shape] {
          try {
            long_answer_run(*w, std::size_t(answer_kib), answer_shape, out);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", w->name.c_str(), e.what());
          }
        });
    for (auto& t : runs) t.join();
    return 0;
  }

  std::mt19937 random(7);
  std::uniform_int_distribution<int> pause_ms(pause.first * 1000, pause.second * 1000);
  // Between a message and the wheel turns over its answer: long enough for the answer to be
  // drawn, shorter when the messages come faster.
  const auto settle = std::chrono::milliseconds(std::clamp(pause.first * 1000, 500, 2000));
  auto begin = Clock::now();
  const auto every = std::chrono::minutes(std::min(minutes, every_minutes));
  auto next_sample = begin + every;
  const auto end = begin + std::chrono::minutes(minutes);
  std::printf("PSS of the whole window (MiB), every %d minutes; a message every %d-%d s\n", int(every.count()),
              pause.first, pause.second);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    std::string set;
    for (const auto& [variable, value] : i == 0                         ? environment
                                         : i == 1 && !reference.empty() ? reference_environment
                                                                        : decltype(environment){})
      set += " " + variable + "=" + value;
    std::printf("%s: %s, driven by %s%s%s\n", w->name.c_str(), w->desktop->display().c_str(),
                w->by_x ? "X input" : "WebDriver", set.empty() ? "" : ", with", set.c_str());
  }
  std::printf("%6s %6s", "minute", "turns");
  for (auto& w : windows) std::printf("  %12s total    web   anon web-cpu-s", w->name.c_str());
  std::printf("\n");
  std::fflush(stdout);
  int turn = 0;
  std::mutex lock;
  std::condition_variable stop_sampling;
  bool stopping = false;
  std::thread sampler([&] {
    std::unique_lock held(lock);
    while (!stop_sampling.wait_for(held, 15s, [&] { return stopping; }))
      for (auto& w : windows) w->recent.push_back(window_pss(w->group()));
  });
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };
  auto sample = [&] {
    int minute = int(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count() + 30) / 60;
    std::printf("%6d %6d", minute, turn);
    std::vector<Pss> now;
    for (auto& w : windows) {
      const Pss& p = now.emplace_back(window_pss(w->group()));
      if (minute >= every.count()) w->samples.push_back(p);
      std::printf("  %18.1f %6.1f %6.1f %9.1f", p.total, p.web, p.anon, p.web_cpu);
    }
    std::printf("\n");
    // Each process on its own: total and anonymous PSS.
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const Pss& p = now[i];
      const auto& w = windows[i];
      std::printf(
          "%13s %-10s application %6.1f (anon %6.1f, C heap %5.1f)  web %6.1f (anon %6.1f, C heap %5.1f, JIT %4.1f)"
          "  network %6.1f (anon %6.1f)\n",
          "", w->name.c_str(), p.application.total, p.application.anon, p.application.libc_heap, p.web_process.total,
          p.web_process.anon, p.web_process.libc_heap, p.web_process.jit, p.network.total, p.network.anon);
    }
    // The reads since the last report, this one's included.
    std::lock_guard held(lock);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      auto& w = *windows[i];
      w.recent.push_back(now[i]);
      std::vector<double> all, web, application;
      for (const Pss& r : w.recent) {
        all.push_back(r.anon);
        web.push_back(r.web_process.anon);
        application.push_back(r.application.anon);
      }
      auto [floor, median, peak] = spread(all);
      auto [web_floor, web_median, web_peak] = spread(web);
      auto [application_floor, application_median, application_peak] = spread(application);
      if (minute > every.count() / 2 && w.recent.size() > 1) {
        std::printf(
            "%13s %-10s anon over %zu reads: floor %6.1f median %6.1f peak %6.1f  (web %5.1f/%5.1f/%5.1f, "
            "application %5.1f/%5.1f/%5.1f)\n",
            "", w.name.c_str(), w.recent.size(), floor, median, peak, web_floor, web_median, web_peak,
            application_floor, application_median, application_peak);
        if (minute > every.count() + every.count() / 2)
          w.spreads.push_back({floor, median, peak, web_floor, web_median, application_floor, application_median});
      }
      w.recent.clear();
    }
    std::fflush(stdout);
  };
  sample();
  while (true) {
    auto step_begin = Clock::now();
    ++turn;
    {
      // Each window takes its step at the same time, so that more windows in a run do not
      // stretch the pause between one window's messages.
      std::vector<std::thread> steps;
      for (auto& w : windows) steps.emplace_back([&w, turn, settle] { w->step(turn, settle); });
      for (auto& t : steps) t.join();
    }
    if (Clock::now() >= next_sample) {
      sample();
      if (Clock::now() >= end - 30s) break;
      next_sample += every;
    }
    auto wait = std::chrono::milliseconds(pause_ms(random)) - (Clock::now() - step_begin);
    if (wait > 0ms) std::this_thread::sleep_for(wait);
  }
  {
    std::lock_guard held(lock);
    stopping = true;
  }
  stop_sampling.notify_all();
  sampler.join();
  std::printf("turns %d\n", turn);
  for (auto& w : windows) {
    if (w->spreads.size() >= 2) {
      const auto& a = w->spreads.front();
      const auto& b = w->spreads.back();
      auto pct = [](double from, double to) { return 100.0 * (to - from) / from; };
      std::printf(
          "%-10s anonymous, the %d minutes after minute %d against the last %d: floor %+.1f MiB (%+.1f%%), "
          "median %+.1f MiB (%+.1f%%); web floor %+.1f MiB, median %+.1f MiB; application floor %+.1f MiB, "
          "median %+.1f MiB\n",
          w->name.c_str(), int(every.count()), int(every.count()), int(every.count()), b.floor - a.floor,
          pct(a.floor, b.floor), b.median - a.median, pct(a.median, b.median), b.web_floor - a.web_floor,
          b.web_median - a.web_median, b.application_floor - a.application_floor,
          b.application_median - a.application_median);
    }
    if (w->samples.empty()) continue;
    const Pss& first = w->samples.front();
    const Pss& last = w->samples.back();
    std::printf(
        "%-10s from the first sample after minute 5 to the end: total %+.1f MiB (%+.1f%%), web process %+.1f MiB, "
        "anonymous %+.1f MiB (%+.1f%%); model requests %zu, failed steps %d\n",
        w->name.c_str(), last.total - first.total, 100.0 * (last.total - first.total) / first.total,
        last.web - first.web, last.anon - first.anon, 100.0 * (last.anon - first.anon) / first.anon,
        w->models.call_count(), w->failures);
    std::printf(
        "%-10s anonymous growth by process: application %+.1f MiB, web %+.1f MiB (C heap %+.1f MiB, JIT %+.1f MiB, "
        "the rest: the engine's own allocator and JS heap %+.1f MiB), network %+.1f MiB\n",
        w->name.c_str(), last.application.anon - first.application.anon, last.web_process.anon - first.web_process.anon,
        last.web_process.libc_heap - first.web_process.libc_heap, last.web_process.jit - first.web_process.jit,
        (last.web_process.anon - last.web_process.libc_heap - last.web_process.jit) -
            (first.web_process.anon - first.web_process.libc_heap - first.web_process.jit),
        last.network.anon - first.network.anon);
  }
  return 0;
}
