// Computer use in the running application: the user switches the built-in plugin on, allows
// the model's read of another application's window, and the read goes through the desktop's
// own worker processes: the accessibility tree with element tokens comes back to the model.
// While an action runs, the overlay window sits on screen with its pause and stop buttons.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>

#include "agent_server/computer/texts.hpp"
#include "agent_server/turn/tool_texts.hpp"

#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

// The conversation the model was given in request `i`, as text.
std::string messages_of(tovira::testing::ScriptedModelServer& models, std::size_t i) {
  auto calls = models.calls();
  return i < calls.size() ? calls[i].json()["messages"].dump() : "";
}

OrderedJson rpc(WebDriverPage& page, const std::string& method, const OrderedJson& params) {
  auto answer = page.invoke("desktop_rpc", {{"method", method}, {"params", params}});
  EXPECT_TRUE(answer.ok) << method << ": " << answer.error;
  return answer.value;
}

// The first visible window of `pid` titled `title`, once it is mapped.
uint32_t window_of(tovira::testing::Desktop& desktop, pid_t pid, const std::string& title) {
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    std::string id = desktop.run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " --name '^" + title +
                                 "$' 2>/dev/null | head -1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (!id.empty()) return uint32_t(std::stoul(id));
  }
  return 0;
}

// Switches the built-in Computer Use plugin on, as the plugin list's toggle does.
void switch_on(WebDriverPage& page) {
  auto plugins = rpc(page, "plugin/list", OrderedJson::object());
  std::string uuid;
  for (const auto& p : plugins["plugins"])
    if (p.value("pluginId", "") == "tovira.computer-use") uuid = p.value("uuid", "");
  ASSERT_FALSE(uuid.empty()) << plugins.dump();
  rpc(page, "plugin/toggle", {{"uuid", uuid}, {"enabled", true}});
}

std::string mode_of(WebDriverPage& page) {
  auto status = page.invoke("desktop_computer_control", {{"action", "status"}});
  return status.ok ? status.value.value("mode", "") : status.error;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The overlay window once it is mapped, and its geometry as the X server has it.
std::optional<std::pair<uint32_t, Geometry>> overlay_on_screen(tovira::testing::Desktop& desktop,
                                                               std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string id =
        desktop.run("xdotool search --onlyvisible --name '^Tovira Desktop Control$' 2>/dev/null | head -1");
    if (!id.empty() && std::isdigit(static_cast<unsigned char>(id[0]))) {
      std::string text = desktop.run("xdotool getwindowgeometry " + id);
      Geometry g;
      auto at = text.find("Position:");
      auto size = text.find("Geometry:");
      if (at != std::string::npos && size != std::string::npos &&
          std::sscanf(text.c_str() + at, "Position: %d,%d", &g.x, &g.y) == 2 &&
          std::sscanf(text.c_str() + size, "Geometry: %dx%d", &g.width, &g.height) == 2)
        return std::pair{uint32_t(std::stoul(id)), g};
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(ComputerUseWindow, TheModelReadsAnotherApplicationsElementsThroughTheDesktop) {
  tovira::testing::TempHome home;
  chinese(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::Desktop desktop(home.path());

  auto env = desktop.env();
  env.erase("NO_AT_BRIDGE");
  env["GTK_A11Y"] = "atspi";
  tovira::testing::Child factory({"gtk3-widget-factory"}, env, home.path() / "factory.log");
  uint32_t id = window_of(desktop, factory.pid(), "gtk3-widget-factory");
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(800ms);
  uint32_t pid = uint32_t(factory.pid());

  // The longest read a model may ask for: the read starts a worker process, which a loaded
  // machine (or an instrumented build) can take most of the default 1.5 s to bring up.
  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("computer_get_window_state",
                                                  {{"pid", pid},
                                                   {"window_id", id},
                                                   {"include_accessibility_tree", true},
                                                   {"include_screenshot", false},
                                                   {"max_elements", 60},
                                                   {"timeout_ms", 4000}},
                                                  "call_read")));
  models.push(slow({"读好了。"}, 5ms));

  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  // The built-in plugin is off until the user switches it on.
  ASSERT_NO_FATAL_FAILURE(switch_on(page));

  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "读一下那个窗口");

  // Every computer action is asked for; the read is allowed once.
  ASSERT_TRUE(wait_true(page, "$('.card.approval')", 20s)) << events_text(page);
  click(page, "允许一次");

  // The read went through the desktop's worker: the model's next request holds the tree with
  // element tokens, and the turn ends with the model's answer.
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('读好了。'))", 30s))
      << agent_texts(page);
  std::string read = messages_of(models, 1);
  EXPECT_NE(read.find("element_token"), std::string::npos) << read.substr(0, 2000);
  EXPECT_NE(read.find("gtk3-widget-factory"), std::string::npos) << read.substr(0, 2000);
  EXPECT_EQ(models.call_count(), 2u);
}

// An action over in a few milliseconds (a click into another application's window) still
// brings the overlay up where the user sees it, and the overlay goes again soon after.
TEST(ComputerUseWindow, TheOverlayShowsForAShortActionToo) {
  tovira::testing::TempHome home;
  chinese(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::Desktop desktop(home.path());
  tovira::testing::Child logo({"xlogo", "-geometry", "400x300+300+300", "-title", "Quick Peer"}, desktop.env(),
                              home.path() / "xlogo.log");
  uint32_t id = window_of(desktop, logo.pid(), "Quick Peer");
  ASSERT_NE(id, 0u);

  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream(
      "computer_click", {{"pid", uint32_t(logo.pid())}, {"window_id", id}, {"x", 20}, {"y", 20}}, "call_click")));
  models.push(slow({"看到了。"}, 5ms));

  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  ASSERT_NO_FATAL_FAILURE(switch_on(page));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "看一下那个窗口");
  ASSERT_TRUE(wait_true(page, "$('.card.approval')", 20s)) << events_text(page);
  click(page, "允许一次");

  auto asked = std::chrono::steady_clock::now();
  auto shown = overlay_on_screen(desktop, 5s);
  auto up = std::chrono::steady_clock::now();
  ASSERT_TRUE(shown) << desktop.run("xwininfo -root -tree | grep -i tovira");
  std::printf("  the overlay came up %lld ms after the approval\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(up - asked).count()));
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('看到了。'))", 30s))
      << agent_texts(page);
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    gone = !overlay_on_screen(desktop, 50ms);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_NE(models.calls().at(1).json()["messages"].dump().find("dispatched"), std::string::npos);
}

// A read of a busy application runs for seconds: the overlay comes up at the placement's
// size, stays up as paused once the user pauses, and its Stop button, clicked on screen,
// stops computer use, so the model's next action is refused.
TEST(ComputerUseWindow, TheOverlaysStopClickedOnScreenStopsComputerUse) {
  tovira::testing::TempHome home;
  chinese(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::Desktop desktop(home.path());

  auto env = desktop.env();
  env.erase("NO_AT_BRIDGE");
  std::string fake = std::string(TOVIRA_SOURCE_DIR) + "/tests/desktop/computer/fake_atspi_app.py";
  tovira::testing::Child busy({"/usr/bin/python3", fake, "slow", "Busy Peer"}, env, home.path() / "busy.log");
  uint32_t id = window_of(desktop, busy.pid(), "Busy Peer");
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(800ms);  // registered with the accessibility registry
  OrderedJson read = {{"pid", uint32_t(busy.pid())}, {"window_id", id},     {"include_accessibility_tree", true},
                      {"include_screenshot", false}, {"max_elements", 250}, {"timeout_ms", 4000}};

  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("computer_get_window_state", read, "call_read")));
  models.push(ScriptedReply::sse(tool_call_stream("computer_get_window_state", read, "call_again")));
  models.push(slow({"不读了。"}, 5ms));

  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  ASSERT_NO_FATAL_FAILURE(switch_on(page));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "读一下那个窗口");
  ASSERT_TRUE(wait_true(page, "$('.card.approval')", 20s)) << events_text(page);
  click(page, "允许一次");

  // Up while the read runs, at the placement's size: 370 by 58 at scale 1. A loaded machine
  // may start the read late or end it early (the slow peer then misses the call limit); the
  // overlay stays up a moment after an action in any case, so it is looked for until then,
  // and paused at once, while that moment lasts.
  auto shown = overlay_on_screen(desktop, 20s);
  ASSERT_TRUE(shown) << desktop.run("xwininfo -root -tree | grep -i tovira");
  auto paused = page.invoke("desktop_computer_control", {{"action", "pause"}});
  ASSERT_TRUE(paused.ok) << paused.error;
  auto [overlay, at] = *shown;
  EXPECT_EQ(at.width, 370);
  EXPECT_EQ(at.height, 58);
  // The user cannot resize it: the window manager is told one size only.
  std::string hints = desktop.run("xprop -id " + std::to_string(overlay) + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 370 by 58"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 370 by 58"), std::string::npos) << hints;

  // Paused, it stays up after the read has ended.
  EXPECT_EQ(mode_of(page), "paused");
  std::this_thread::sleep_for(5s);
  auto still = overlay_on_screen(desktop, 500ms);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->first, overlay);
  at = still->second;

  // Stop is the right-hand button, centred in the bar's height.
  int x = at.x + at.width - 28, y = at.y + at.height / 2;
  desktop.run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  auto end = std::chrono::steady_clock::now() + 5s;
  while (mode_of(page) != "stopped" && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mode_of(page), "stopped");
  // The overlay goes once computer use stops.
  bool gone = false;
  for (int i = 0; i < 30 && !gone; ++i) {
    gone = !overlay_on_screen(desktop, 50ms);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);

  // The model's next action is refused with the stop text, and the turn ends with its answer.
  send(page, "再读一次");
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('不读了。'))", 30s))
      << agent_texts(page);
  std::string again = messages_of(models, models.call_count() - 1);
  // Refused as switched off, or, when the stopped turn was still taking its last action as
  // Stop came (a loaded machine), as stopped: either way nothing is read.
  bool refused = again.find(tovira_app_server::computer::texts::kDisabled) != std::string::npos ||
                 again.find(tovira_app_server::turn::texts::kComputerReadStopped) != std::string::npos;
  EXPECT_TRUE(refused) << again.substr(0, 3000);
  EXPECT_EQ(again.find("element_token"), std::string::npos);
}

}  // namespace
