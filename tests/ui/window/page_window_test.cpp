// The packaged page in the real window, driven like a person would: set up a model service,
// start a session, watch a streamed answer, stop a long one, queue two messages behind a
// running one. Screenshots of the window go to the build tree's ui/screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

TEST(PageWindow, ModelServiceSessionStreamStopAndQueue) {
  tovira::testing::TempHome home;
  chinese(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  models.push(slow({"你好，", "这是", "流式", "回答。"}, 60ms));
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && button('模型服务')", 20s));

  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  screenshot(desktop, "providers");

  // A session and a streamed answer.
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "你好");
  ASSERT_TRUE(wait_true(page, "$('.msg.agent.streaming')", 20s)) << "no streamed answer on screen";
  ASSERT_TRUE(wait_true(
      page,
      "!$('.msg.agent.streaming') && $$('.msg.agent').some((m) => m.textContent.includes('你好，这是流式回答。'))",
      20s))
      << agent_texts(page);
  EXPECT_TRUE(wait_true(page, "!$('.composer .stop')", 5s));
  auto first_delta = run(page, "const t = window.__toviraApp.timings; return t.firstDeltaAt - t.turnStartAt;");
  std::cout << "[figure] real window: Enter to first delta on screen " << first_delta.dump()
            << " ms (scripted model server, first piece after 60 ms)" << std::endl;
  screenshot(desktop, "chat");

  // A long answer stopped with the stop button.
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("长文" + std::to_string(i) + " ");
  models.push(slow(many, 50ms));
  send(page, "写一篇长文");
  ASSERT_TRUE(wait_true(page, "$('.msg.agent.streaming') && $('.composer .stop')", 20s));
  ASSERT_TRUE(wait_true(page, "$('.msg.agent.streaming').textContent.includes('长文3')", 20s));
  screenshot(desktop, "streaming");
  click(page, "停止");
  ASSERT_TRUE(wait_true(page, "!$('.composer .stop')", 15s)) << "the turn did not stop";
  EXPECT_FALSE(run(page, "return $$('.msg.agent').some((m) => m.textContent.includes('长文299'));").get<bool>());
  // The stop is told in the conversation, not in a passing message.
  EXPECT_TRUE(wait_true(page, "$('.notice.stopped')", 5s));

  // Two messages queued behind a running one run in order.
  // Long enough for both follow-ups to be queued behind it, even on a busy machine.
  models.push(slow({"第一条", "的回答", "慢慢", "到来", "。"}, 900ms));
  models.push(slow({"第二条的回答。"}, 10ms));
  models.push(slow({"第三条的回答。"}, 10ms));
  send(page, "一");
  ASSERT_TRUE(wait_true(page, "$('.composer .stop')", 20s));
  ASSERT_TRUE(wait_true(page, "button('排队')", 5s));
  send(page, "二");
  send(page, "三");
  EXPECT_TRUE(wait_true(page, "$$('.queue .queued').length === 2", 10s)) << "queue view did not show both messages";
  screenshot(desktop, "queue");
  ASSERT_TRUE(wait_true(
      page, "$$('.msg.agent').some((m) => m.textContent.includes('第三条的回答。')) && !$('.composer .stop')", 40s))
      << agent_texts(page);
  std::string texts = agent_texts(page);
  auto first = texts.find("第一条的回答慢慢到来。");
  auto second = texts.find("第二条的回答。");
  auto third = texts.find("第三条的回答。");
  ASSERT_NE(first, std::string::npos) << texts;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_NE(calls[3].json().dump().find("二"), std::string::npos);
  EXPECT_NE(calls[4].json().dump().find("三"), std::string::npos);
  EXPECT_TRUE(wait_true(page, "!$('.queue')", 5s));
  EXPECT_EQ(run(page, "return $$('.toast.failure').map((t) => t.textContent).join('|');").get<std::string>(), "");

  // The server's search finds the session by a word of an answer, not only of its title.
  run(page, "type($('input.search'), '流式'); return true;");
  ASSERT_TRUE(
      wait_true(page, "window.__toviraApp.search.value && window.__toviraApp.search.value.state === 'done'", 15s))
      << run(page, "return JSON.stringify(window.__toviraApp.search.value);").dump();
  EXPECT_TRUE(wait_true(page, "$$('.tree .session-title').length === 1", 5s));
  run(page, "type($('input.search'), ''); return true;");

  // The open session's context usage is shown in the header.
  EXPECT_TRUE(wait_true(page, "$('.context-gauge .small') && $('.context-gauge .small').textContent.length > 0", 10s));

  // Forking at the second answer gives a new session that ends there.
  auto source = run(page, "return window.__toviraApp.currentId.value;");
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('第二条的回答。'))", 5s));
  run(page,
      "$$('.msg.agent').find((m) => m.textContent.includes('第二条的回答。'))"
      ".querySelector('button[aria-label=\"从这里分叉\"]').click(); return true;");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentId.value !== " + source.dump(), 10s))
      << run(page, "return $$('.toast').map((t) => t.textContent).join('|');").dump();
  EXPECT_TRUE(wait_true(page,
                        "$$('.msg.agent').some((m) => m.textContent.includes('第二条的回答。'))"
                        " && !$$('.msg.agent').some((m) => m.textContent.includes('第三条的回答。'))",
                        10s))
      << agent_texts(page);
  EXPECT_TRUE(wait_true(page, "$$('.tree .session-title').some((t) => t.textContent.endsWith('(fork)'))", 10s));
  // The fork has no parent on the server; the page shows it under its source, marked as a fork.
  EXPECT_TRUE(wait_true(page,
                        "$$('.tree > li').some((li) => li.querySelector(':scope > ul .fork-mark')"
                        " && li.querySelector(':scope > ul .session-title').textContent.endsWith('(fork)'))",
                        10s))
      << run(page, "return $('.tree').innerHTML;").dump();
  screenshot(desktop, "fork");
}

// Sets up a model service and the "always ask" profile, starts a session and sends a message
// the scripted model answers with a write; returns once the approval card is on screen.
void ask_for_write(WebDriverPage& page, tovira::testing::ScriptedModelServer& models) {
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  // Writes inside the workspace are asked for when the approval profile says to always ask.
  click(page, "偏好设置");
  ASSERT_TRUE(wait_true(page, "$$('.profile-name').some((l) => l.textContent.trim() === '始终询问')", 10s));
  run(page,
      "$$('label.check').find((l) => l.querySelector('.profile-name')?.textContent === '始终询问')"
      ".querySelector('input').click();"
      "return true;");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.settings.value.profile === 'always'", 10s));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "把 notes.txt 改写一下");

  ASSERT_TRUE(wait_true(page, "$('.card.approval')", 20s))
      << "no approval card; toasts: " << run(page, "return $$('.toast').map((t) => t.textContent).join('|');").dump()
      << " model calls: " << models.call_count() << " events: " << events_text(page);
  EXPECT_TRUE(wait_true(page, "$('.card.approval').textContent.includes('notes.txt')", 5s))
      << run(page, "return $('.card.approval').textContent;").dump();
}

// notes.txt with these bytes in the default workspace of new sessions.
std::filesystem::path workspace_file(const tovira::testing::TempHome& home, const std::string& bytes) {
  chinese(home);
  auto workspace = home.path() / "tovira";
  std::filesystem::create_directories(workspace);
  auto file = workspace / "notes.txt";
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  return file;
}

// The model asks to write a file: the approval card comes up in the window, the write runs
// once it is allowed, the change is listed in the changes panel, and undoing it there puts
// the file back on disk as it was.
TEST(PageWindow, ApprovedWriteShowsInChangesAndUndoRestoresTheFile) {
  tovira::testing::TempHome home;
  const std::string before = "原来的内容\n第二行\n";
  const std::string after = "模型写的内容\n";
  auto file = workspace_file(home, before);
  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("write_file", {{"path", "notes.txt"}, {"content", after}})));
  models.push(slow({"文件已", "写好。"}, 10ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  ASSERT_NO_FATAL_FAILURE(ask_for_write(page, models));
  // The card shows what the write will do: the file's lines that go and the ones that come.
  EXPECT_TRUE(wait_true(page, "$('.card.approval .diff')", 10s))
      << run(page, "return $('.card.approval').textContent;").dump();
  EXPECT_EQ(run(page, "return $$('.card.approval .diff .del').map((l) => l.textContent).join('|');").get<std::string>(),
            "-原来的内容|-第二行");
  EXPECT_EQ(run(page, "return $$('.card.approval .diff .add').map((l) => l.textContent).join('|');").get<std::string>(),
            "+模型写的内容");
  screenshot(desktop, "approval");
  // Nothing is written before the answer.
  EXPECT_EQ(read_file(file), before);
  click(page, "允许一次");
  ASSERT_TRUE(wait_true(page,
                        "!$('.card.approval') && !$('.composer .stop')"
                        " && $$('.msg.agent').some((m) => m.textContent.includes('文件已写好。'))",
                        30s))
      << agent_texts(page);
  EXPECT_EQ(read_file(file), after);
  ASSERT_EQ(models.calls().size(), 2u);
  // The tool's result went back to the model.
  EXPECT_NE(models.calls()[1].json().dump().find("call_write_1"), std::string::npos);

  click(page, "文件更改");
  ASSERT_TRUE(wait_true(page, "$$('.changes .change').some((c) => c.textContent.includes('notes.txt'))", 10s))
      << run(page, "return $('.panel') ? $('.panel').textContent : '';").dump();
  // A full rewrite shows as its removed and added lines, counted.
  run(page, "$('.changes .change details').open = true; return true;");
  EXPECT_EQ(run(page, "return $('.changes .change .counts').textContent;").get<std::string>(), "+1 −2");
  EXPECT_EQ(run(page, "return $$('.changes .diff .del').map((l) => l.textContent).join('|');").get<std::string>(),
            "-原来的内容|-第二行");
  EXPECT_EQ(run(page, "return $$('.changes .diff .add').map((l) => l.textContent).join('|');").get<std::string>(),
            "+模型写的内容");
  screenshot(desktop, "changes");
  ASSERT_TRUE(wait_true(page, "button('撤销 notes.txt') && !button('撤销 notes.txt').disabled", 10s));
  click(page, "撤销 notes.txt");
  ASSERT_TRUE(wait_true(page, "$$('.changes .change.undone').some((c) => c.textContent.includes('notes.txt'))", 10s))
      << run(page, "return $('.panel').textContent + ' | ' + $$('.toast').map((t) => t.textContent).join('|');").dump();
  EXPECT_EQ(read_file(file), before);
  EXPECT_FALSE(run(page, "return !!button('撤销 notes.txt');").get<bool>());
  EXPECT_EQ(run(page, "return $$('.toast.failure').map((t) => t.textContent).join('|');").get<std::string>(), "");
  EXPECT_TRUE(models.problems().empty());
}

// Two writes of one file, each allowed on its card; "undo all" in the changes panel takes both
// back, the later one first, and the file holds what it held before the turn.
TEST(PageWindow, UndoAllTakesBackEveryChangeOfTheSession) {
  tovira::testing::TempHome home;
  const std::string before = "原来的内容\n";
  auto file = workspace_file(home, before);
  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("write_file", {{"path", "notes.txt"}, {"content", "第一次\n"}})));
  models.push(ScriptedReply::sse(
      tool_call_stream("write_file", {{"path", "notes.txt"}, {"content", "第二次\n"}}, "call_write_2")));
  models.push(slow({"两次都", "写好了。"}, 10ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  ASSERT_NO_FATAL_FAILURE(ask_for_write(page, models));
  click(page, "允许一次");
  // The second card comes once the first write landed and the model asked again.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       (read_file(file) != "第一次\n" || models.call_count() < 2) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(read_file(file), "第一次\n") << events_text(page);
  ASSERT_TRUE(wait_true(page, "$('.card.approval')", 20s)) << events_text(page);
  click(page, "允许一次");
  ASSERT_TRUE(wait_true(page,
                        "!$('.card.approval') && !$('.composer .stop')"
                        " && $$('.msg.agent').some((m) => m.textContent.includes('两次都写好了。'))",
                        30s))
      << agent_texts(page);
  EXPECT_EQ(read_file(file), "第二次\n");

  click(page, "文件更改");
  ASSERT_TRUE(
      wait_true(page, "$$('.changes .change').length === 2 && button('全部撤销') && !button('全部撤销').disabled", 10s))
      << run(page, "return $('.panel') ? $('.panel').textContent : '';").dump();
  click(page, "全部撤销");
  ASSERT_TRUE(wait_true(page, "$$('.changes .change.undone').length === 2", 10s))
      << run(page, "return $('.panel').textContent + ' | ' + $$('.toast').map((t) => t.textContent).join('|');").dump();
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(run(page, "return $$('.toast.failure').map((t) => t.textContent).join('|');").get<std::string>(), "");
  EXPECT_TRUE(models.problems().empty());
}

// Denying the write on its card leaves the file as it was and records no change; the model is
// told and answers on.
TEST(PageWindow, DeniedWriteLeavesTheFileAndListsNoChange) {
  tovira::testing::TempHome home;
  const std::string before = "不要改我\n";
  auto file = workspace_file(home, before);
  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("write_file", {{"path", "notes.txt"}, {"content", "别的\n"}})));
  models.push(slow({"好的，", "不改了。"}, 10ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  ASSERT_NO_FATAL_FAILURE(ask_for_write(page, models));
  click(page, "拒绝");
  ASSERT_TRUE(wait_true(page,
                        "!$('.card.approval') && !$('.composer .stop')"
                        " && $$('.msg.agent').some((m) => m.textContent.includes('好的，不改了。'))",
                        30s))
      << agent_texts(page);
  EXPECT_EQ(read_file(file), before);
  ASSERT_EQ(models.calls().size(), 2u);
  EXPECT_NE(models.calls()[1].json().dump().find("call_write_1"), std::string::npos);
  click(page, "文件更改");
  EXPECT_TRUE(wait_true(page, "$('.panel') && $('.panel').textContent.includes('本会话还没有文件更改')", 10s))
      << run(page, "return $('.panel') ? $('.panel').textContent : '';").dump();
  EXPECT_TRUE(models.problems().empty());
}

// Without a saved language the host tells the model the user's language is English: the page
// says so and speaks English. Choosing Chinese turns the page Chinese and the model is no longer
// told English; choosing English again brings both back. The composer's chip opens the
// approval profile choice with what each profile asks.
TEST(PageWindow, LanguageInForceAndTheProfileChoiceFromTheChip) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  models.push(slow({"好的。"}, 10ms));
  models.push(slow({"Fine."}, 10ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && button('Model services') && button('New session')", 20s))
      << run(page, "return document.body.innerText;").dump();
  EXPECT_EQ(run(page, "return document.documentElement.lang;").get<std::string>(), "en");
  click(page, "Preferences");
  const std::string language_select = "$$('select').find((s) => s.querySelector('option[value=\"zh-CN\"]'))";
  ASSERT_TRUE(wait_true(page, language_select, 10s));
  EXPECT_EQ(run(page, "return " + language_select + ".value;").get<std::string>(), "en");
  run(page, "const s = " + language_select +
                "; s.value = 'zh-CN'; s.dispatchEvent(new Event('change', { bubbles: true })); return true;");
  ASSERT_TRUE(wait_true(page, "button('模型服务') && button('偏好设置')", 10s));
  auto prefs = home.path() / ".config" / "com.tovira.desktop" / "desktop-preferences.json";
  EXPECT_NE(read_file(prefs).find("\"zh-CN\""), std::string::npos) << read_file(prefs);

  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));

  // The chip names the profile in force (nothing saved: automatic) and opens the choice.
  ASSERT_TRUE(
      wait_true(page, "$('.composer button.policy') && $('.composer button.policy').textContent === '自动'", 10s))
      << run(page, "return $('.composer button.policy') && $('.composer button.policy').textContent;").dump();
  run(page, "$('.composer button.policy').click(); return true;");
  ASSERT_TRUE(wait_true(page, "$$('.profile-pop .profile-hint').length === 4", 5s));
  EXPECT_NE(run(page, "return $('.profile-pop').textContent;").get<std::string>().find("工作区内的写入不询问"),
            std::string::npos);
  screenshot(desktop, "profile-choice");
  run(page, "$('.profile-pop input[value=\"on-write\"]').click(); return true;");
  ASSERT_TRUE(wait_true(page, "!$('.profile-pop') && $('.composer button.policy').textContent === '写入时询问'", 10s));
  EXPECT_NE(read_file(prefs).find("\"on-write\""), std::string::npos) << read_file(prefs);

  send(page, "你好");
  ASSERT_TRUE(
      wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('好的。')) && !$('.composer .stop')", 20s))
      << agent_texts(page);
  const std::string english = "The user's interface language is English.";
  ASSERT_EQ(models.calls().size(), 1u);
  EXPECT_EQ(models.calls()[0].json().dump().find(english), std::string::npos);

  click(page, "偏好设置");
  ASSERT_TRUE(wait_true(page, language_select, 10s));
  run(page, "const s = " + language_select +
                "; s.value = 'en'; s.dispatchEvent(new Event('change', { bubbles: true })); return true;");
  ASSERT_TRUE(wait_true(page, "button('Chat') && button('Preferences')", 10s));
  click(page, "Chat");
  ASSERT_TRUE(
      wait_true(page, "$('#composer-text') && $('#composer-text').placeholder.startsWith('Type a message')", 10s));
  send(page, "hello");
  ASSERT_TRUE(
      wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('Fine.')) && !$('.composer .stop')", 20s))
      << agent_texts(page);
  ASSERT_EQ(models.calls().size(), 2u);
  EXPECT_NE(models.calls()[1].json().dump().find(english), std::string::npos);
}

// A port on this machine where nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Failures name their cause and offer the next step: sending without a model, fetching the
// model list of a service nobody answers at, and a turn against a refused connection, whose
// retries show as one notice that updates.
TEST(PageWindow, FailuresNameTheCauseAndOfferTheSettings) {
  tovira::testing::TempHome home;
  chinese(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && button('新建会话')", 20s));
  // Without a service the service form stands where the message box would be; a new session
  // asked for all the same is refused with the cause and the way on.
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('.toast') && button('打开模型服务设置')", 10s))
      << run(page, "return $$('.toast').map((t) => t.textContent).join('|');").dump();
  auto toast = run(page, "return $('.toast').textContent;").get<std::string>();
  EXPECT_EQ(toast.find("invalid model configuration"), std::string::npos) << toast;
  EXPECT_NE(toast.find("还没有可用的模型"), std::string::npos) << toast;
  click(page, "打开模型服务设置");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.view.value === 'providers'", 5s));

  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
  ASSERT_NO_FATAL_FAILURE(add_service(page, "拒绝连接", url));
  click(page, "获取模型列表");
  ASSERT_TRUE(wait_true(page, "$('form.form [role=alert]')", 20s));
  auto alert = run(page, "return $('form.form [role=alert]').textContent;").get<std::string>();
  EXPECT_NE(alert.find("拉取模型清单失败"), std::string::npos) << alert;
  EXPECT_NE(alert.find(url), std::string::npos) << alert;
  EXPECT_NE(alert.find("请检查接口地址"), std::string::npos) << alert;

  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "你好");
  ASSERT_TRUE(wait_true(page, "$('.notice.retry')", 20s)) << events_text(page);
  int most = 0;
  std::string last_retry;
  for (auto end = std::chrono::steady_clock::now() + 40s;
       std::chrono::steady_clock::now() < end && run(page, "return !!$('.composer .stop');").get<bool>();) {
    auto seen = run(page, "return $$('.notice.retry').map((n) => n.textContent);");
    most = std::max(most, static_cast<int>(seen.size()));
    if (!seen.empty()) last_retry = seen.back().get<std::string>();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(most, 1) << "retry notices stacked: " << events_text(page);
  EXPECT_NE(last_retry.find("（4/4）"), std::string::npos) << last_retry;
  EXPECT_NE(last_retry.find(url), std::string::npos) << last_retry;
  ASSERT_TRUE(wait_true(page, "$('.notice.error')", 10s)) << events_text(page);
  // No retry is coming once the turn has ended: its notice went with it.
  EXPECT_TRUE(wait_true(page, "!$('.notice.retry')", 5s))
      << run(page, "return $$('.notice').map((n) => n.textContent).join('|');").dump();
  auto end_notice = run(page, "return $('.notice.error').textContent;").get<std::string>();
  EXPECT_NE(end_notice.find(url), std::string::npos) << end_notice;
  ASSERT_TRUE(wait_true(page, "$('.notice.error button')", 5s));
  screenshot(desktop, "failures");
  run(page, "$('.notice.error button').click(); return true;");
  EXPECT_TRUE(wait_true(page, "window.__toviraApp.view.value === 'providers'", 5s));
}

// The transcript's scroller, as the page lays it out: how far its view is from the bottom, and
// where the newest rows sit in it.
constexpr const char* kTranscriptView = R"JS(
const list = () => $('.vlist');
const gap = () => { const s = list(); return s.scrollHeight - s.scrollTop - s.clientHeight; };
// A row is shown when it is in the DOM and intersects the view.
const shown = (el) => { if (!el) return false; const r = el.getBoundingClientRect(), v = list().getBoundingClientRect(); return r.bottom > v.top && r.top < v.bottom; };
const lastRow = () => { const rows = $$('.vlist .vrow'); return rows[rows.length - 1]; };
)JS";

OrderedJson view(WebDriverPage& page, const std::string& body) {
  return run(page, std::string(kTranscriptView) + body);
}

bool wait_view(WebDriverPage& page, const std::string& expr, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    try {
      auto v = view(page, "return !!(" + expr + ");");
      if (v.is_boolean() && v.get<bool>()) return true;
    } catch (...) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string view_state(WebDriverPage& page) {
  return view(page,
              "const s = list(); return JSON.stringify({top: s.scrollTop, height: s.scrollHeight, client: "
              "s.clientHeight,"
              " rows: $$('.vlist .vrow').length, items: "
              "window.__toviraApp.transcript(window.__toviraApp.currentId.value).ids.value.length,"
              " last: lastRow() && lastRow().textContent.slice(0, 40), gap: gap(),"
              " user: shown($$('.msg.user').find((m) => m.textContent.includes('最后的问题'))),"
              " agent: shown($$('.msg.agent').find((m) => m.textContent.includes('最后的回答。'))),"
              " tail: lastRow() && list().getBoundingClientRect().bottom - lastRow().getBoundingClientRect().bottom});")
      .dump();
}

// One exchange through the composer; returns once the answer is on screen and the turn is over.
void exchange(WebDriverPage& page, const std::string& text, const std::string& answer_part) {
  send(page, text);
  ASSERT_TRUE(wait_true(page,
                        "!$('.composer .stop') && window.__toviraApp.transcript(window.__toviraApp.currentId.value)"
                        ".ids.value.some((id) => (window.__toviraApp.transcript(window.__toviraApp.currentId.value)"
                        ".get(id).value.item.text || '').includes(" +
                            OrderedJson(answer_part).dump() + "))",
                        20s))
      << agent_texts(page)
      << " toasts: " << run(page, "return $$('.toast').map((t) => t.textContent).join('|');").dump()
      << " events: " << events_text(page);
}

// Rows of very different heights: long answers above a short last exchange. The newest rows are
// drawn and in view at the bottom, also after the session is opened again; a streamed answer is
// followed until the reader scrolls up, "回到最新" follows it again, and stopping the turn shows
// a stop, not an error with the recovery banner.
TEST(PageWindow, TallRowsNewestRowsFollowingAndStop) {
  tovira::testing::TempHome home;
  chinese(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  const int kTurns = 10;
  for (int i = 0; i < kTurns; ++i) {
    std::string answer;
    if (i % 2 == 0) {
      for (int line = 0; line < 60; ++line)
        answer += "长回答" + std::to_string(i) + " 第" + std::to_string(line) + "行\n\n";
    } else {
      answer = "短回答" + std::to_string(i) + "。";
    }
    models.push(ScriptedReply::sse(chat_stream({answer})));
    ASSERT_NO_FATAL_FAILURE(
        exchange(page, "问题" + std::to_string(i),
                 i % 2 == 0 ? "长回答" + std::to_string(i) + " 第59行" : "短回答" + std::to_string(i) + "。"));
  }
  models.push(slow({"最后的", "回答。"}, 10ms));
  ASSERT_NO_FATAL_FAILURE(exchange(page, "最后的问题", "最后的回答。"));

  auto newest_in_view = [&] {
    return wait_view(page,
                     "gap() < 48 && shown($$('.msg.user').find((m) => m.textContent.includes('最后的问题')))"
                     " && shown($$('.msg.agent').find((m) => m.textContent.includes('最后的回答。')))"
                     " && list().getBoundingClientRect().bottom - lastRow().getBoundingClientRect().bottom < 48",
                     10s);
  };
  EXPECT_TRUE(newest_in_view()) << view_state(page);
  screenshot(desktop, "tall-rows");

  // Opened again from the sidebar, after another session.
  auto first = run(page, "return window.__toviraApp.currentId.value;");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentId.value !== " + first.dump(), 10s));
  run(page, "window.__toviraApp.openSession(" + first.dump() + "); return true;");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentId.value === " + first.dump(), 10s));
  EXPECT_TRUE(newest_in_view()) << view_state(page);

  // A long answer streams: the view stays at its bottom.
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) many.push_back("流" + std::to_string(i) + "\n\n");
  models.push(slow(many, 40ms));
  send(page, "写一篇长文");
  ASSERT_TRUE(
      wait_true(page, "$('.msg.agent.streaming') && $('.msg.agent.streaming').textContent.includes('流20')", 20s));
  auto following = [&] {
    // The growing end of the answer is on screen.
    return view(page,
                "const r = $('.msg.agent.streaming').getBoundingClientRect(), v = list().getBoundingClientRect();"
                " return gap() < 48 && r.bottom > v.top && r.bottom <= v.bottom + 2;")
        .get<bool>();
  };
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(following()) << "sample " << i << ": " << view_state(page);
  }

  // The reader scrolls up: the view stays where the reader put it while the answer grows.
  view(page,
       "const s = list(); s.dispatchEvent(new WheelEvent('wheel', {deltaY: -400, bubbles: true, cancelable: true}));"
       " s.scrollTop = Math.max(0, s.scrollTop - 1500); return true;");
  ASSERT_TRUE(wait_true(page, "button('回到最新')", 5s)) << view_state(page);
  auto top_before = view(page, "return list().scrollTop;").get<double>();
  std::this_thread::sleep_for(1200ms);
  EXPECT_NEAR(view(page, "return list().scrollTop;").get<double>(), top_before, 2.0) << view_state(page);
  EXPECT_GT(view(page, "return gap();").get<double>(), 200.0) << view_state(page);

  // "回到最新" follows the answer again.
  click(page, "回到最新");
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(following()) << "after jump, sample " << i << ": " << view_state(page);
  }
  EXPECT_FALSE(run(page, "return !!button('回到最新');").get<bool>());

  // Stopping: the conversation tells a stop; no error, no recovery banner, also when the
  // session is opened again.
  click(page, "停止");
  ASSERT_TRUE(wait_true(page, "!$('.composer .stop')", 15s)) << "the turn did not stop";
  EXPECT_TRUE(wait_true(page, "$$('.notice.stopped').some((n) => n.textContent.trim() === '已停止')", 5s));
  EXPECT_FALSE(run(page, "return !!$('.notice.error');").get<bool>());
  auto no_banner = [&] {
    return wait_true(page,
                     "window.__toviraApp.currentWork.value && !window.__toviraApp.currentWork.value.pending"
                     ".some((e) => e.state === 'uncertain') && !$('.banner')",
                     10s);
  };
  EXPECT_TRUE(no_banner()) << run(page, "return JSON.stringify(window.__toviraApp.currentWork.value);").dump();
  run(page, "window.__toviraApp.openSession(" + first.dump() + "); return true;");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(no_banner()) << run(page, "return JSON.stringify(window.__toviraApp.currentWork.value);").dump();
  EXPECT_EQ(run(page, "return $$('.toast.failure').map((t) => t.textContent).join('|');").get<std::string>(), "");
}

// An unsent draft waits in its session while the user is elsewhere, and the session open when
// the application quit is open again at its next start.
TEST(PageWindow, DraftsStayAndTheLastSessionReopensAfterARestart) {
  tovira::testing::TempHome home;
  chinese(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  std::string first;
  {
    auto page = desktop.drive();
    ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
    click(page, "对话");
    click(page, "新建会话");
    ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
    models.push(slow({"第一个会话的", "回答。"}, 10ms));
    ASSERT_NO_FATAL_FAILURE(exchange(page, "你好", "第一个会话的回答。"));
    first = run(page, "return window.__toviraApp.currentId.value;").get<std::string>();
    run(page, "type($('#composer-text'), '第一个会话的草稿'); return true;");
    click(page, "新建会话");
    ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentId.value !== " + OrderedJson(first).dump(), 10s));
    EXPECT_TRUE(wait_true(page, "$('#composer-text').value === ''", 5s));
    run(page, "type($('#composer-text'), '第二个会话的草稿'); return true;");
    // Another view and back: the draft is still there.
    click(page, "模型服务");
    ASSERT_TRUE(wait_true(page, "!$('#composer-text')", 5s));
    click(page, "对话");
    EXPECT_TRUE(wait_true(page, "$('#composer-text') && $('#composer-text').value === '第二个会话的草稿'", 5s))
        << run(page,
               "return JSON.stringify({value: $('#composer-text') && $('#composer-text').value,"
               " id: window.__toviraApp.currentId.value});")
               .dump();
    run(page, "window.__toviraApp.openSession(" + OrderedJson(first).dump() + "); return true;");
    EXPECT_TRUE(wait_true(page, "$('#composer-text').value === '第一个会话的草稿'", 5s))
        << run(page, "return $('#composer-text').value;").dump();
    // The drafts are written a moment after the last change, as a user's quit comes.
    std::this_thread::sleep_for(500ms);
  }
  // The application quits with the first session open, and starts again.
  ASSERT_TRUE(desktop.wait_window(false, 20s));
  auto page = desktop.drive();
  EXPECT_TRUE(
      wait_true(page, "window.__toviraApp && window.__toviraApp.currentId.value === " + OrderedJson(first).dump(), 15s))
      << run(page, "return String(window.__toviraApp && window.__toviraApp.currentId.value);").dump();
  EXPECT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('第一个会话的回答。'))", 10s))
      << agent_texts(page);
  // The unsent text is still in its session's box, and the other session's in its own.
  EXPECT_TRUE(wait_true(page, "$('#composer-text') && $('#composer-text').value === '第一个会话的草稿'", 10s))
      << run(page, "return $('#composer-text') && $('#composer-text').value;").dump()
      << run(page, "return String(localStorage.getItem('tovira.drafts'));").dump();
}

}  // namespace
