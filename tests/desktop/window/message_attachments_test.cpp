// Documents attached in the real page's composer: they are uploaded to the store, the model's
// request names each of them, and the sent message shows them, also after the page reloads
// and the session is opened again from the stored history.
#include <gtest/gtest.h>

#include <thread>

#include "tests/desktop/window/fixture.hpp"

namespace {

using namespace desktop_window_test;

bool wait_script(WebDriverPage& page, const std::string& script, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    try {
      if (page.execute(script).get<bool>()) return true;
    } catch (...) {
      // The page is between documents while it reloads.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The open session's sent message: [id, name, kind] of each attachment it shows.
OrderedJson shown(WebDriverPage& page) {
  return page.execute(
      "return Array.from(document.querySelectorAll('.msg.user .msg-attachment')).map(function (li) {"
      "  var kind = li.querySelector('.att-kind');"
      "  return [li.getAttribute('data-attachment-id'), li.querySelector('.att-name').textContent,"
      "          kind ? kind.textContent : ''];"
      "});");
}

// Reloads the page and opens its only session from the sidebar.
void open_only_session(WebDriverPage& page) {
  page.execute("location.reload();");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(wait_script(page,
                          "return !!window.__TOVIRA__ && document.readyState === 'complete' &&"
                          " document.querySelectorAll('.session-open').length === 1;",
                          std::chrono::seconds(20)));
  page.execute("document.querySelector('.session-open').click();");
  ASSERT_TRUE(wait_script(page, "return !!document.querySelector('#composer-text');", std::chrono::seconds(10)));
}

TEST(DesktopMessageAttachments, ComposedDocumentsReachTheModelAndStayInTheMessage) {
  Fixture f;
  f.models.push(ScriptedReply::sse(chat_answer("收到两个文件")));
  auto page = f.desktop.drive();
  OrderedJson model = {{"model", "m"}, {"baseUrl", f.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}};
  auto started = page.invoke("desktop_rpc", {{"method", "session/start"}, {"params", {{"model", model}}}});
  ASSERT_TRUE(started.ok) << started.error;
  std::string session = started.value["sessionId"];
  open_only_session(page);
  page.collect("tovira://agent-event");

  // The user picks two files in the composer, types a line and sends.
  page.execute(
      "var input = document.querySelector('.composer input[type=file]');"
      "var files = [new File(['%PDF-1.7\\n'], 'Q3 report.pdf', {type: 'application/pdf'}),"
      "             new File([new Uint8Array([80, 75, 3, 4, 20, 0])], 'sources.zip', {type: 'application/zip'})];"
      "Object.defineProperty(input, 'files', {configurable: true, value: files});"
      "input.dispatchEvent(new Event('change', {bubbles: true}));");
  ASSERT_TRUE(wait_script(page, "return document.querySelectorAll('.composer .chips li').length === 2;",
                          std::chrono::seconds(10)));
  page.execute(
      "var ta = document.querySelector('#composer-text');"
      "ta.value = '看看这两个'; ta.dispatchEvent(new Event('input', {bubbles: true}));"
      "document.querySelector('.composer button[type=submit]').click();");
  ASSERT_TRUE(wait_for_method(page, "turn/completed", std::chrono::seconds(30)));
  ASSERT_TRUE(wait_script(page, "return document.querySelectorAll('.msg.user .msg-attachment').length === 2;",
                          std::chrono::seconds(10)));

  OrderedJson sent = shown(page);
  ASSERT_EQ(sent.size(), 2u) << sent.dump();
  EXPECT_EQ(sent[0][1], "Q3 report.pdf");
  EXPECT_EQ(sent[0][2], "PDF");
  EXPECT_EQ(sent[1][1], "sources.zip");
  EXPECT_EQ(sent[1][2], "ZIP");
  EXPECT_EQ(page.execute("return document.querySelector('.msg.user .bubble').textContent;"), "看看这两个");

  // The model's request carries the typed text and one line per file with its id.
  ASSERT_EQ(f.models.calls().size(), 1u);
  OrderedJson body = f.models.calls()[0].json();
  std::string user;
  for (auto& m : body["messages"])
    if (m.value("role", "") == "user" && m["content"].is_string()) user = m["content"].get<std::string>();
  std::string expected = "看看这两个\n[attachment:" + sent[0][0].get<std::string>() +
                         "] Q3 report.pdf\n[attachment:" + sent[1][0].get<std::string>() + "] sources.zip";
  EXPECT_TRUE(user.ends_with(expected)) << user;
  // Both files belong to the session now.
  auto listed = page.invoke("desktop_rpc", {{"method", "files/listAttachments"}, {"params", {{"sessionId", session}}}});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value["total"], 2);

  // Reopened from the stored history, the message shows the same attachments.
  open_only_session(page);
  ASSERT_TRUE(wait_script(page, "return document.querySelectorAll('.msg.user .msg-attachment').length === 2;",
                          std::chrono::seconds(10)));
  EXPECT_EQ(shown(page), sent);
}

}  // namespace
