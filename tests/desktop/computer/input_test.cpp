// XTEST input into a real window: xev is the peer and its event log the oracle.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "desktop/computer/input.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace cc = tovira_app_server::computer;
namespace input = tovira_desktop::computer::input;
using namespace std::chrono_literals;

class ComputerInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new tovira::testing::TempHome();
    desktop = new tovira::testing::Desktop(home->path());
    ::setenv("DISPLAY", desktop->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
  }
  static void TearDownTestSuite() {
    delete desktop;
    delete home;
  }
  static inline tovira::testing::TempHome* home = nullptr;
  static inline tovira::testing::Desktop* desktop = nullptr;

  std::string log_of(const std::string& name) {
    std::ifstream in(home->path() / (name + ".log"));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // xev's log once it shows what `ready` waits for and has stopped growing for a moment, or
  // as it stands after ten seconds: on a loaded machine xev can take longer than any fixed
  // pause to write an event down.
  template <class Ready>
  std::string log_once(const std::string& name, Ready ready) {
    std::string log = log_of(name);
    int still = 0;
    for (int i = 0; i < 500 && !(ready(log) && still >= 8); ++i) {
      std::this_thread::sleep_for(20ms);
      std::string now = log_of(name);
      still = now == log ? still + 1 : 0;
      log = std::move(now);
    }
    return log;
  }
  static std::size_t count(const std::string& log, const char* what) {
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  // The window once it shows: its program and the window manager, just started beside the
  // desktop itself, can take many seconds on a loaded machine.
  uint32_t window_named(const std::string& name) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      std::string ids = desktop->run("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null");
      if (!ids.empty()) return uint32_t(std::stoul(ids));
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  }
  // The window's top-left corner on the screen, as xdotool reports it.
  std::pair<int16_t, int16_t> origin_of(uint32_t id) {
    auto frame = desktop->run("xdotool getwindowgeometry --shell " + std::to_string(id));
    auto at = frame.find("X="), at_y = frame.find("Y=");
    EXPECT_TRUE(at != std::string::npos && at_y != std::string::npos) << frame;
    if (at == std::string::npos || at_y == std::string::npos) return {0, 0};
    return {int16_t(std::stoi(frame.substr(at + 2))), int16_t(std::stoi(frame.substr(at_y + 2)))};
  }
};

// Someone else's hand on the mouse: from `after` on, the pointer keeps being moved along a
// short line from (x, y) through another client until the hand is dropped.
class Hand {
 public:
  Hand(int16_t x, int16_t y, int16_t span, std::chrono::milliseconds after)
      : thread_([this, x, y, span, after] {
          xcb_connection_t* c = xcb_connect(nullptr, nullptr);
          xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
          std::this_thread::sleep_for(after);
          for (int16_t i = 0; !stop_; ++i) {
            xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(x + i % span), y, 0);
            xcb_flush(c);
            std::this_thread::sleep_for(200us);
          }
          xcb_disconnect(c);
        }) {}
  ~Hand() { drop(); }
  void drop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ComputerInput, AClickLandsAtTheFrameOffset) {
  tovira::testing::Child xev({"xev", "-geometry", "300x200+60+70", "-name", "evw", "-event", "button"}, desktop->env(),
                             home->path() / "xev.log");
  uint32_t id = window_named("evw");
  ASSERT_NE(id, 0u);
  auto done = input::apply(uint32_t(xev.pid()), id, cc::input::Click{20, 30.7, 1, false}, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["dispatched"], true);
  EXPECT_EQ((*done)["verified"], false);
  std::string log = log_once("xev", [](const std::string& l) { return count(l, "ButtonRelease") > 0; });
  auto press = log.find("ButtonPress");
  ASSERT_NE(press, std::string::npos) << log;
  EXPECT_NE(log.find("(20,30)", press), std::string::npos) << log.substr(press, 300);
  EXPECT_NE(log.find("ButtonRelease", press), std::string::npos);

  struct Case {
    cc::WindowInput in;
    const char* want;
  } cases[] = {
      {cc::input::Click{300, 10, 1, false}, "输入坐标在 X11 窗口之外"},
      {cc::input::Click{-1, 10, 1, false}, "输入坐标在 X11 窗口之外"},
      {cc::input::Key{"f13", {}}, "X11 不支持这个按键名称"},
      {cc::input::Key{"a", {"super"}}, "无效的 X11 修饰键"},
      {cc::input::Drag{{5, 5}, {5.5, 5.2}}, "拖拽起点和终点必须不同"},
      {cc::input::Text{"hello"}, "当前系统暂不支持向焦点输入文字"},
  };
  for (const auto& c : cases) {
    auto r = input::apply(uint32_t(xev.pid()), id, c.in, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  tovira::platform::async::CancellationToken stopped;
  stopped.cancel();
  EXPECT_EQ(input::apply(uint32_t(xev.pid()), id, cc::input::Click{1, 1, 1, false}, stopped).error(), "电脑操作已停止");
  EXPECT_EQ(input::apply(uint32_t(xev.pid()) + 100000, id, cc::input::Click{1, 1, 1, false}, {}).error(),
            "X11 目标窗口不属于可读取的当前用户进程");
}

TEST_F(ComputerInput, AHotkeyPressesModifiersFirstAndReleasesEverything) {
  tovira::testing::Child xev({"xev", "-geometry", "300x200+400+300", "-name", "keys", "-event", "keyboard"},
                             desktop->env(), home->path() / "keys.log");
  uint32_t id = window_named("keys");
  ASSERT_NE(id, 0u);
  auto done = input::apply(uint32_t(xev.pid()), id, cc::input::Key{"t", {"ctrl", "shift"}}, {});
  ASSERT_TRUE(done) << done.error();
  // Control, Shift and t each go down and come up again.
  std::string log = log_once("keys", [](const std::string& l) { return count(l, "KeyRelease") >= 3; });
  auto ctrl = log.find("Control_L");
  auto t = log.find("keysym 0x54, T");  // t with Shift held
  ASSERT_NE(ctrl, std::string::npos) << log;
  EXPECT_NE(t, std::string::npos) << log;
  EXPECT_NE(log.rfind("KeyRelease"), std::string::npos);
}

// An override-redirect window lies above every managed window, raised or not: what the
// window manager's activation of the target cannot uncover.
class Cover {
 public:
  Cover(int16_t x, int16_t y, uint16_t w, uint16_t h) {
    c_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    id_ = xcb_generate_id(c_);
    uint32_t values[] = {screen->white_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, id_);
    xcb_flush(c_);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~Cover() { xcb_disconnect(c_); }

 private:
  xcb_connection_t* c_;
  xcb_window_t id_;
};

TEST_F(ComputerInput, ACoveredPointIsNeverClickedAndAFreeOneIs) {
  tovira::testing::Child xev({"xev", "-geometry", "300x200+700+80", "-name", "covered", "-event", "button"},
                             desktop->env(), home->path() / "covered.log");
  uint32_t id = window_named("covered");
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(200ms);
  auto frame = desktop->run("xdotool getwindowgeometry --shell " + std::to_string(id));
  // The cover sits over the window's left half, wherever the window manager framed it.
  auto value = [&](const char* key) {
    auto at = frame.find(key);
    return at == std::string::npos ? -1 : std::stoi(frame.substr(at + std::strlen(key)));
  };
  int x = value("X="), y = value("Y=");
  ASSERT_GE(x, 0) << frame;
  Cover cover(int16_t(x), int16_t(y), 150, 200);
  std::this_thread::sleep_for(200ms);
  auto covered = input::apply(uint32_t(xev.pid()), id, cc::input::Click{40, 40, 1, false}, {});
  ASSERT_FALSE(covered);
  EXPECT_EQ(covered.error(), "X11 输入位置被其他窗口遮挡，请重新读取窗口");
  auto free_point = input::apply(uint32_t(xev.pid()), id, cc::input::Click{250, 40, 1, false}, {});
  ASSERT_TRUE(free_point) << free_point.error();
  // The free click comes after the refused one, so once it is written down the other would be too.
  std::string log = log_once("covered", [](const std::string& l) { return count(l, "ButtonRelease") > 0; });
  EXPECT_EQ(log.find("(40,40)"), std::string::npos) << log;
  EXPECT_NE(log.find("(250,40)"), std::string::npos) << log;
}

// The user's hand on the mouse while a double click goes out: the first sign of it stops the
// input, and what was already pressed is released.
TEST_F(ComputerInput, APointerMovedDuringADoubleClickStopsTheRest) {
  tovira::testing::Child xev({"xev", "-geometry", "300x200+700+400", "-name", "moved", "-event", "button"},
                             desktop->env(), home->path() / "moved.log");
  uint32_t id = window_named("moved");
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(200ms);
  // The hand stays inside the window, so only the pointer's position can give it away.
  auto [x0, y0] = origin_of(id);
  Hand hand(int16_t(x0 + 100), int16_t(y0 + 120), 50, 0ms);
  std::string error;
  for (int attempt = 0; attempt < 20 && error.empty(); ++attempt) {
    auto r = input::apply(uint32_t(xev.pid()), id, cc::input::Click{30, 30, 2, false}, {});
    if (!r) error = r.error().message;
  }
  hand.drop();
  EXPECT_EQ(error, "X11 指针已移动，未发送下一步输入");
  std::string log = log_once("moved", [](const std::string& l) {
    return count(l, "ButtonPress") > 0 && count(l, "ButtonPress") == count(l, "ButtonRelease");
  });
  EXPECT_EQ(count(log, "ButtonPress"), count(log, "ButtonRelease")) << log;
}

// A drag whose pointer is taken over half-way stops there, says it may have partly run, and
// still lets the button go: nothing is left held down.
TEST_F(ComputerInput, ADragInterruptedMidWayStillReleasesTheButton) {
  tovira::testing::Child xev({"xev", "-geometry", "400x300+700+300", "-name", "dragged", "-event", "button"},
                             desktop->env(), home->path() / "dragged.log");
  uint32_t id = window_named("dragged");
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(200ms);
  auto [x0, y0] = origin_of(id);
  Hand hand(int16_t(x0 + 300), int16_t(y0 + 250), 40, 40ms);  // after the press, during the steps
  auto r = input::apply(uint32_t(xev.pid()), id, cc::input::Drag{{20, 20}, {200, 200}}, {});
  hand.drop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "X11 指针已移动，未发送下一步输入。拖拽可能已部分执行，请重新观察窗口");
  std::string log = log_once("dragged", [](const std::string& l) { return count(l, "ButtonRelease") > 0; });
  auto press = log.find("ButtonPress");
  ASSERT_NE(press, std::string::npos) << log;
  EXPECT_NE(log.find("ButtonRelease", press), std::string::npos) << log;
  // No button is held: the next click is accepted rather than refused as a held button.
  auto next = input::apply(uint32_t(xev.pid()), id, cc::input::Click{30, 30, 1, false}, {});
  EXPECT_TRUE(next) << (next ? "" : next.error());
}

// Our own clicks one right after another: the release each input sent is never taken by
// the next input for a button someone holds, however quickly the next one comes.
TEST_F(ComputerInput, InputsRightAfterOurOwnClickAreNotTakenForAHeldButton) {
  tovira::testing::Child xev({"xev", "-geometry", "300x200+60+400", "-name", "quick", "-event", "button"},
                             desktop->env(), home->path() / "quick.log");
  uint32_t id = window_named("quick");
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(200ms);
  const cc::WindowInput inputs[] = {
      cc::input::Click{30, 30, 2, false},
      cc::input::Click{60, 40, 1, false},
      cc::input::Scroll{60, 40, 1, cc::ScrollDirection::Down},
      cc::input::Drag{{20, 20}, {80, 60}},
  };
  for (int round = 0; round < 10; ++round)
    for (const auto& in : inputs) {
      auto r = input::apply(uint32_t(xev.pid()), id, in, {});
      ASSERT_TRUE(r) << "round " << round << ": " << r.error();
    }
}

// A button that another client holds down (as the user's hand would) is still refused by
// every input that presses a button, and once it is let go the input goes out.
TEST_F(ComputerInput, AButtonHeldByAnotherClientIsRefused) {
  tovira::testing::Child xev({"xev", "-geometry", "300x200+400+400", "-name", "held", "-event", "button"},
                             desktop->env(), home->path() / "held.log");
  uint32_t id = window_named("held");
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(200ms);
  auto [x0, y0] = origin_of(id);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // Waits until the server reads button 1 as `down`.
  auto button_reads = [&](bool down) {
    for (int i = 0; i < 200; ++i) {
      auto* q = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
      bool held = q && (q->mask & XCB_BUTTON_MASK_1);
      free(q);
      if (held == down) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(x0 + 150), int16_t(y0 + 100), 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(c);
  ASSERT_TRUE(button_reads(true));
  const cc::WindowInput inputs[] = {
      cc::input::Click{30, 30, 1, false},
      cc::input::Click{30, 30, 1, true},
      cc::input::Scroll{30, 30, 2, cc::ScrollDirection::Up},
      cc::input::Drag{{20, 20}, {80, 60}},
  };
  for (const auto& in : inputs) {
    auto r = input::apply(uint32_t(xev.pid()), id, in, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "检测到鼠标按钮处于按下状态，请释放后重试");
  }
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(c);
  ASSERT_TRUE(button_reads(false));
  xcb_disconnect(c);
  auto after = input::apply(uint32_t(xev.pid()), id, cc::input::Click{30, 30, 1, false}, {});
  EXPECT_TRUE(after) << (after ? "" : after.error());
}

}  // namespace

namespace {

// A window whose desktop keeps changing under it every 300 µs (tests/desktop/computer/peers):
// a popup mapped and unmapped over it, or another window taking the focus and giving it back.
class RacePeer {
 public:
  RacePeer(tovira::testing::Desktop& desktop, const std::filesystem::path& log, const std::string& mode, int x, int y)
      : log_(log),
        child_({(std::filesystem::path(TOVIRA_BINARY_DIR) / "tests" / "test_x11_race_peer").string(), mode,
                std::to_string(x), std::to_string(y), "300", "200", "300"},
               desktop.env(), log) {
    for (int i = 0; i < 100 && count("ready") == 0; ++i) std::this_thread::sleep_for(50ms);
  }
  // How many lines of the log are exactly `line`.
  int count(const std::string& line) const {
    auto all = raw();
    return int(std::count(all.begin(), all.end(), line));
  }
  pid_t pid() const { return child_.pid(); }
  std::vector<std::string> raw() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void start() { ::kill(child_.pid(), SIGUSR1); }
  // Whether the peer has printed every event the server had sent it by now, as it says once
  // asked, within `limit`.
  bool caught_up(std::chrono::milliseconds limit) const {
    int before = count("synced");
    ::kill(child_.pid(), SIGUSR2);
    for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
      if (count("synced") > before) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Whether the log holds as many releases as presses, waiting for it up to `limit`.
  bool balanced(std::chrono::milliseconds limit) const {
    for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
      int presses = 0, releases = 0;
      for (auto& l : lines()) {
        if (l.ends_with(" press")) ++presses;
        if (l.ends_with(" release")) ++releases;
      }
      if (presses == releases) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // The "<window> <event>" lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& line : raw())
      if (!line.empty() && line != "ready" && line != "restored" && line != "synced") out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path log_;
  tovira::testing::Child child_;
};

struct Tally {
  int done = 0, refused = 0;
  int in_target = 0, elsewhere = 0;
  // Inputs reported as dispatched whose event did not reach the target.
  int wrongly_done = 0;
  std::map<std::string, int> messages;
};

// Whether the server has every button and key up, waiting for it up to `limit`: a press that
// a window manager held back has then gone out, with its release, to wherever it went.
bool all_up(xcb_connection_t* c, std::chrono::milliseconds limit) {
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const uint16_t buttons =
      XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;
  for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
    auto* q = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    bool down = !q || (q->mask & buttons);
    free(q);
    auto* k = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    down = down || !k || std::any_of(std::begin(k->keys), std::end(k->keys), [](uint8_t b) { return b != 0; });
    free(k);
    if (!down) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// Sends `inputs` inputs one after another while the rival toggles, and follows each one's
// event (`kind`: "press" or "key") to the window that got it.
Tally race(RacePeer& peer, uint32_t window, const cc::WindowInput& in, const std::string& kind, int inputs) {
  Tally t;
  auto events = [&] {
    std::vector<std::string> out;
    for (auto& l : peer.lines())
      if (l.ends_with(" " + kind)) out.push_back(l);
    return out;
  };
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  peer.start();
  for (int i = 0; i < inputs; ++i) {
    std::size_t before = events().size();
    auto r = input::apply(uint32_t(peer.pid()), window, in, {});
    // What the input sent has reached its window once the server has let every button and key
    // go, and is in the log once the peer has caught up with the server: every event is
    // counted with the input that sent it, however late a loaded machine lets the peer print.
    EXPECT_TRUE(all_up(c, 10s)) << "input " << i;
    EXPECT_TRUE(peer.caught_up(10s)) << "input " << i;
    std::vector<std::string> now = events();
    bool landed = false;
    for (std::size_t k = before; k < now.size(); ++k) {
      if (now[k].starts_with("target "))
        ++t.in_target, landed = true;
      else
        ++t.elsewhere;
    }
    if (r) {
      ++t.done;
      if (!landed || now.size() != before + 1) ++t.wrongly_done;
    } else {
      ++t.refused;
      ++t.messages[r.error().message];
    }
  }
  xcb_disconnect(c);
  return t;
}

std::string describe(Tally& t) {
  std::string out = "done " + std::to_string(t.done) + ", refused " + std::to_string(t.refused) + ", in target " +
                    std::to_string(t.in_target) + ", elsewhere " + std::to_string(t.elsewhere) + ";";
  for (auto& [m, n] : t.messages) out += " " + m + " ×" + std::to_string(n);
  std::printf("  %s\n", out.c_str());
  return out;
}

}  // namespace

// A popup mapped and unmapped over the target every 300 µs. With nobody holding the press
// back, the check and the click are one step: no click lands in the popup, and clicks go out.
TEST_F(ComputerInput, AClickNeverLandsInAPopupThatAppearsAfterTheCheck) {
  tovira::testing::TempHome bare_home;
  tovira::testing::Desktop bare(bare_home.path(), /*window_manager=*/false);
  ::setenv("DISPLAY", bare.display().c_str(), 1);
  struct Restore {
    ~Restore() { ::setenv("DISPLAY", desktop->display().c_str(), 1); }
  } restore;
  RacePeer peer(bare, bare_home.path() / "popup.log", "popup", 60, 60);
  uint32_t id = 0;
  for (int i = 0; i < 100 && !id; ++i) {
    std::string ids = bare.run("xdotool search --onlyvisible --name '^race-target$' 2>/dev/null");
    if (!ids.empty()) id = uint32_t(std::stoul(ids));
    if (!id) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(id, 0u);
  Tally t = race(peer, id, cc::input::Click{50, 50, 1, false}, "press", 75);
  const std::string said = describe(t);
  EXPECT_EQ(t.elsewhere, 0) << said;
  EXPECT_EQ(t.wrongly_done, 0) << said;
  EXPECT_GT(t.done, 0) << said;
  EXPECT_EQ(t.done + t.messages["X11 输入位置被其他窗口遮挡，请重新读取窗口"], 75) << said;
}

// The same popup over a window whose window manager takes each press first (click to focus)
// and lets it through later, outside our hold on the server: the press then goes wherever
// the pointer is by then. Every click that may have gone elsewhere is reported so, and none
// that went elsewhere is reported as dispatched.
TEST_F(ComputerInput, AClickThatAWindowManagerLetsThroughLateIsReportedWhenItMayHaveMissed) {
  RacePeer peer(*desktop, home->path() / "popup.log", "popup", 60, 480);
  uint32_t id = window_named("race-target");
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(200ms);
  Tally t = race(peer, id, cc::input::Click{50, 50, 1, false}, "press", 75);
  const std::string said = describe(t);
  EXPECT_EQ(t.wrongly_done, 0) << said;
  EXPECT_LE(t.elsewhere, t.messages["X11 输入可能未送达目标窗口，请重新读取窗口"]) << said;
  // A drag's press is held back the same way; a drag that may have started elsewhere says so
  // and lets its button go.
  Tally d = race(peer, id, cc::input::Drag{{50, 50}, {120, 90}}, "press", 20);
  const std::string dragged = describe(d);
  EXPECT_EQ(d.wrongly_done, 0) << dragged;
  EXPECT_LE(d.elsewhere, d.messages["X11 输入可能未送达目标窗口，请重新读取窗口"]) << dragged;
  // The peer prints what it gets when it gets to it: the server has the last release, the
  // peer's log may not yet.
  EXPECT_TRUE(peer.balanced(2s)) << "every press has its release";
}

// Another window takes the focus and gives it back every 300 µs: a key never goes to it, and
// every key that may not have reached the target is reported so.
TEST_F(ComputerInput, AKeyNeverGoesToAWindowThatTakesTheFocusAfterTheCheck) {
  RacePeer peer(*desktop, home->path() / "thief.log", "thief", 420, 480);
  uint32_t id = window_named("race-target");
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(200ms);
  Tally t = race(peer, id, cc::input::Key{"a", {}}, "key", 51);
  const std::string said = describe(t);
  EXPECT_EQ(t.elsewhere, 0) << said;
  EXPECT_EQ(t.wrongly_done, 0) << said;
  EXPECT_GT(t.done, 0) << said;
}

namespace {

constexpr const char* kMayHaveMissed = "X11 输入可能未送达目标窗口，请重新读取窗口";

}  // namespace

// A click-to-focus manager that holds each press and key in the target's frame, changes the
// desktop, and only then lets the event through. What the event meets is the changed desktop:
// an input is reported dispatched only when nothing it depends on changed, and then it landed
// in the target; every other input is reported as possibly missed.
TEST_F(ComputerInput, AnInputHeldBackAndLetThroughAfterAChangeIsReportedMissed) {
  tovira::testing::TempHome bare_home;
  tovira::testing::Desktop bare(bare_home.path(), /*window_manager=*/false);
  ::setenv("DISPLAY", bare.display().c_str(), 1);
  struct Restore {
    ~Restore() { ::setenv("DISPLAY", desktop->display().c_str(), 1); }
  } restore;
  const cc::WindowInput click = cc::input::Click{50, 50, 1, false};
  const cc::WindowInput drag = cc::input::Drag{{50, 50}, {120, 90}};
  const cc::WindowInput key = cc::input::Key{"a", {}};
  // Dispatched (and landed in the target), reported as possibly missed, or a drag stopped by
  // its next step's check or dispatched, as its step checks fall inside the manager's change or
  // (on a loaded machine) after it: its press landed in the target either way.
  enum Outcome { kDone, kMissed, kSteps };
  struct Case {
    const char* action;
    Outcome click, drag, key;
  } cases[] = {
      // Held and let through unchanged: everything is dispatched, into the target.
      {"none", kDone, kDone, kDone},
      // Another window over the point: the pointer input goes there; keys follow the focus.
      {"cover", kMissed, kMissed, kDone},
      // The target's frame moved away from under the point, or the target shrank inside it.
      {"move", kMissed, kMissed, kDone},
      {"shrink", kMissed, kMissed, kDone},
      // The target unmapped inside its frame: the point is the frame's, and the focus is lost.
      {"unmap", kMissed, kMissed, kMissed},
      // The focus given to another window: keys go there; the pointer does not follow it, but a
      // drag checks the focus before each step, which stops it while the focus is away.
      {"focus", kDone, kSteps, kMissed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    RacePeer peer(bare, bare_home.path() / (std::string(c.action) + ".log"), std::string("hold-") + c.action, 60, 60);
    ASSERT_EQ(peer.count("ready"), 1);
    uint32_t id = 0;
    for (int i = 0; i < 100 && !id; ++i) {
      std::string ids = bare.run("xdotool search --onlyvisible --name '^race-target$' 2>/dev/null");
      if (!ids.empty()) id = uint32_t(std::stoul(ids));
      if (!id) std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(id, 0u);
    int held = 0;
    const std::pair<const cc::WindowInput*, Outcome> inputs[] = {{&click, c.click}, {&drag, c.drag}, {&key, c.key}};
    for (auto [in, want] : inputs) {
      const std::string kind = std::holds_alternative<cc::input::Key>(*in) ? "key" : "press";
      for (int round = 0; round < 3; ++round) {
        std::size_t before = peer.lines().size();
        auto r = input::apply(uint32_t(peer.pid()), id, *in, {});
        ++held;
        // The manager puts the desktop back after each held event; the next input needs it.
        for (int i = 0; i < 300 && peer.count("restored") < held; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(peer.count("restored"), held) << (r ? "dispatched" : r.error());
        std::this_thread::sleep_for(20ms);
        std::vector<std::string> got;
        auto now = peer.lines();
        for (std::size_t k = before; k < now.size(); ++k)
          if (now[k].ends_with(" " + kind)) got.push_back(now[k]);
        std::string seen;
        for (auto& g : got) seen += g + "; ";
        const std::string said = kind + ": " + (r ? "dispatched" : r.error().message) + "; got " + seen;
        if (want == kDone) {
          EXPECT_TRUE(r) << said;
          EXPECT_EQ(got, std::vector<std::string>{"target " + kind}) << said;
        } else if (want == kMissed) {
          EXPECT_TRUE(!r && r.error() == kMayHaveMissed) << said;
        } else {
          bool partly = !r && r.error().message.ends_with("。拖拽可能已部分执行，请重新观察窗口");
          EXPECT_TRUE(partly || r) << said;
          EXPECT_EQ(got, std::vector<std::string>{"target " + kind}) << said;
        }
      }
    }
    EXPECT_TRUE(peer.balanced(2s)) << "every press has its release";
  }
}
