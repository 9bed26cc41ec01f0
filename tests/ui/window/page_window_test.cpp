// The packaged page in the real window, driven like a person would: set up a model service,
// start a session, watch a streamed answer, stop a long one, queue two messages behind a
// running one. Screenshots of the window go to the build tree's ui/screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using tovira::testing::OrderedJson;
using tovira::testing::ScriptedReply;
using tovira::testing::WebDriverPage;

// An OpenAI chat-completions stream of these pieces, one event per piece.
std::string chat_stream(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    OrderedJson chunk = {{"id", "c1"}, {"choices", OrderedJson::array({{{"index", 0}, {"delta", {{"content", p}}}}})}};
    out += "data: " + chunk.dump() + "\n\n";
  }
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
         "\n\n";
  out += R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})"
         "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

ScriptedReply slow(const std::vector<std::string>& pieces, std::chrono::milliseconds delay) {
  ScriptedReply r = ScriptedReply::sse(chat_stream(pieces), 64);
  r.chunk_delay = delay;
  return r;
}

// Helpers every script gets: query by selector or by a button's text, and typing that the
// page's input handlers see.
constexpr const char* kHelpers = R"JS(
const $ = (s) => document.querySelector(s);
const $$ = (s) => Array.from(document.querySelectorAll(s));
const button = (text) => $$("button").find((b) => b.textContent.trim() === text || b.getAttribute("aria-label") === text);
const type = (el, v) => { el.value = v; el.dispatchEvent(new Event("input", { bubbles: true })); };
const enter = (el) => el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
)JS";

OrderedJson run(WebDriverPage& page, const std::string& body) { return page.execute(std::string(kHelpers) + body); }

bool wait_true(WebDriverPage& page, const std::string& expr, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    try {
      auto v = run(page, "return !!(" + expr + ");");
      if (v.is_boolean() && v.get<bool>()) return true;
    } catch (...) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void click(WebDriverPage& page, const std::string& text) {
  auto ok =
      run(page, "const b = button(" + OrderedJson(text).dump() + "); if (!b) return false; b.click(); return true;");
  ASSERT_TRUE(ok.is_boolean() && ok.get<bool>()) << "no button " << text;
}

void send(WebDriverPage& page, const std::string& text) {
  run(page, "const t = $('#composer-text'); type(t, " + OrderedJson(text).dump() + "); enter(t); return true;");
}

void screenshot(tovira::testing::Desktop& desktop, const std::string& name) {
  // The window's pixels follow the page a few frames later.
  std::this_thread::sleep_for(600ms);
  std::filesystem::path dir = std::filesystem::path(TOVIRA_BINARY_DIR) / "ui" / "screenshots";
  std::filesystem::create_directories(dir);
  desktop.run("import -window root '" + (dir / ("window-" + name + ".png")).string() + "'");
}

std::string agent_texts(WebDriverPage& page) {
  return run(page, "return $$('.msg.agent').map((m) => m.textContent.trim()).join('|');").get<std::string>();
}

TEST(PageWindow, ModelServiceSessionStreamStopAndQueue) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  models.push(slow({"你好，", "这是", "流式", "回答。"}, 60ms));
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && button('模型服务')", 20s));

  // A model service pointing at the scripted model server.
  click(page, "模型服务");
  ASSERT_TRUE(wait_true(page, "button('添加模型服务')", 10s));
  click(page, "添加模型服务");
  ASSERT_TRUE(wait_true(page, "$('form.form input')", 10s));
  run(page,
      "const f = $('form.form'); type(f.querySelector('input'), '脚本模型');"
      "type(f.querySelector('input[type=url]'), " +
          OrderedJson(models.base_url() + "/v1").dump() +
          ");"
          "type(f.querySelector('input[type=password]'), 'sk-test');"
          "type(f.querySelector('textarea'), 'm');"
          "f.querySelector('button[type=submit]').click(); return true;");
  ASSERT_TRUE(wait_true(page, "$$('.settings-list .entry').some((e) => e.textContent.includes('脚本模型'))", 10s));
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
  // The interruption is told in the conversation, not in a passing message.
  EXPECT_TRUE(wait_true(page, "$('.notice.error')", 5s));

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
  EXPECT_EQ(run(page, "return $$('.toast').map((t) => t.textContent).join('|');").get<std::string>(), "");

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
  screenshot(desktop, "fork");
}

}  // namespace
