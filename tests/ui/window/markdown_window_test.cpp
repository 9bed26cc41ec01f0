// Model output in the real window: the Markdown renderer is a chunk of its own, loaded from
// the application's scheme after the first view, and an answer is drawn formatted with it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

TEST(PageWindow, AnswerIsDrawnFormattedByTheRendererChunk) {
  tovira::testing::TempHome home;
  chinese(home);
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  models.push(slow({"**粗体**和`代码`。\n\n", "```js\nconst a = 1;\n```\n\n", "<img src=x onerror=alert(1)>"}, 20ms));
  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "写点格式");
  ASSERT_TRUE(wait_true(page, "!$('.msg.agent.streaming') && $('.msg.agent strong')", 20s)) << agent_texts(page);
  EXPECT_EQ(run(page, "return $('.msg.agent strong').textContent;").get<std::string>(), "粗体");
  EXPECT_TRUE(wait_true(page, "$('.msg.agent pre.code code.hljs .hljs-keyword')", 5s)) << agent_texts(page);
  // Markup in the answer stays text.
  EXPECT_EQ(run(page, "return $$('.msg.agent img').length;").get<int>(), 0);
  EXPECT_NE(agent_texts(page).find("<img src=x onerror=alert(1)>"), std::string::npos) << agent_texts(page);
}

// A long answer still streaming as one code block: its tail is drawn plain, in pieces that no
// longer change above a live one, so a frame lays out only the newest text.
TEST(PageWindow, LongPlainTailIsDrawnInPiecesAsItStreams) {
  tovira::testing::TempHome home;
  chinese(home);
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  std::vector<std::string> pieces = {"整个文件：\n\n```text\n"};
  std::string code = "```text\n";
  std::string last;
  for (int i = 0; code.size() < 60'000; ++i) {
    last = "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog";
    code += last + "\n";
    pieces.push_back(last + "\n");
  }
  std::string body = tovira::testing::page::chat_stream(pieces);
  ScriptedReply reply = ScriptedReply::sse(body, 4096);
  // The stream holds before its end, so the answer stays live while the page is read.
  reply.stall_after = body.find(R"("finish_reason":"stop")");
  models.push(reply);
  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "整个文件");
  const std::string drawn = "$$('.msg.agent.streaming .plain').map((e) => e.textContent).join('')";
  ASSERT_TRUE(wait_true(page, drawn + ".includes(" + OrderedJson(last).dump() + ")", 30s)) << agent_texts(page);
  // The unsettled code block is drawn plain, whole and in order, across several blocks.
  EXPECT_EQ(run(page, "return " + drawn + ";").get<std::string>(), code);
  EXPECT_GE(run(page, "return $$('.msg.agent.streaming .plain').length;").get<int>(), 4);
  EXPECT_EQ(run(page, "return $$('.msg.agent.streaming .caret').length;").get<int>(), 1);
}

}  // namespace
