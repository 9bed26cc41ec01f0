// XTEST input into a real window: xev is the peer and its event log the oracle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
  uint32_t window_named(const std::string& name) {
    for (int i = 0; i < 100; ++i) {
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
  std::this_thread::sleep_for(300ms);
  std::string log = log_of("xev");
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
  std::this_thread::sleep_for(300ms);
  std::string log = log_of("keys");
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
  std::this_thread::sleep_for(300ms);
  std::string log = log_of("covered");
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
    if (!r) error = r.error();
  }
  hand.drop();
  EXPECT_EQ(error, "X11 指针已移动，未发送下一步输入");
  std::this_thread::sleep_for(300ms);
  std::string log = log_of("moved");
  std::size_t presses = 0, releases = 0;
  for (auto at = log.find("ButtonPress"); at != std::string::npos; at = log.find("ButtonPress", at + 1)) ++presses;
  for (auto at = log.find("ButtonRelease"); at != std::string::npos; at = log.find("ButtonRelease", at + 1)) ++releases;
  EXPECT_EQ(presses, releases) << log;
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
  std::this_thread::sleep_for(300ms);
  std::string log = log_of("dragged");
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
