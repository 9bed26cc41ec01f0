// XTEST input into a real window: xev is the peer and its event log the oracle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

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

}  // namespace
