// Computer use in the running application: the model reads another application's window
// through the desktop's own workers (the accessibility tree with element tokens comes back to
// the model), and the overlay's Stop, clicked on screen, refuses the next action.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

std::string call_text(tovira::testing::ScriptedModelServer& models, std::size_t i) {
  auto calls = models.calls();
  return i < calls.size() ? calls[i].json().dump() : "";
}

OrderedJson rpc(WebDriverPage& page, const std::string& method, const OrderedJson& params) {
  auto answer = page.invoke("desktop_rpc", {{"method", method}, {"params", params}});
  EXPECT_TRUE(answer.ok) << method << ": " << answer.error;
  return answer.value;
}

// The geometry xdotool reports for a window, as X, Y, WIDTH, HEIGHT.
std::map<std::string, int> geometry(tovira::testing::Desktop& desktop, const std::string& id) {
  std::map<std::string, int> out;
  std::string text = desktop.run("xdotool getwindowgeometry --shell " + id);
  for (const char* key : {"X", "Y", "WIDTH", "HEIGHT"}) {
    auto at = text.find(std::string("\n") + key + "=");
    if (at != std::string::npos) out[key] = std::stoi(text.substr(at + std::strlen(key) + 2));
  }
  return out;
}

TEST(ComputerUseWindow, TheModelReadsElementsAndTheOverlaysStopRefusesTheNextAction) {
  tovira::testing::TempHome home;
  chinese(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::Desktop desktop(home.path());

  auto env = desktop.env();
  env.erase("NO_AT_BRIDGE");
  env["GTK_A11Y"] = "atspi";
  tovira::testing::Child factory({"gtk3-widget-factory"}, env, home.path() / "factory.log");
  std::string window;
  for (int i = 0; i < 100 && window.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    window = desktop.run("xdotool search --onlyvisible --pid " + std::to_string(factory.pid()) +
                         " --name '^gtk3-widget-factory$' 2>/dev/null | head -1");
    while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
  }
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(500ms);
  uint32_t pid = uint32_t(factory.pid());
  uint32_t id = uint32_t(std::stoul(window));

  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("computer_get_window_state",
                                                  {{"pid", pid},
                                                   {"window_id", id},
                                                   {"include_accessibility_tree", true},
                                                   {"include_screenshot", false},
                                                   {"max_elements", 60}},
                                                  "call_read")));
  models.push(ScriptedReply::sse(
      tool_call_stream("computer_click", {{"pid", pid}, {"window_id", id}, {"x", 20}, {"y", 20}}, "call_click")));
  models.push(slow({"已停止。"}, 5ms));

  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  // The built-in plugin is off until the user switches it on.
  auto plugins = rpc(page, "plugin/list", OrderedJson::object());
  std::string uuid;
  for (const auto& p : plugins["plugins"])
    if (p.value("pluginId", "") == "tovira.computer-use") uuid = p.value("uuid", "");
  ASSERT_FALSE(uuid.empty()) << plugins.dump();
  rpc(page, "plugin/toggle", {{"uuid", uuid}, {"enabled", true}});

  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "读一下那个窗口");

  // Every computer action is asked for; the read is allowed once.
  ASSERT_TRUE(wait_true(page, "$('.card.approval')", 20s)) << events_text(page);
  click(page, "允许一次");

  // The read went through the desktop's worker: the model's next request holds the tree with
  // element tokens.
  ASSERT_TRUE(wait_true(page, "$('.card.approval')", 30s)) << call_text(models, 1);
  std::string read = call_text(models, 1);
  EXPECT_NE(read.find("element_token"), std::string::npos) << read.substr(0, 2000);
  EXPECT_NE(read.find("gtk3-widget-factory"), std::string::npos);

  // The click waits for its approval. The user pauses computer use from the window: the
  // overlay comes up with Resume and Stop, and its Stop is clicked on screen as a user would.
  auto paused = page.invoke("desktop_computer_control", {{"action", "pause"}});
  ASSERT_TRUE(paused.ok) << paused.error;
  std::string overlay;
  for (int i = 0; i < 100 && overlay.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    overlay = desktop.run("xdotool search --onlyvisible --name '^Tovira Desktop Control$' 2>/dev/null | head -1");
    while (!overlay.empty() && (overlay.back() == '\n' || overlay.back() == ' ')) overlay.pop_back();
  }
  ASSERT_FALSE(overlay.empty()) << page.invoke("desktop_computer_control", {{"action", "status"}}).value.dump();
  auto g = geometry(desktop, overlay);
  ASSERT_EQ(g.size(), 4u);
  std::cerr << "overlay at " << g["X"] << "," << g["Y"] << " " << g["WIDTH"] << "x" << g["HEIGHT"] << "\n";
  screenshot(desktop, "computer-overlay-paused");
  // Stop is the last button of the bar.
  desktop.run("xdotool mousemove " + std::to_string(g["X"] + g["WIDTH"] - 24) + " " +
              std::to_string(g["Y"] + g["HEIGHT"] / 2) + " click 1");
  std::this_thread::sleep_for(1s);
  auto status = page.invoke("desktop_computer_control", {{"action", "status"}});
  EXPECT_NE(status.value.dump().find("\"mode\":\"stopped\""), std::string::npos) << status.value.dump();

  // Allowed now, the click is refused: computer use was stopped.
  click(page, "允许一次");
  ASSERT_TRUE(wait_true(page, "!$('.composer .stop')", 30s));
  std::string after = call_text(models, 2);
  EXPECT_NE(after.find("电脑操作已停止"), std::string::npos) << after.substr(after.size() > 3000 ? after.size() - 3000 : 0);
}

}  // namespace
