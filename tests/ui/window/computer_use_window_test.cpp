// Computer use in the running application: the user switches the built-in plugin on, allows
// the model's read of another application's window, and the read goes through the desktop's
// own worker processes: the accessibility tree with element tokens comes back to the model.
#include <gtest/gtest.h>

#include <string>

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

  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("computer_get_window_state",
                                                  {{"pid", pid},
                                                   {"window_id", id},
                                                   {"include_accessibility_tree", true},
                                                   {"include_screenshot", false},
                                                   {"max_elements", 60}},
                                                  "call_read")));
  models.push(slow({"读好了。"}, 5ms));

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
  // element tokens, and the turn ends with the model's answer.
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('读好了。'))", 30s))
      << agent_texts(page);
  std::string read = messages_of(models, 1);
  EXPECT_NE(read.find("element_token"), std::string::npos) << read.substr(0, 2000);
  EXPECT_NE(read.find("gtk3-widget-factory"), std::string::npos) << read.substr(0, 2000);
  EXPECT_EQ(models.call_count(), 2u);
}

}  // namespace
