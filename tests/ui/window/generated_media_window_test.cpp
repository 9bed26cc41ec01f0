// A picture made by the agent in the real window: the image role is chosen in the
// preferences, the model calls generate_image, the user allows it on the card, the image
// service fake answers, and the transcript shows the picture read back from the workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/desktop_session.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

// A 1×1 PNG, so the window really decodes what it shows.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

TEST(GeneratedMediaWindow, AnAllowedPictureIsShownUnderItsToolRow) {
  tovira::testing::TempHome home;
  chinese(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::LoopbackHttpServer images;
  images.route("POST", "/v1/images/generations", [](const tovira::testing::RecordedRequest&) {
    return tovira::testing::Reply::json(200, std::string(R"({"data":[{"b64_json":")") + kPixel + "\"}]}");
  });
  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("generate_image", {{"prompt", "a red fox"}}, "call_image")));
  models.push(slow({"画好了。"}, 5ms));

  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  ASSERT_NO_FATAL_FAILURE(add_service(page, "画图服务", images.url("/v1")));

  // The image role: the service from the list, then the model.
  click(page, "偏好设置");
  ASSERT_TRUE(wait_true(page, "$('select[aria-label=\"画图\"]')", 10s));
  run(page,
      "const s = $('select[aria-label=\"画图\"]');"
      "s.value = [...s.options].find((o) => o.textContent === '画图服务').value;"
      "s.dispatchEvent(new Event('change', { bubbles: true }));"
      "return true;");
  run(page,
      "const i = $('input[aria-label=\"画图模型\"]'); type(i, 'gpt-image-1');"
      "i.dispatchEvent(new Event('change', { bubbles: true })); return true;");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.settings.value.roles?.image?.model === 'gpt-image-1'", 10s));

  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "画一只狐狸");
  ASSERT_TRUE(wait_true(page, "$('.card.approval')", 20s)) << events_text(page);
  EXPECT_TRUE(wait_true(page, "$('.card.approval').textContent.includes('用 gpt-image-1 生成图片')", 5s));
  EXPECT_EQ(images.request_count(), 0u);
  click(page, "允许一次");

  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('画好了。'))", 30s))
      << agent_texts(page);
  ASSERT_TRUE(wait_true(page, "$('.generated-media img.generated')?.naturalWidth === 1", 10s)) << events_text(page);
  auto alt = run(page, "return $('.generated-media img.generated').getAttribute('alt');").get<std::string>();
  EXPECT_TRUE(alt.starts_with("生成的图片 generated/image-")) << alt;
  // The file the page shows is the one in the session's workspace.
  std::size_t saved = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(home.path() / "tovira"))
    saved += e.path().parent_path().filename() == "generated" && e.path().extension() == ".png";
  EXPECT_EQ(saved, 1u);
  ASSERT_EQ(images.request_count(), 1u);
  EXPECT_EQ(images.requests().at(0).header("authorization"), "Bearer sk-test");
}

}  // namespace
