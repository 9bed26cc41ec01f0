// The agent's browser in the running application: the model opens a loopback page in a
// built-in window, reads its numbered controls, types and clicks, follows a link, goes
// back, and is refused addresses with credentials, the application's own page host and
// the application's own loopback listener.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/desktop_session.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::Reply;
using Path = std::filesystem::path;

constexpr const char* kFormPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>表单页</title></head>
<body><h1>问候</h1>
<label for="name">名字</label><input id="name" type="text">
<button id="go" onclick="document.getElementById('out').textContent = '你好，' + document.getElementById('name').value">问好</button>
<p id="out">尚未问好</p>
<a href="/second">下一页</a>
<a href="/report.txt">报告</a>
</body></html>)";

constexpr const char* kSecondPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>第二页</title></head>
<body><p>这是第二页</p></body></html>)";

std::string messages_of(tovira::testing::ScriptedModelServer& models, std::size_t i) {
  auto calls = models.calls();
  if (i >= calls.size()) return "";
  auto body = calls[i].json();
  return body["messages"].dump();
}

// The preferences of a user who switched the built-in browser on and lets the agent act.
void browser_on(const tovira::testing::TempHome& home) {
  auto dir = home.path() / ".config" / "com.tovira.desktop";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "desktop-preferences.json")
      << R"({"language":"zh-CN","browser":true,"browserBackend":"builtin","profile":"bypass"})";
}

TEST(BrowserWindow, TheModelDrivesALoopbackPageInABuiltInWindow) {
  tovira::testing::TempHome home;
  browser_on(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::Desktop desktop(home.path());

  // What the downloads folder already holds: the report's name, and its first number as a
  // link planted towards a file elsewhere.
  Path downloads_dir = home.path() / "Downloads";
  std::filesystem::create_directories(downloads_dir);
  std::ofstream(downloads_dir / "report.txt") << "earlier";
  std::ofstream(home.path() / "victim.txt") << "untouched";
  std::filesystem::create_symlink(home.path() / "victim.txt", downloads_dir / "report (1).txt");

  LoopbackHttpServer site;
  site.route("GET", "/form", [](const auto&) { return Reply::text(200, kFormPage, "text/html; charset=utf-8"); });
  site.route("GET", "/report.txt", [](const auto&) { return Reply::text(200, "报告内容"); });
  site.route("GET", "/second", [](const auto&) { return Reply::text(200, kSecondPage, "text/html; charset=utf-8"); });
  const std::string form = site.url("/form");
  const std::string port = std::to_string(site.port());

  // Every snapshot takes the next block of 64 numbers: 1, 65, 129, ...
  tovira::testing::ScriptedModelServer models;
  auto call = [&](const std::string& tool, const OrderedJson& args, int n) {
    models.push(ScriptedReply::sse(tool_call_stream(tool, args, "call_" + std::to_string(n))));
  };
  call("browser_navigate", {{"url", form}}, 1);
  call("browser_type", {{"index", 1}, {"text", "Tovira"}}, 2);
  call("browser_click", {{"index", 66}}, 3);
  call("browser_click", {{"index", 131}}, 4);
  call("browser_back", OrderedJson::object(), 5);
  call("browser_screenshot", OrderedJson::object(), 51);
  models.push(slow({"看完了。"}, 5ms));
  // A second turn: the report link saved into the downloads folder, then addresses the
  // agent's browser refuses.
  call("browser_download", {{"index", 260}}, 60);
  call("browser_navigate", {{"url", "http://user:pw@127.0.0.1:" + port + "/form"}}, 6);
  call("browser_navigate", {{"url", "http://tovira.localhost./index.html"}}, 7);
  call("browser_navigate", {{"url", "http://127.0.0.1:17891/extension"}}, 8);
  models.push(slow({"都打不开。"}, 5ms));

  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "打开那个网页");
  auto answered = [&](const std::string& text) {
    return wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('" + text + "'))", 90s);
  };
  ASSERT_TRUE(answered("看完了。")) << models.call_count() << " model calls; last saw: "
                                    << messages_of(models, models.call_count() - 1).substr(0, 3000);
  ASSERT_EQ(models.call_count(), 7u);
  send(page, "再打开这几个地址");
  ASSERT_TRUE(answered("都打不开。")) << models.call_count() << " model calls; last saw: "
                                      << messages_of(models, models.call_count() - 1).substr(0, 3000);
  ASSERT_EQ(models.call_count(), 12u);

  // The first snapshot: title, address, the numbered controls and the page text.
  std::string opened = messages_of(models, 1);
  EXPECT_NE(opened.find("表单页\\n" + form), std::string::npos) << opened;
  EXPECT_NE(opened.find("[1] input/text 名字"), std::string::npos) << opened;
  EXPECT_NE(opened.find("[2] button 问好"), std::string::npos) << opened;
  EXPECT_NE(opened.find("[3] a 下一页"), std::string::npos) << opened;
  EXPECT_NE(opened.find("[4] a 报告"), std::string::npos) << opened;
  EXPECT_NE(opened.find("尚未问好"), std::string::npos) << opened;
  // Typing answers with the next block's numbers; the click changed the page.
  EXPECT_NE(messages_of(models, 2).find("[66] button 问好"), std::string::npos) << messages_of(models, 2);
  std::string clicked = messages_of(models, 3);
  EXPECT_NE(clicked.find("你好，Tovira"), std::string::npos) << clicked;
  EXPECT_NE(clicked.find("[131] a 下一页"), std::string::npos) << clicked;
  // The link was followed, and back returned to the form.
  EXPECT_NE(messages_of(models, 4).find("第二页\\n" + site.url("/second")), std::string::npos)
      << messages_of(models, 4);
  EXPECT_NE(messages_of(models, 5).find("表单页\\n" + form), std::string::npos) << messages_of(models, 5);
  // Refused before any window is asked.
  // The screenshot of the window reached the model as a picture.
  std::string pictured = messages_of(models, 6);
  EXPECT_NE(pictured.find("data:image/"), std::string::npos) << pictured.substr(pictured.rfind("call_51"), 600);
  // The download landed under the next free number: the name and its first number (a link
  // planted by someone else) were neither replaced nor followed.
  Path downloads = home.path() / "Downloads";
  std::string saved = messages_of(models, 8);
  EXPECT_NE(saved.find("浏览器已确认下载完成"), std::string::npos) << saved.substr(saved.rfind("call_60"), 800);
  EXPECT_NE(saved.find("report (2).txt"), std::string::npos) << saved.substr(saved.rfind("call_60"), 800);
  EXPECT_EQ(read_file(downloads / "report (2).txt"), "报告内容");
  EXPECT_EQ(read_file(downloads / "report.txt"), "earlier");
  EXPECT_EQ(read_file(home.path() / "victim.txt"), "untouched");
  for (const auto& entry : std::filesystem::directory_iterator(downloads))
    EXPECT_EQ(entry.path().filename().string().find(".tovira-download-"), std::string::npos) << entry.path();
  EXPECT_NE(messages_of(models, 9).find("浏览器只支持不含凭据的 HTTP(S) 网页"), std::string::npos);
  EXPECT_NE(messages_of(models, 10).find("浏览器只支持不含凭据的 HTTP(S) 网页"), std::string::npos);
  EXPECT_NE(messages_of(models, 11).find("这个地址无法在 Tovira 浏览器中打开"), std::string::npos)
      << messages_of(models, 11);

  // The pages came from the loopback server, through the window.
  std::size_t second = 0;
  for (const auto& r : site.requests())
    if (r.path == "/second") ++second;
  EXPECT_GE(second, 1u);
}

constexpr const char* kOrderPage = R"html(<!doctype html><html><head><meta charset="utf-8"><title>点单</title></head>
<body>
<input id="who" type="text" aria-label="姓名">
<select id="size" aria-label="杯型"><option value="s">小杯</option><option value="m">中杯</option><option value="l">大杯</option></select>
<button id="order" onclick="setTimeout(() => { document.getElementById('done').textContent = '已下单：' + document.getElementById('who').value + '/' + document.getElementById('size').value; }, 400)">下单</button>
<a href="https://example.com/elsewhere" target="_blank">新窗口</a>
<p id="done">未下单</p>
</body></html>)html";

// A batch of typing, choosing and clicking waits for its condition; a verify finds the
// address; a link that would open a new window is refused with its address; a number of
// an older snapshot is refused once the numbering moved on.
TEST(BrowserWindow, BatchesChecksAndRefusalsOfThePageScript) {
  tovira::testing::TempHome home;
  browser_on(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::Desktop desktop(home.path());
  LoopbackHttpServer site;
  site.route("GET", "/order", [](const auto&) { return Reply::text(200, kOrderPage, "text/html; charset=utf-8"); });

  tovira::testing::ScriptedModelServer models;
  auto call = [&](const std::string& tool, const OrderedJson& args, int n) {
    models.push(ScriptedReply::sse(tool_call_stream(tool, args, "call_" + std::to_string(n))));
  };
  call("browser_navigate", {{"url", site.url("/order")}}, 1);
  call("browser_batch",
       {{"steps",
         {{{"action", "type"}, {"index", 1}, {"text", "小王"}},
          {{"action", "select"}, {"index", 2}, {"value", "大杯"}},
          {{"action", "click"}, {"index", 3}}}},
        {"expect", {{"kind", "text_contains"}, {"value", "已下单"}, {"selector", "#done"}}}},
       2);
  call("browser_verify", {{"kind", "url_contains"}, {"value", "/order"}}, 3);
  call("browser_click", {{"index", 132}}, 4);
  call("browser_click", {{"index", 3}}, 5);
  models.push(slow({"点好了。"}, 5ms));

  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "帮我点单");
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('点好了。'))", 90s))
      << models.call_count()
      << " model calls; last saw: " << messages_of(models, models.call_count() - 1).substr(0, 3000);
  ASSERT_EQ(models.call_count(), 6u);

  std::string opened = messages_of(models, 1);
  EXPECT_NE(opened.find("[2] select 杯型（已选 小杯，选项 小杯、中杯、大杯）"), std::string::npos) << opened;
  std::string batch = messages_of(models, 2);
  EXPECT_NE(batch.find("已执行 3 步\\nVerification matched（已匹配）\\n"), std::string::npos) << batch;
  EXPECT_NE(batch.find("已下单：小王/l"), std::string::npos) << batch;
  EXPECT_NE(batch.find("[66] select 杯型（已选 大杯"), std::string::npos) << batch;
  // The verify's fresh snapshot numbered the controls from 129 on.
  std::string verified = messages_of(models, 3);
  EXPECT_NE(verified.find("[132] a 新窗口"), std::string::npos) << verified;
  EXPECT_NE(verified.find("Verification matched（已匹配）\\n" + site.url("/order")), std::string::npos) << verified;
  EXPECT_NE(messages_of(models, 4).find("此链接会打开新窗口，请直接打开：https://example.com/elsewhere"),
            std::string::npos)
      << messages_of(models, 4);
  EXPECT_NE(messages_of(models, 5).find("页面或元素已变化，请重新取得页面快照"), std::string::npos)
      << messages_of(models, 5);
}

// Switching the browser off in the preferences closes its windows: the tools are refused
// while it is off, and once it is on again the conversation has no page until it opens one.
TEST(BrowserWindow, SwitchingOffClosesTheWindows) {
  tovira::testing::TempHome home;
  browser_on(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::Desktop desktop(home.path());
  LoopbackHttpServer site;
  site.route("GET", "/second", [](const auto&) { return Reply::text(200, kSecondPage, "text/html; charset=utf-8"); });

  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("browser_navigate", {{"url", site.url("/second")}}, "call_1")));
  models.push(slow({"打开了。"}, 5ms));
  models.push(ScriptedReply::sse(tool_call_stream("browser_snapshot", OrderedJson::object(), "call_2")));
  models.push(slow({"停用了。"}, 5ms));
  models.push(ScriptedReply::sse(tool_call_stream("browser_snapshot", OrderedJson::object(), "call_3")));
  models.push(slow({"没有网页。"}, 5ms));

  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  auto turn = [&](const std::string& text, const std::string& answer) {
    send(page, text);
    return wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('" + answer + "'))", 60s);
  };
  ASSERT_TRUE(turn("打开", "打开了。"));
  EXPECT_NE(messages_of(models, 1).find("这是第二页"), std::string::npos) << messages_of(models, 1);

  auto off = page.invoke("desktop_preferences", {{"patch", {{"browser", false}}}});
  ASSERT_TRUE(off.ok) << off.error;
  ASSERT_TRUE(turn("再看看", "停用了。"));
  EXPECT_NE(messages_of(models, 3).find("当前会话的浏览器已停用"), std::string::npos) << messages_of(models, 3);

  auto on = page.invoke("desktop_preferences", {{"patch", {{"browser", true}}}});
  ASSERT_TRUE(on.ok) << on.error;
  ASSERT_TRUE(turn("又打开了吗", "没有网页。"));
  EXPECT_NE(messages_of(models, 5).find("请先打开一个网页"), std::string::npos) << messages_of(models, 5);
}

}  // namespace
