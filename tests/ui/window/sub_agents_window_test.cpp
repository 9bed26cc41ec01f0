// Sub-agents in the real window: a scripted parent spawns a child and waits for it; the child
// appears under its parent in the session list with its state, running and then completed, and
// opening it shows its own transcript. A screenshot goes to the build tree's ui/screenshots.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

constexpr const char* kChild = "You are sub-agent ";

ScriptedReply for_parent(std::string body) {
  auto r = ScriptedReply::sse(std::move(body));
  r.unless = kChild;
  return r;
}

// The child row under the current session, and its state.
constexpr const char* kChildRow =
    "(() => { const p = $$('.tree li').find((li) => li.querySelector(':scope > .session "
    ".session-open[aria-current]'));"
    " return p && p.querySelector(':scope > ul > li'); })()";

std::string child_state(WebDriverPage& page) {
  return run(page, std::string("const c = ") + kChildRow +
                       "; if (!c) return 'no child: ' + $('.sidebar').innerText;"
                       " const s = c.querySelector('.agent-state');"
                       " return c.querySelector('.session-title').textContent + ' ' + (s ? s.dataset.status + ' ' + "
                       "s.textContent : 'no state');")
      .get<std::string>();
}

TEST(PageWindow, ASpawnedSubAgentAppearsUnderItsParentWithItsState) {
  tovira::testing::TempHome home;
  chinese(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  models.push(for_parent(tool_call_stream(
      "spawn_agent", {{"task_name", "scout"}, {"message", "look around"}, {"fork_turns", "none"}}, "call_spawn")));
  models.push(for_parent(tool_call_stream("wait_agent", {{"timeout_ms", 60000}}, "call_wait")));
  models.push(for_parent(chat_stream({"子 Agent ", "已经完成。"})));
  // The child answers slowly enough for the page to show it running first.
  auto child = slow({"侦察", "结果：", "一切正常。"}, 700ms);
  child.when = std::string(kChild) + "/root/scout.";
  models.push(child);

  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  auto parent = run(page, "return window.__toviraApp.currentId.value;").get<std::string>();
  send(page, "请派一个子 Agent");

  ASSERT_TRUE(wait_true(page, std::string(kChildRow) + "?.querySelector('.agent-state.running')", 20s))
      << child_state(page) << "\n"
      << events_text(page);
  EXPECT_EQ(child_state(page), "↳ scout running 运行中");
  screenshot(desktop, "sub-agent-running");

  ASSERT_TRUE(wait_true(page, std::string(kChildRow) + "?.querySelector('.agent-state.completed')", 30s))
      << child_state(page) << "\n"
      << events_text(page);
  EXPECT_EQ(child_state(page), "↳ scout completed 已完成");
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('子 Agent 已经完成。'))", 20s))
      << agent_texts(page);
  // The rows of the sub-agent tools say what they did; the tools' own names are their tooltips.
  EXPECT_EQ(run(page, "return $$('.fold.tool .tool-name').map((n) => n.textContent + '|' + n.title);"),
            OrderedJson::array({"启动子 Agent|spawn_agent", "等待子 Agent|wait_agent"}));

  // Opening the child shows its own conversation, not the parent's.
  run(page, std::string("(") + kChildRow + ").querySelector('.session-open').click(); return true;");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentId.value !== " + OrderedJson(parent).dump(), 10s));
  EXPECT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('侦察结果：一切正常。'))", 10s))
      << agent_texts(page);
  EXPECT_FALSE(
      run(page, "return $$('.msg.agent').some((m) => m.textContent.includes('子 Agent 已经完成。'));").get<bool>());
  // Its first turn shows the job the parent gave it, not the orders the server wrapped it in.
  EXPECT_TRUE(wait_true(page,
                        "$('.msg.user .set-up-head')?.textContent === '主 Agent 交给的任务'"
                        " && $('.msg.user .bubble')?.textContent === 'look around'",
                        10s))
      << run(page, "return $('.msg.user')?.innerText;").dump();
  EXPECT_FALSE(run(page, "return $('.msg.user details.set-up-full').open;").get<bool>());
  screenshot(desktop, "sub-agent-opened");
}

}  // namespace
