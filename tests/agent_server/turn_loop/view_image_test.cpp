// view_image in whole turns: what the tool tells the model about the picture and what the
// next request carries agree for every state of the model's vision capability.
#include <png.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;

// Each case plays one whole turn against scripted model replies: the first reply calls view_image
// on a small PNG in a temporary workspace, the second ends the turn. The tool's text and the image
// parts of the follow-up request are both checked against the same expected flag, so they cannot
// disagree unnoticed.
class ViewImageTurns : public ::testing::Test, protected LoopFixture {
 protected:
  void SetUp() override {
    png_image img;
    // libpng's simplified API needs the struct zeroed, its opaque pointer above all, before the
    // version is set.
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = 4;
    img.height = 2;
    img.format = PNG_FORMAT_RGB;
    // The size comes from width, height and format, so those are set first: 4 * 2 pixels * 3
    // channels = 24 bytes.
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img), 200);
    ASSERT_TRUE(png_image_write_to_file(&img, (work.path() / "p.png").c_str(), 0, px.data(), 0, nullptr));
  }
  // Image parts of the request's messages.
  static std::size_t image_parts(const Json& body) {
    std::size_t n = 0;
    for (const Json& m : body["messages"])
      if (m["content"].is_array())
        for (const Json& part : m["content"]) n += part.value("type", "") == "image_url";
    return n;
  }

  // Workspaces never lie inside the application's data directory (the harness's home).
  tovira::platform::fs::TempDir work = *tovira::platform::fs::TempDir::create("tovira-view-image");
};

TEST_F(ViewImageTurns, ToolTextAndRequestAgreeInEveryCapabilityState) {
  struct Case {
    const char* name;
    std::string model_extra;
    std::string session_extra;
    bool sent;
  };
  // The session's flag decides only while the model's vision is unknown; a stated capability wins,
  // as in the fourth case, where false still sends.
  const std::vector<Case> cases = {
      {"vision unknown", "", "", true},
      {"vision unknown, the session says the model sees images", "", R"(,"modelSeesImages":true)", true},
      {"vision unknown, the session says it does not", "", R"(,"modelSeesImages":false)", false},
      {"vision supported", R"(,"capabilities":{"vision":"supported"})", R"(,"modelSeesImages":false)", true},
      {"vision unsupported", R"(,"capabilities":{"vision":"unsupported"})", "", false},
  };
  for (const auto& c : cases) {
    // The call log grows across cases: the third starts at 4, so it expects 6 calls and reads
    // index 5, the request made after the tool ran.
    std::size_t before = models.call_count();
    models.push(ScriptedReply::sse(tool_stream("call_1", "view_image", R"({"path":"p.png"})")));
    models.push(ScriptedReply::sse(text_stream({"done"})));
    std::string sid = start(c.model_extra, R"(,"workdir":")" + work.path().string() + "\"" + c.session_extra);
    Outcome out = run(admit(sid, "look at the picture"));
    auto tools = out.items("item/completed", "toolCall");
    ASSERT_EQ(tools.size(), 1u) << c.name;
    std::string result = tools[0]["toolResult"].get<std::string>();
    bool says_sent = result.find("图片随本次工具结果发送") != std::string::npos;
    EXPECT_EQ(says_sent, c.sent) << c.name << ": " << result;
    auto calls = models.calls();
    ASSERT_EQ(calls.size(), before + 2) << c.name;
    EXPECT_EQ(image_parts(calls[before + 1].json()), c.sent ? 1u : 0u) << c.name;
  }
}

}  // namespace
