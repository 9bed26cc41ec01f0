// The window's life: preferences from the page, closing hides it where a tray can bring it
// back and quits where none can (asking in the page while a turn runs), the stop chord, a
// burst of resizes written once, the tray's quit writing the size and exiting 0, a
// termination signal quitting the same way, one instance per user, and the shipped
// executable showing the page.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/host/texts.hpp"
#include "tests/desktop/window/fixture.hpp"
#include "tests/support/fake_tray.hpp"

namespace {

using namespace desktop_window_test;
using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the page's header colour shows on screen, which proves the packaged page painted.
// A loaded machine can take a while to paint, so it looks again for up to 30 s.
bool header_painted(Fixture& f) {
  auto shot = f.home.path() / "shot.png";
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    f.desktop.run("import -window root " + shot.string());
    if (f.desktop.run("convert " + shot.string() + " -unique-colors txt:- | grep -ci '#2D3A8C'") != "0\n") return true;
  }
  return false;
}

TEST(DesktopLifecycle, PreferencesFromThePage) {
  Fixture f;
  auto page = f.desktop.drive();
  auto path = f.home.path() / ".config" / "com.tovira.desktop" / "desktop-preferences.json";
  auto set = page.invoke("desktop_preferences", {{"patch", {{"profile", "bypass"}, {"fontSize", 14}}}});
  ASSERT_TRUE(set.ok) << set.error;
  // The page may see the members in any order; the file keeps ours.
  EXPECT_EQ(nlohmann::json(set.value),
            nlohmann::json::parse(R"({"profile":"bypass","fontSize":14,"sandboxCommands":true})"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string before = slurp(path);
  EXPECT_EQ(before, "{\n  \"profile\": \"bypass\",\n  \"fontSize\": 14\n}");
  auto bad = page.invoke("desktop_preferences", {{"patch", {{"profile", "never"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "无效的桌面配置：profile");
  EXPECT_EQ(slurp(path), before);
  auto read = page.invoke("desktop_preferences", OrderedJson::object());
  EXPECT_EQ(read.value["profile"], "bypass");
}

// Closes the main window the way its user does: the window manager's Alt+F4 on it.
void close_with_the_window_manager(Fixture& f) {
  std::string id = f.desktop.run("xdotool search --onlyvisible --name '^Tovira$' | head -1");
  id.erase(id.find_last_not_of('\n') + 1);
  ASSERT_FALSE(id.empty()) << "no window";
  f.desktop.run("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4");
}

// With a tray to bring it back, closing the window only hides it.
TEST(DesktopLifecycle, WithATrayCloseHidesAndTheStopChordReportsTheStatus) {
  Fixture f;
  tovira::testing::FakeTray tray(f.desktop);
  ASSERT_TRUE(tray.ready());
  auto page = f.desktop.drive();
  ASSERT_TRUE(f.desktop.wait_window(true, 10s));
  ASSERT_TRUE(tray.wait_registered(20s)) << "the application's icon never reached the tray";
  page.collect("tovira://computer-status");
  f.desktop.run("xdotool key ctrl+alt+shift+Escape");
  ASSERT_TRUE(page.wait_collected("tovira://computer-status", 1, 10s));
  EXPECT_EQ(page.collected("tovira://computer-status").at(0)["mode"], "stopped");

  ASSERT_TRUE(f.desktop.request_close());
  EXPECT_TRUE(f.desktop.wait_window(false, 10s));
  // The application and its page live on behind the hidden window.
  EXPECT_TRUE(page.invoke("desktop_rpc", {{"method", "initialize"}, {"params", OrderedJson::object()}}).ok);
}

// Without a tray nothing would bring a hidden window back: closing it quits, storing the
// window's size as every quit does.
TEST(DesktopLifecycle, WithoutATrayClosingTheWindowQuits) {
  Fixture f;
  auto child = f.desktop.launch({});
  ASSERT_TRUE(f.desktop.wait_window(true, 20s));
  std::string id = f.desktop.run("xdotool search --onlyvisible --name '^Tovira$' | head -1");
  id.erase(id.find_last_not_of('\n') + 1);
  f.desktop.run("xdotool windowsize " + id + " 820 600");
  for (int i = 0; i < 200; ++i) {
    if (f.desktop.run("xdotool getwindowgeometry " + id).find("Geometry: 820x600") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_NO_FATAL_FAILURE(close_with_the_window_manager(f));
  EXPECT_EQ(child.wait(20s), 0);
  EXPECT_EQ(slurp(f.home.path() / ".config" / "tovira" / "window-size.json"), R"({"width":820.0,"height":600.0})");
}

TEST(DesktopLifecycle, ResizeBurstWrittenOnceAndQuitExitsZero) {
  Fixture f;
  auto child = f.desktop.launch({});
  ASSERT_TRUE(f.desktop.wait_window(true, 20s));
  auto dir = f.home.path() / ".config" / "tovira";
  // The first map's size is written once the window is up (late on a loaded machine); the
  // burst is watched only after that write.
  for (int i = 0; i < 200 && !std::filesystem::exists(dir / "window-size.json"); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  std::filesystem::create_directories(dir);
  int fd = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  std::string id = f.desktop.run("xdotool search --onlyvisible --name '^Tovira$' | head -1");
  id.erase(id.find_last_not_of("\n") + 1);
  // The five resizes come from one xdotool, 100 ms apart: a process started for each one can
  // take longer than that on a loaded machine, which made the burst two bursts.
  std::string burst = "xdotool";
  for (int i = 0; i < 5; ++i)
    burst += (i ? " sleep 0.1" : "") + std::string(" windowsize ") + id + " " + std::to_string(700 + 20 * i) + " 560";
  f.desktop.run(burst);
  int renames = 0;
  auto count_renames = [&] {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if ((ev->mask & IN_MOVED_TO) && ev->len && std::string(ev->name) == "window-size.json") ++renames;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  };
  // The write comes a moment after the last resize, later on a loaded machine: it is waited
  // for, and then a quiet second watched for a second write (a burst split in two).
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto settled = now() + 1200ms, give_up = now() + 20s;
  while (now() < give_up && (renames == 0 || now() < settled)) {
    int before = renames;
    count_renames();
    if (before == 0 && renames > 0) settled = std::max(settled, now() + 1s);
    std::this_thread::sleep_for(50ms);
  }
  count_renames();
  close(fd);
  EXPECT_EQ(renames, 1);
  auto saved = OrderedJson::parse(slurp(dir / "window-size.json"));
  EXPECT_EQ(saved["width"], 780.0);
  EXPECT_EQ(saved["height"], 560.0);

  std::filesystem::remove(dir / "window-size.json");
  f.desktop.run("xdotool windowsize " + id + " 820 600");
  // Quit only once the server has taken the size, so the resize is pending and not still on
  // its way to the application (a loaded machine can hold it back past the quit).
  for (int i = 0; i < 200; ++i) {
    std::string geometry = f.desktop.run("xdotool getwindowgeometry " + id);
    if (geometry.find("Geometry: 820x600") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.desktop.activate_action("quit"), 0);  // what the tray's quit item does
  EXPECT_EQ(child.wait(15s), 0);
  ASSERT_TRUE(std::filesystem::exists(dir / "window-size.json"));
  EXPECT_EQ(slurp(dir / "window-size.json"), R"({"width":820.0,"height":600.0})");
}

// The application the driver started for this home: the test build whose HOME is ours.
pid_t application_of(const std::filesystem::path& home) {
  std::string wanted = std::string(1, '\0') + "HOME=" + home.string() + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe.filename() != tovira::testing::Desktop::application().filename()) continue;
    std::string environ = '\0' + slurp(entry.path() / "environ") + '\0';
    if (environ.find(wanted) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Gone, or ended and not yet reaped by the driver that started it.
bool ended(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Starts a turn whose answer stops after its first piece ("partial answer here"), so it runs
// until the application ends; returns once that piece has had time to arrive.
void start_stalled_turn(Fixture& f, WebDriverPage& page) {
  std::string body = chat_answer("partial answer here");
  ScriptedReply stall = ScriptedReply::sse(body);
  stall.stall_after = body.find("\n\n") + 2;
  f.models.push(stall);
  OrderedJson model = {{"model", "m"}, {"baseUrl", f.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}};
  auto start = page.invoke("desktop_rpc", {{"method", "session/start"}, {"params", {{"model", model}}}});
  ASSERT_TRUE(start.ok) << start.error;
  std::string session = start.value["sessionId"].get<std::string>();
  ASSERT_TRUE(page.invoke("desktop_rpc", {{"method", "turn/start"},
                                          {"params", {{"sessionId", session}, {"requestId", "r1"}, {"text", "hi"}}}})
                  .ok);
  ASSERT_TRUE(f.models.wait_for_calls(1, 30s));
  std::this_thread::sleep_for(500ms);
}

std::filesystem::path sessions_db(Fixture& f) {
  return f.home.path() / ".config" / "tovira" / "agent-home" / "sessions.db";
}

// Waits (up to 20 s) for the application to end, then reads what the stalled turn stored.
void expect_ended_with_the_partial_answer(Fixture& f, pid_t app) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!ended(app) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(ended(app));
  std::string stored = f.desktop.run("sqlite3 '" + sessions_db(f).string() + "' \"SELECT messages FROM sessions\"");
  EXPECT_NE(stored.find("partial answer here"), std::string::npos) << stored;
}

TEST(DesktopLifecycle, TerminationSignalQuitsLikeTheTrayAndStoresTheRunningTurn) {
  Fixture f;
  auto page = f.desktop.drive();
  ASSERT_NO_FATAL_FAILURE(start_stalled_turn(f, page));
  pid_t app = application_of(f.home.path());
  ASSERT_GT(app, 0);
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  ASSERT_NO_FATAL_FAILURE(expect_ended_with_the_partial_answer(f, app));
  std::string state = f.desktop.run("sqlite3 '" + sessions_db(f).string() + "' \"SELECT state FROM submissions\"");
  EXPECT_FALSE(state.empty());
  EXPECT_EQ(state.find("running"), std::string::npos) << state;
}

// Quitting from the desktop while a turn runs asks first: keeping it running changes nothing,
// and quitting anyway stores what the turn had, as any quit does.
TEST(DesktopLifecycle, QuittingWhileATurnRunsAsksFirst) {
  Fixture f;
  auto page = f.desktop.drive();
  page.collect("tovira://agent-event");
  ASSERT_NO_FATAL_FAILURE(start_stalled_turn(f, page));
  pid_t app = application_of(f.home.path());
  ASSERT_GT(app, 0);
  auto question_up = [&] {
    for (int i = 0; i < 100; ++i) {
      std::string shown = f.desktop.run("xdotool search --onlyvisible --name '^Tovira$' | wc -l");
      if (std::atoi(shown.c_str()) >= 2) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };

  EXPECT_EQ(f.desktop.activate_action("quit"), 0);
  ASSERT_TRUE(question_up()) << "no question before quitting";
  f.desktop.key("alt+k");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(ended(app));
  EXPECT_FALSE(wait_for_method(page, "turn/completed", 1s)) << "the running turn was stopped";
  EXPECT_EQ(f.desktop.run("xdotool search --onlyvisible --name '^Tovira$' | wc -l"), "1\n");

  EXPECT_EQ(f.desktop.activate_action("quit"), 0);
  ASSERT_TRUE(question_up());
  f.desktop.key("alt+q");
  expect_ended_with_the_partial_answer(f, app);
}

// Closing the window without a tray while a turn runs asks in the page first, with real keys:
// Esc keeps the work running and the window open; confirming quits, storing what the turn had.
TEST(DesktopLifecycle, WithoutATrayClosingWhileATurnRunsAsksInThePage) {
  Fixture f;
  // In Chinese, as the question's words show.
  std::filesystem::create_directories(f.home.path() / ".config" / "com.tovira.desktop");
  std::ofstream(f.home.path() / ".config" / "com.tovira.desktop" / "desktop-preferences.json")
      << R"({"language":"zh-CN"})";
  auto page = f.desktop.drive();
  page.collect("tovira://agent-event");
  ASSERT_NO_FATAL_FAILURE(start_stalled_turn(f, page));
  pid_t app = application_of(f.home.path());
  ASSERT_GT(app, 0);
  auto page_has = [&](const std::string& expr) {
    for (int i = 0; i < 100; ++i) {
      if (page.execute("return !!(" + expr + ");") == true) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  const std::string question =
      "document.querySelector('.confirm-dialog #confirm-dialog-text')?.textContent.startsWith('还有任务正在运行')";

  ASSERT_NO_FATAL_FAILURE(close_with_the_window_manager(f));
  ASSERT_TRUE(page_has(question)) << page.execute("return document.body.innerText;").dump();
  EXPECT_TRUE(page_has("document.activeElement.textContent === '取消'"));
  f.desktop.key("Escape");
  ASSERT_TRUE(page_has("!document.querySelector('.confirm-dialog')"));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(ended(app));
  EXPECT_TRUE(f.desktop.wait_window(true, 1s));
  EXPECT_FALSE(wait_for_method(page, "turn/completed", 1s)) << "the running turn was stopped";

  ASSERT_NO_FATAL_FAILURE(close_with_the_window_manager(f));
  ASSERT_TRUE(page_has(question));
  f.desktop.key("Tab");
  ASSERT_TRUE(page_has("document.activeElement.textContent === '仍然退出'"));
  f.desktop.key("Return");
  expect_ended_with_the_partial_answer(f, app);
}

TEST(DesktopLifecycle, ShippedExecutableShowsThePageAndStaysSingleInstance) {
  Fixture f;
  auto first = f.desktop.launch({}, tovira::testing::Desktop::shipped_application());
  ASSERT_TRUE(f.desktop.wait_window(true, 20s));
  auto second = f.desktop.launch({}, tovira::testing::Desktop::shipped_application());
  EXPECT_EQ(second.wait(15s), 0);
  EXPECT_TRUE(first.running());
  std::string windows = f.desktop.run("xdotool search --onlyvisible --name '^Tovira$' | wc -l");
  EXPECT_EQ(windows, "1\n");
  EXPECT_TRUE(header_painted(f));
}

// The main window draws without the GPU: its process brings up no GL renderer of its own (the
// driver's set-up and threads held memory and came before the first paint), and the page
// still paints.
TEST(DesktopLifecycle, TheWindowsProcessBringsUpNoGlRenderer) {
  Fixture f;
  auto app = f.desktop.launch({}, tovira::testing::Desktop::shipped_application());
  ASSERT_TRUE(f.desktop.wait_window(true, 20s));
  EXPECT_TRUE(header_painted(f));
  // Under Xvfb the GL driver is Mesa's software one, whose screen starts its "llvmpipe-N"
  // threads.
  std::string threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(app.pid()) + "/task"))
    threads += slurp(task.path() / "comm");
  EXPECT_EQ(threads.find("llvmpipe"), std::string::npos) << threads;
}

TEST(DesktopLifecycle, WithoutADisplayTheApplicationSaysSo) {
  tovira::testing::TempHome home;
  int status = 0;
  std::string out = tovira::testing::run_command(
      "env -i HOME=" + home.path().string() + " " + tovira::testing::Desktop::shipped_application().string() + " 2>&1",
      &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(out, std::string(tovira_desktop::texts::kNoDisplay) + "\n");
}

}  // namespace
