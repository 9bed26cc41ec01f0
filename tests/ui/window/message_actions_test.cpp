// The actions on a message in the real window: reached from the keyboard, an edited question
// resent in a fork that the server cuts before it, and an answer regenerated the same way;
// the model sees the conversation up to the cut and the new text. Screenshots of the actions
// in the light and the dark theme go to the build tree's ui/screenshots.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

// The request the model got, as text, for looking for what the conversation held.
std::string call_text(tovira::testing::ScriptedModelServer& models, std::size_t i) {
  auto calls = models.calls();
  return i < calls.size() ? calls[i].json().dump() : "";
}

std::string user_texts(WebDriverPage& page) {
  return run(page, "return $$('.msg.user .bubble').map((m) => m.textContent.trim()).join('|');").get<std::string>();
}

TEST(PageWindow, MessageActionsEditResendAndRegenerateInAFork) {
  tovira::testing::TempHome home;
  chinese(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  models.push(slow({"第一个", "回答。"}, 5ms));
  models.push(slow({"第二个", "回答。"}, 5ms));
  models.push(slow({"改过之后的", "回答。"}, 5ms));
  models.push(slow({"重新生成的", "回答。"}, 5ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "第一问");
  ASSERT_TRUE(wait_true(
      page, "$$('.msg.agent').some((m) => m.textContent.includes('第一个回答。')) && !$('.composer .stop')", 20s))
      << agent_texts(page);
  send(page, "第二问");
  ASSERT_TRUE(wait_true(
      page, "$$('.msg.agent').some((m) => m.textContent.includes('第二个回答。')) && !$('.composer .stop')", 20s))
      << agent_texts(page);
  auto source = run(page, "return window.__toviraApp.currentId.value;");

  // Focus on an action shows the row; the actions are in the tab order, in this order.
  run(page,
      "$$('.msg.agent').find((m) => m.textContent.includes('第二个回答。')).querySelector('.msg-actions "
      "button').focus();"
      " return true;");
  EXPECT_TRUE(wait_true(page,
                        "getComputedStyle($$('.msg.agent').find((m) => m.textContent.includes('第二个回答。'))"
                        ".querySelector('.msg-actions')).opacity === '1'",
                        5s));
  EXPECT_EQ(run(page,
                "return Array.from($$('.msg.agent').find((m) => m.textContent.includes('第二个回答。'))"
                ".querySelectorAll('.msg-actions button')).map((b) => b.getAttribute('aria-label') + ':' + "
                "b.tabIndex).join('|');")
                .get<std::string>(),
            "复制消息:0|重新生成:0|从这里分叉:0");
  screenshot(desktop, "message-actions-light");
  run(page, "document.documentElement.dataset.theme = 'dark'; return true;");
  screenshot(desktop, "message-actions-dark");
  run(page, "delete document.documentElement.dataset.theme; return true;");

  // Edit the second question: Enter resends it in a fork that ends with the first answer.
  run(page,
      "$$('.msg.user').find((m) => m.textContent.includes('第二问'))"
      ".querySelector('button[aria-label=\"编辑并重新发送\"]').click(); return true;");
  ASSERT_TRUE(wait_true(
      page, "document.activeElement && document.activeElement.getAttribute('aria-label') === '编辑消息'", 5s));
  run(page, "const t = document.activeElement; type(t, '改过的第二问'); enter(t); return true;");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentId.value !== " + source.dump(), 10s))
      << run(page, "return $$('.toast').map((t) => t.textContent).join('|');").dump();
  ASSERT_TRUE(wait_true(
      page, "$$('.msg.agent').some((m) => m.textContent.includes('改过之后的回答。')) && !$('.composer .stop')", 20s))
      << agent_texts(page);
  EXPECT_EQ(user_texts(page), "第一问|改过的第二问");
  EXPECT_EQ(agent_texts(page).find("第二个回答。"), std::string::npos) << agent_texts(page);
  std::string edited = call_text(models, 2);
  EXPECT_NE(edited.find("第一个回答。"), std::string::npos);
  EXPECT_NE(edited.find("改过的第二问"), std::string::npos);
  EXPECT_EQ(edited.find("第二个回答。"), std::string::npos);
  EXPECT_EQ(edited.find("\"第二问\""), std::string::npos);

  // Regenerate the new answer: another fork, the same question, a new answer.
  auto fork = run(page, "return window.__toviraApp.currentId.value;");
  run(page,
      "$$('.msg.agent').find((m) => m.textContent.includes('改过之后的回答。'))"
      ".querySelector('button[aria-label=\"重新生成\"]').click(); return true;");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentId.value !== " + fork.dump(), 10s));
  ASSERT_TRUE(wait_true(
      page, "$$('.msg.agent').some((m) => m.textContent.includes('重新生成的回答。')) && !$('.composer .stop')", 20s))
      << agent_texts(page);
  EXPECT_EQ(user_texts(page), "第一问|改过的第二问");
  EXPECT_EQ(agent_texts(page).find("改过之后的回答。"), std::string::npos) << agent_texts(page);
  std::string again = call_text(models, 3);
  EXPECT_NE(again.find("改过的第二问"), std::string::npos);
  EXPECT_EQ(again.find("改过之后的回答。"), std::string::npos);
  // The source session keeps its conversation.
  run(page, "window.__toviraApp.openSession(" + source.dump() + "); return true;");
  EXPECT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('第二个回答。'))", 10s))
      << agent_texts(page);
  EXPECT_EQ(run(page, "return $$('.toast.failure').map((t) => t.textContent).join('|');").get<std::string>(), "");
  EXPECT_TRUE(models.problems().empty());
}

// A stopped answer is kept as far as it came: wherever the conversation is drawn again from
// what is stored (a version made after it, the window reloaded, the first version opened
// again), the stop is still told right after it, so the cut answer never reads as complete.
TEST(PageWindow, AStoppedAnswerIsToldAsStoppedWhenDrawnAgain) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  models.push(long_words());
  models.push(slow({"Next answer."}, 5ms));
  models.push(slow({"Regenerated answer."}, 5ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);
  send(page, "a long one");
  ASSERT_TRUE(
      wait_true(page, "$('.msg.agent.streaming') && $('.msg.agent.streaming').textContent.includes('word3')", 20s))
      << agent_texts(page);
  pointer_click(desktop, page, "$('.composer .stop')");
  ASSERT_TRUE(wait_true(page, "!$('.composer .stop') && $('.notice.stopped')", 15s)) << agent_texts(page);
  send(page, "next");
  ASSERT_TRUE(wait_true(
      page, "$$('.msg.agent').some((m) => m.textContent.includes('Next answer.')) && !$('.composer .stop')", 20s))
      << agent_texts(page);
  // The notice of the stop follows the cut answer's row, and nothing else says it.
  const std::string told =
      "(() => { const m = $$('.msg.agent').find((m) => m.textContent.includes('word3'));"
      " const next = m && m.closest('.vrow') && m.closest('.vrow').nextElementSibling;"
      " return !!next && !!next.querySelector('.notice.stopped') && $$('.notice.stopped').length === 1; })()";
  ASSERT_TRUE(wait_true(page, told, 5s));
  auto first = run(page, "return window.__toviraApp.currentId.value;");

  // A version made after it: the next answer regenerated, with the real pointer.
  pointer_click(desktop, page,
                "$$('.msg.agent').find((m) => m.textContent.includes('Next answer.'))"
                ".querySelector('button[aria-label=\"Regenerate\"]')");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentId.value !== " + first.dump(), 10s));
  ASSERT_TRUE(wait_true(page,
                        "$$('.msg.agent').some((m) => m.textContent.includes('Regenerated answer.')) && "
                        "!$('.composer .stop')",
                        20s))
      << agent_texts(page);
  EXPECT_TRUE(wait_true(page, told, 5s)) << agent_texts(page);

  // Reloaded, the version open is drawn from what is stored.
  page.navigate("tovira://localhost/index.html");
  ASSERT_TRUE(
      wait_true(page, "window.__toviraApp && $$('.msg.agent').some((m) => m.textContent.includes('word3'))", 20s));
  EXPECT_TRUE(wait_true(page, told, 5s)) << agent_texts(page);
  // And so is the first version, opened again.
  run(page, "window.__toviraApp.openSession(" + first.dump() + "); return true;");
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('Next answer.'))", 10s));
  EXPECT_TRUE(wait_true(page, told, 5s)) << agent_texts(page);
}

}  // namespace
