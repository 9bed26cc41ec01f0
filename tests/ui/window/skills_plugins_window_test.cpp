// The Skills and Plugins views in the running application: a skill folder in the user's home
// is listed and switched off, and the model's next turn no longer hears of it; a plugin with
// a required setting is installed, refused when switched on until the setting is filled in
// its form, then switched on, and its skill reaches the next turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

using tovira::testing::write;

// The instructions and conversation the model was given in request `i`, as text.
std::string messages_of(tovira::testing::ScriptedModelServer& models, std::size_t i) {
  auto calls = models.calls();
  return i < calls.size() ? calls[i].json()["messages"].dump() : "";
}

OrderedJson rpc(WebDriverPage& page, const std::string& method, const OrderedJson& params) {
  auto answer = page.invoke("desktop_rpc", {{"method", method}, {"params", params}});
  EXPECT_TRUE(answer.ok) << method << ": " << answer.error;
  return answer.value;
}

// Whether the server holds the plugin `uuid` as enabled.
bool enabled(WebDriverPage& page, const std::string& uuid) {
  auto listed = rpc(page, "plugin/list", OrderedJson::object());
  for (const auto& p : listed["plugins"])
    if (p.value("uuid", "") == uuid) return p.value("enabled", false);
  ADD_FAILURE() << "no plugin " << uuid << " in " << listed.dump();
  return false;
}

// Sends `text` in the conversation view and waits for the model's answer `answer`.
void turn(WebDriverPage& page, const std::string& text, const std::string& answer) {
  click(page, "对话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text')", 10s));
  send(page, text);
  ASSERT_TRUE(
      wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes(" + OrderedJson(answer).dump() + "))", 30s))
      << agent_texts(page) << "\n"
      << events_text(page);
}

// Clicks the checkbox with this accessible name.
void tick(WebDriverPage& page, const std::string& label) {
  auto ok = run(page, "const c = $(" + OrderedJson("input[aria-label=\"" + label + "\"]").dump() +
                          "); if (!c || c.disabled) return false; c.click(); return true;");
  ASSERT_TRUE(ok.is_boolean() && ok.get<bool>()) << "no checkbox " << label;
}

TEST(SkillsPluginsWindow, ASkillSwitchedOffLeavesTheTurnAndAPluginEnablesOnceItsSettingIsFilled) {
  tovira::testing::TempHome home;
  chinese(home);
  write(home.path() / ".agents/skills/greeter/SKILL.md",
        "---\nname: greeter\ndescription: Greets the user in verse.\n---\nGreet in verse.\n");
  auto bundle = home.path() / "picked/Echo Plugin";
  write(bundle / "plugin.json",
        R"({"id":"echo","name":"Echo","config":{"token":{"type":"string","secret":true,"required":true}}})");
  write(bundle / "skills/echoer/SKILL.md", "---\nname: echoer\ndescription: Echoes words back.\n---\nEcho.\n");

  tovira::testing::ScriptedModelServer models;
  models.push(slow({"第一轮。"}, 5ms));
  models.push(slow({"第二轮。"}, 5ms));
  models.push(slow({"第三轮。"}, 5ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));

  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  ASSERT_NO_FATAL_FAILURE(turn(page, "你好", "第一轮。"));
  EXPECT_NE(messages_of(models, 0).find("greeter: Greets the user in verse."), std::string::npos)
      << messages_of(models, 0).substr(0, 3000);

  // The Skills view lists the folder's skill under its root; switching it off is kept.
  click(page, "技能");
  ASSERT_TRUE(wait_true(page, "$$('.skill-group').some((g) => g.textContent.includes('greeter'))", 10s))
      << run(page, "return document.body.innerText;").dump();
  EXPECT_TRUE(wait_true(page, "$('input[aria-label=\"启用 greeter\"]').checked", 5s));
  ASSERT_NO_FATAL_FAILURE(tick(page, "启用 greeter"));
  ASSERT_TRUE(wait_true(page,
                        "!$('.skills').getAttribute('aria-busy').includes('true') && "
                        "!$('input[aria-label=\"启用 greeter\"]').checked",
                        10s));
  screenshot(desktop, "skills");
  ASSERT_NO_FATAL_FAILURE(turn(page, "再来", "第二轮。"));
  std::string second = messages_of(models, 1);
  EXPECT_EQ(second.find("greeter"), std::string::npos) << second.substr(0, 3000);

  // The plugin folder is installed with the request the view sends after the folder dialog.
  auto installed = rpc(page, "plugin/install", {{"path", bundle.string()}});
  ASSERT_TRUE(installed.contains("uuid")) << installed.dump();
  std::string uuid = installed["uuid"];
  click(page, "插件");
  ASSERT_TRUE(wait_true(page, "$('li.plugin[aria-label=\"Echo\"]')", 10s))
      << run(page, "return document.body.innerText;").dump();
  ASSERT_TRUE(wait_true(page, "$('li.plugin[aria-label=\"Echo\"] input[aria-label=\"token\"]')", 10s));

  // Switching it on is refused while the required setting is empty.
  ASSERT_NO_FATAL_FAILURE(tick(page, "启用 Echo"));
  ASSERT_TRUE(
      wait_true(page, "$$('.plugins [role=alert]').some((e) => e.textContent === '请填写插件的必填配置：token')", 10s))
      << run(page, "return document.body.innerText;").dump();
  EXPECT_FALSE(enabled(page, uuid));

  // Filled in the view's form, the setting is kept as set, and the plugin switches on.
  run(page,
      "const f = $('li.plugin[aria-label=\"Echo\"] form.plugin-settings');"
      "type(f.querySelector('input[aria-label=\"token\"]'), 's3cret');"
      "f.querySelector('button[type=submit]').click(); return true;");
  ASSERT_TRUE(wait_true(page,
                        "$('li.plugin[aria-label=\"Echo\"] input[aria-label=\"token\"]').placeholder === "
                        "'已设置（留空则不修改）' && !$('li.plugin[aria-label=\"Echo\"] .warning')",
                        10s))
      << run(page, "return document.body.innerText;").dump();
  ASSERT_TRUE(wait_true(page, "!$('input[aria-label=\"启用 Echo\"]').disabled", 10s));
  ASSERT_NO_FATAL_FAILURE(tick(page, "启用 Echo"));
  ASSERT_TRUE(wait_true(page, "$('input[aria-label=\"启用 Echo\"]').checked && !$('.plugins [role=alert]')", 10s))
      << run(page, "return document.body.innerText;").dump();
  EXPECT_TRUE(enabled(page, uuid));
  screenshot(desktop, "plugins");

  // The enabled plugin's skill is in the next turn's catalog; the switched-off one stays out.
  ASSERT_NO_FATAL_FAILURE(turn(page, "第三次", "第三轮。"));
  std::string third = messages_of(models, 2);
  EXPECT_NE(third.find("echoer: Echoes words back."), std::string::npos) << third.substr(0, 3000);
  EXPECT_EQ(third.find("greeter"), std::string::npos) << third.substr(0, 3000);
  EXPECT_EQ(third.find("s3cret"), std::string::npos);
}

}  // namespace
