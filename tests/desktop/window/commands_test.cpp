// Desktop commands from the page that need nothing outside the window.
#include <gtest/gtest.h>

#include "desktop/host/texts.hpp"
#include "tests/desktop/window/fixture.hpp"

namespace {

using namespace desktop_window_test;
namespace texts = tovira_desktop::texts;

TEST(DesktopCommands, ControlScheduleAndArgumentErrors) {
  Fixture f;
  auto page = f.desktop.drive();
  auto status = page.invoke("desktop_computer_control", {{"action", "status"}});
  ASSERT_TRUE(status.ok) << status.error;
  // The test display is a local X server, so computer use is set up, though its plugin is off.
  EXPECT_EQ(status.value["mode"], "ready");
  EXPECT_EQ(page.invoke("desktop_computer_control", {{"action", "Stop"}}).error, texts::kBadControl);
  auto stop = page.invoke("desktop_computer_control", {{"action", "stop"}});
  EXPECT_TRUE(stop.ok) << stop.error;
  auto setup = page.invoke("desktop_computer_control", {{"action", "setup"}});
  auto diagnose = page.invoke("desktop_computer_control", {{"action", "diagnose"}});
  ASSERT_TRUE(setup.ok);
  EXPECT_EQ(setup.value, diagnose.value);
  EXPECT_EQ(setup.value["available"], false);
  EXPECT_EQ(setup.value["toolCount"], 0);
  EXPECT_EQ(setup.value["message"], texts::kNoComputer);

  EXPECT_EQ(page.invoke("desktop_run_schedule", {{"id", "task-1"}}).error, texts::kNoSuchTask);
  auto wrong_type = page.invoke("desktop_run_schedule", {{"id", 3}});
  EXPECT_FALSE(wrong_type.ok);
  EXPECT_NE(wrong_type.error.find("id"), std::string::npos);
  EXPECT_EQ(page.invoke("desktop_overlay_status", OrderedJson::object()).error, texts::kOverlayOnly);
  EXPECT_TRUE(page.invoke("desktop_preview_layout", {{"open", false}}).ok);

  // The skills folder is created on first use; opening it needs a file manager, which this
  // desktop may lack, so either answer is fine once the folder exists.
  auto skills = page.invoke("desktop_open_skills", OrderedJson::object());
  auto dir = f.home.path() / ".agents" / "skills";
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  if (skills.ok) {
    EXPECT_EQ(skills.value, dir.string());
  } else {
    // Without a file manager the answer still says where the folder is.
    EXPECT_TRUE(skills.error.ends_with(dir.string())) << skills.error;
  }
}

TEST(DesktopCommands, PreviewLayoutWidensOnceAndGivesTheWidthBack) {
  Fixture f;
  auto page = f.desktop.drive();
  auto width = [&] { return page.execute("return window.outerWidth;").get<int>(); };
  int before = width();
  ASSERT_TRUE(page.invoke("desktop_preview_layout", {{"open", true}}).ok);
  auto wait_width = [&](auto pred) {
    for (int i = 0; i < 50 && !pred(width()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return width();
  };
  int widened = wait_width([&](int w) { return w > before; });
  EXPECT_GT(widened, before);
  EXPECT_LE(widened, std::max(before + 730, 1280));
  ASSERT_TRUE(page.invoke("desktop_preview_layout", {{"open", true}}).ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(width(), widened);
  ASSERT_TRUE(page.invoke("desktop_preview_layout", {{"open", false}}).ok);
  EXPECT_EQ(wait_width([&](int w) { return w == before; }), before);
}

}  // namespace
