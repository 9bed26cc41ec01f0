// Media of Code Mode scripts end to end: pictures listed and attached (two at most), generated
// pictures and audio saved under the workspace's "generated/" as the policy allows, local
// audio read through the workspace.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "agent_server/turn/texts.hpp"
#include "platform/base64/base64.hpp"
#include "tests/agent_server/code_bridge/fixture.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/temp_home.hpp"

using namespace bridge_test;
namespace texts = tovira_app_server::turn::texts;

namespace {

std::string png_base64(uint8_t shade) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = 2;
  img.height = 2;
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img), shade);
  std::vector<uint8_t> out(4096);
  png_alloc_size_t size = out.size();
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr));
  return tovira::platform::base64::encode(std::string_view(reinterpret_cast<const char*>(out.data()), size));
}

// The number of image parts in a model request's messages.
std::size_t images_in(const Json& body) {
  std::size_t n = 0;
  for (const Json& m : body["messages"])
    if (m["content"].is_array())
      for (const Json& part : m["content"])
        if (part["type"] == "image_url") ++n;
  return n;
}

class Media : public Bridge {
 protected:
  static constexpr const char* kSeeing = R"(,"capabilities":{"vision":"supported"})";
  tovira::testing::TempHome dir;
  std::string workspace() const { return dir.path().string(); }
  std::string session(const std::string& policy) {
    return R"(,"workdir":")" + workspace() + R"(","approvalPolicy":")" + policy + R"(")";
  }
  std::filesystem::path generated() const { return dir.path() / "generated"; }
  std::size_t generated_files() const {
    if (!std::filesystem::exists(generated())) return 0;
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(generated()))
      if (e.is_regular_file()) ++n;
    return n;
  }
  Json exec_item(const Outcome& out) {
    for (const Json& item : out.items("item/completed", "toolCall"))
      if (item["toolName"] == "exec") return item;
    ADD_FAILURE() << "no exec item";
    return Json();
  }
};

}  // namespace

TEST_F(Media, PicturesAreListedAndAtMostTwoAttached) {
  std::string code = "image({image_url: 'data:image/png;base64," + png_base64(10) + "', output_hint: 'first'});\n" +
                     "image('data:image/png;base64," + png_base64(20) + "');\n" + "image('data:image/png;base64," +
                     png_base64(30) + "');\nreturn 'shown'";
  models.push(ScriptedReply::sse(tool_stream("call_1", "exec", exec_args(code))));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(code_turn("go", session("on-write"), kSeeing));
  Json item = exec_item(out);
  EXPECT_EQ(item["toolResult"], "shown");
  ASSERT_EQ(item["content"].size(), 3u);
  for (const Json& part : item["content"]) {
    std::vector<std::string> keys;
    for (auto it = part.begin(); it != part.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "url", "hint"}));
    EXPECT_EQ(part["type"], "image");
  }
  EXPECT_EQ(item["content"][0]["hint"], "first");
  EXPECT_EQ(item["content"][1]["hint"], "");
  EXPECT_EQ(item["content"][0]["url"], "data:image/png;base64," + png_base64(10));
  // `image` asks nothing and saves nothing.
  EXPECT_EQ(generated_files(), 0u);
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(images_in(calls[1].json()), 2u);
}

TEST_F(Media, APictureOver4MiBIsListedButNotAttached) {
  // A PNG header and zero bytes, just over 4 MiB of data.
  // Building it takes much of the engine's heap, so how the script ends does not matter here.
  std::string code = "image('data:image/png;base64,iVBORw0KGgoA' + 'AAAA'.repeat(1398102));";
  models.push(ScriptedReply::sse(tool_stream("call_1", "exec", exec_args(code))));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(code_turn("go", session("on-write"), kSeeing));
  Json item = exec_item(out);
  ASSERT_EQ(item["content"].size(), 1u);
  EXPECT_EQ(item["content"][0]["url"].get<std::string>().size(), 22 + 12 + 4 * 1398102u);
  EXPECT_EQ(images_in(models.calls().at(1).json()), 0u);
}

TEST_F(Media, APictureNearTheEightMebibyteLimitEndsTheScriptCleanly) {
  // The largest picture a script may emit is 8 MiB; the worker's own copies of it on the way
  // out (the request frame) must not count as the script running out of memory.
  std::string code = "image('data:image/png;base64,iVBORw0KGgoA' + 'AAAA'.repeat(2796000)); text('after');";
  models.push(ScriptedReply::sse(tool_stream("call_1", "exec", exec_args(code))));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(code_turn("go", session("on-write"), kSeeing));
  Json item = exec_item(out);
  std::string result = item["toolResult"].get<std::string>();
  EXPECT_EQ(result.find("out of memory"), std::string::npos) << result.substr(0, 400);
  EXPECT_NE(result.find("after"), std::string::npos) << result.substr(0, 400);
  ASSERT_EQ(item["content"].size(), 1u);
  EXPECT_EQ(item["content"][0]["url"].get<std::string>().size(), 22 + 12 + 4 * 2796000u);
}

TEST_F(Media, GeneratedPicturesAndLocalAudioAreSavedUnderBypass) {
  std::string wav("RIFF\x24\0\0\0WAVEfmt ", 16);
  wav += std::string(24, '\0');
  std::ofstream(dir.path() / "clip.wav", std::ios::binary) << wav;
  std::string code = "text('saved');\ngeneratedImage({image_url: 'data:image/png;base64," + png_base64(40) +
                     "', output_hint: 'a red square'});\n"
                     "audio({path: 'clip.wav', mimeType: 'audio/wav'});\n";
  models.push(ScriptedReply::sse(tool_stream("call_1", "exec", exec_args(code))));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(code_turn("go", session("bypass"), kSeeing));
  Json item = exec_item(out);
  std::string result = item["toolResult"].get<std::string>();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(result, m,
                               std::regex("saved\n\nimage output: (generated/[^\n]+\\.png)\na red square\n"
                                          "audio output: (generated/[^\n]+\\.wav)")))
      << result;
  EXPECT_EQ(item["artifacts"], Json::array({m[1].str(), m[2].str()}));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / m[1].str()));
  std::ifstream saved(dir.path() / m[2].str(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), wav);
  ASSERT_EQ(item["content"].size(), 2u);
  EXPECT_EQ(item["content"][0]["type"], "generatedImage");
  EXPECT_EQ(item["content"][1]["type"], "audio");
  // Audio never travels to the model; the generated picture does.
  EXPECT_EQ(images_in(models.calls()[1].json()), 1u);
}

TEST_F(Media, UnattendedPolicyRefusesTheSaveAndKeepsEarlierItems) {
  std::string code = "text('before');\nimage('data:image/png;base64," + png_base64(50) +
                     "');\ngeneratedImage('data:image/png;base64," + png_base64(60) + "');\n";
  models.push(ScriptedReply::sse(tool_stream("call_1", "exec", exec_args(code))));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(code_turn("go", session("never")));
  Json item = exec_item(out);
  EXPECT_EQ(item["toolFailed"], true);
  EXPECT_EQ(item["toolResult"], std::string("错误：before\n") + texts::kCodeMediaUnattended);
  ASSERT_EQ(item["content"].size(), 1u);
  EXPECT_EQ(item["content"][0]["type"], "image");
  EXPECT_EQ(generated_files(), 0u);
}

TEST_F(Media, LocalAudioIsReadOnlyFromInsideTheWorkspace) {
  tovira::testing::TempHome outside;
  std::string wav("RIFF\x24\0\0\0WAVEfmt ", 16);
  wav += std::string(24, '\0');
  std::ofstream(outside.path() / "secret.wav", std::ios::binary) << wav;
  std::filesystem::create_symlink(outside.path() / "secret.wav", dir.path() / "link.wav");
  const std::vector<std::string> paths = {"link.wav", "../" + outside.path().filename().string() + "/secret.wav",
                                          (outside.path() / "secret.wav").string(), "missing.wav"};
  for (const std::string& path : paths) {
    models.push(ScriptedReply::sse(tool_stream(
        "call_1", "exec", exec_args("audio({path: " + json::dump(Json(path)) + ", mimeType: 'audio/wav'});"))));
    models.push(ScriptedReply::sse(text_stream({"done"})));
    Outcome out = run(code_turn("go", session("bypass")));
    Json item = exec_item(out);
    EXPECT_EQ(item["toolFailed"], true) << path;
    EXPECT_TRUE(item["toolResult"].get<std::string>().starts_with("错误：")) << path;
    EXPECT_EQ(generated_files(), 0u) << path;
  }
}

TEST_F(Media, ARefusedSaveFailsTheCallAfterItsOutput) {
  // Without a page to answer, every question of the on-write policy is declined.
  std::string code = "text('so far');\ngeneratedImage('data:image/png;base64," + png_base64(70) + "');\n";
  models.push(ScriptedReply::sse(tool_stream("call_1", "exec", exec_args(code))));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  Outcome out = run(code_turn("go", session("on-write")));
  Json item = exec_item(out);
  EXPECT_EQ(item["toolResult"], std::string("错误：so far\n") + texts::kCodeMediaDeclined);
  EXPECT_FALSE(item.contains("artifacts"));
  EXPECT_EQ(generated_files(), 0u);
}

// Through Runtime::dispatch: a Code Mode session whose script saves a generated picture,
// stopped at the page's approval question.
class MediaDispatch : public ::testing::Test {
 protected:
  runtime_test::Harness t;
  tovira::testing::TempHome dir;
  std::string sid;

  Json ask() {
    t.runtime() = std::move(t.runtime()).builder().with_code_worker(worker_path());
    t.runtime().set_desktop(true);
    t.runtime().desktop_services().set_desktop_chat_preferences(true, false);
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", "on-write"},
        {"workdir", dir.path().string()}};
    sid = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) +
                 "}")["result"]["sessionId"];
    Json args = Json::object(
        {{"title", "save"}, {"code", "generatedImage('data:image/png;base64," + png_base64(90) + "'); return 'kept'"}});
    t.models.push(ScriptedReply::sse(tool_stream("call_1", "exec", json::dump(args))));
    t.models.push(ScriptedReply::sse(text_stream({"done"})));
    t.turn_start(sid, "r1", "go");
    EXPECT_TRUE(t.wait_for("approval/request", 1, 60));
    for (const Json& e : t.events())
      if (e.value("method", "") == "approval/request") return e;
    return Json();
  }
  std::size_t saved() const {
    return std::filesystem::exists(dir.path() / "generated")
               ? std::distance(std::filesystem::directory_iterator(dir.path() / "generated"), {})
               : 0;
  }
};

TEST_F(MediaDispatch, ThePageApprovesTheSave) {
  Json request = ask();
  EXPECT_EQ(request["params"]["title"], texts::kCodeMediaSaveTitle);
  EXPECT_EQ(request["params"]["detail"], "generated/");
  EXPECT_EQ(request["params"]["cwd"], dir.path().string());
  auto answered = t.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" +
                                     request["id"].get<std::string>() + R"(","approved":true}})"));
  ASSERT_TRUE(answered.response);
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  // The tool result; the picture itself may follow it as a preview for the model.
  Json body = t.models.calls().at(1).json();
  std::string result;
  for (const Json& message : body["messages"])
    if (message.value("role", "") == "tool") result = message["content"].get<std::string>();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(result, m, std::regex("kept\nimage output: (generated/[^\n]+\\.png)"))) << result;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / m[1].str()));
}

TEST_F(MediaDispatch, AnInterruptDuringTheQuestionSavesNothing) {
  Json request = ask();
  ASSERT_TRUE(request.contains("id"));
  t.send(R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  std::string exec_result;
  for (const Json& e : t.events())
    if (e.value("method", "") == "item/completed" && e["params"]["item"].value("toolName", "") == "exec")
      exec_result = e["params"]["item"]["toolResult"];
  EXPECT_EQ(exec_result, std::string("错误：") + tovira_app_server::turn::texts::kInterrupted);
  EXPECT_EQ(saved(), 0u);
  // The model is not asked again after the interrupt.
  EXPECT_EQ(t.models.calls().size(), 1u);
}
