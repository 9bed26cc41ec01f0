// generate_image and speak in whole turns: the scripted model calls the tool, the page
// approves it, the image or speech fake answers as the provider documents, and the file is
// in the workspace's generated folder; unattended and declined calls reach no service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_server/providers/mutations.hpp"
#include "agent_server/turn/media_texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

namespace json = tovira::platform::json;
namespace fs = std::filesystem;
namespace ttexts = tovira_app_server::turn::texts;
using Json = json::Json;
using runtime_test::chat_answer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;
using tovira::testing::tool_stream;

// The eight signature bytes of a PNG followed by plain text, 16 bytes in all. No decoder could
// draw it, so the tests compare bytes and never pixels.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-fox";
// The hyphen ends the \x04 escape; a hex digit in its place would be read as part of the escape.
const std::string kMp3 = "ID3\x04-speech";

// Binary mode keeps the bytes as stored. A file that can't be opened gives an empty string, so the
// caller's comparison fails instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs whole turns against two fakes: the harness's scripted model and one loopback service that
// answers both the image and the speech route. A test calls start, then turn, then waits with
// event or tool_item, because turn returns as soon as the turn is accepted.
class MediaTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TOVIRA_MASTER_KEY");
    // The temp path is resolved first, so links in it can't make the workspace path differ from a
    // resolved one.
    ws = fs::canonical(dir.path()) / "ws";
    fs::create_directories(ws);
    // The route is the provider's baseUrl, ending in /v1, plus /images/generations. The slow and
    // big tests use the same rule to get a route of their own.
    service.route("POST", "/v1/images/generations", [](const RecordedRequest&) {
      return Reply::json(
          200, Json({{"data", Json::array({{{"b64_json", tovira::platform::base64::encode(kPng)}}})}}).dump());
    });
    service.route("POST", "/v1/audio/speech",
                  [](const RecordedRequest&) { return Reply::text(200, kMp3, "audio/mpeg"); });
    Json params = Json::object({{"name", "media"},
                                {"type", "openai-compatible"},
                                {"baseUrl", service.url("/v1")},
                                {"apiProtocol", "chat-completions"},
                                {"apiKey", "sk-media"}});
    auto view = tovira_app_server::providers::mutations::save(*t.runtime().database(), params, false, false);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // provider.
    ASSERT_TRUE(view) << view.error();
    int64_t id = (*view)["id"].get<int64_t>();
    // Both roles use the one provider and differ only in the model, which is the name the approval
    // titles show.
    t.runtime().desktop_services().set_desktop_roles(
        Json::object({{"image", {{"providerId", id}, {"model", "gpt-image-1"}}},
                      {"tts", {{"providerId", id}, {"model", "tts-1"}}}}));
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
  }
  // Members are destroyed in reverse order, so the folder and the service go before the harness.
  // Turns are interrupted here, while both still exist.
  void TearDown() override { t.runtime().turns().interrupt_all(); }

  // Opens a session with its own approval policy. The new id replaces the old one, so later turns
  // run in the newest session.
  void start(const std::string& policy) {
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"workdir", ws.string()},
        {"approvalPolicy", policy}};
    auto r = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) + "}");
    session = r["result"]["sessionId"];
  }
  // Scripts the model for one turn: the first reply calls the tool, the second ends the turn once
  // the tool result is in. Both are queued before the turn starts, so the model has an answer
  // whenever it is asked. A test with several turns passes a different rid for each.
  void turn(const std::string& tool, const Json& args, const std::string& rid = "r1") {
    t.models.push(tovira::testing::ScriptedReply::sse(tool_stream(tool, json::dump(args))));
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
    auto r = t.turn_start(session, rid, "make it");
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  // Returns the event numbered n from zero among those of this method, and waits until n + 1 of
  // them have arrived. A timeout is recorded as a failure and gives a null value; it doesn't stop
  // the test.
  Json event(const std::string& method, std::size_t n = 0) {
    EXPECT_TRUE(t.wait_for(method, n + 1)) << method;
    // The count moves only on a matching method, since && stops at the first false side. With n =
    // 1 the first match compares 0 and is passed over, the second compares 1 and is returned.
    std::size_t seen = 0;
    for (const auto& e : t.events())
      if (e.value("method", "") == method && seen++ == n) return e;
    return Json();
  }
  // Plays the page's part: a JSON-RPC response carrying the request's own id, which ties the
  // answer to the question that is waiting.
  void answer(const Json& request, bool approved) {
    t.runtime().requests().dispatch(tovira_app_server::rpc::decode(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"approved", approved}}}})));
  }
  // The tool item of the turn's last completed tool call.
  Json tool_item(std::size_t turns = 1) {
    // The count covers every session of the harness, not just the current one, so a test's second
    // turn has to wait for 2. With 1 it would return at once with the earlier turn's item.
    EXPECT_TRUE(t.wait_for("turn/completed", turns, 60));
    // Each match overwrites the one before, which leaves the newest tool item, or null if there
    // was none.
    Json last;
    for (const auto& e : t.events())
      if (e.value("method", "") == "item/completed")
        if (const Json* item = json::get(e["params"], "item"); item && (*item)["kind"] == "toolCall") last = *item;
    return last;
  }
  std::vector<fs::path> generated() const {
    std::vector<fs::path> out;
    // Iterating a missing folder would throw. Refused calls may never create it, and for them the
    // answer is an empty list.
    if (fs::exists(ws / "generated"))
      for (auto& e : fs::directory_iterator(ws / "generated")) out.push_back(e.path());
    return out;
  }

  runtime_test::Harness t;
  tovira::testing::LoopbackHttpServer service;
  tovira::platform::fs::TempDir dir = *tovira::platform::fs::TempDir::create("tovira-media-turn");
  fs::path ws;
  std::string session;
};

TEST_F(MediaTurns, AnApprovedPictureIsSavedAndShownToTheModel) {
  start("on-write");
  // The spaces around the prompt must be gone both in the approval detail and in the request body.
  turn("generate_image", Json::object({{"prompt", "  a red fox  "}, {"size", "1024x1024"}}));
  Json request = event("approval/request");
  EXPECT_EQ(request["params"]["title"], "用 gpt-image-1 生成图片");
  EXPECT_EQ(request["params"]["detail"], "a red fox\n\n会调用画图模型服务并可能产生费用。");
  EXPECT_EQ(service.request_count(), 0u);  // nothing goes out before the answer
  answer(request, true);
  Json item = tool_item();
  ASSERT_EQ(item["toolFailed"], false) << item.dump();
  auto files = generated();
  ASSERT_EQ(files.size(), 1u);
  // The path relative to the workspace, which the result text and the artifact list must both use.
  std::string saved = "generated/" + files[0].filename().string();
  EXPECT_TRUE(files[0].filename().string().starts_with("image-"));
  EXPECT_EQ(files[0].extension(), ".png");
  EXPECT_EQ(slurp(files[0]), kPng);
  EXPECT_EQ(item["toolResult"], tovira::platform::text::fill(ttexts::kImageSaved, saved));
  EXPECT_EQ(item["artifacts"], Json::array({saved}));
  auto call = service.requests().at(0);
  EXPECT_EQ(call.header("authorization"), "Bearer sk-media");
  EXPECT_EQ(call.body, R"({"model":"gpt-image-1","prompt":"a red fox","n":1,"size":"1024x1024"})");
  // Both media tools were offered, and the picture went back to the model with the result.
  auto calls = t.models.calls();
  std::vector<std::string> offered;
  // The first model call carries the tool list; the last one is made after the tool result and so
  // carries the picture.
  Json first = calls.front().json();
  for (const auto& d : first["tools"]) offered.push_back(d["function"]["name"]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "generate_image"), offered.end());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "speak"), offered.end());
  EXPECT_NE(calls.back().request.body.find(tovira::platform::base64::encode(kPng)), std::string::npos);
}

TEST_F(MediaTurns, SpeechIsSavedUnderBypassWithoutAsking) {
  start("bypass");
  // At 300 letters the text is longer than the 200 characters an approval detail shows, so a
  // request built from the shortened form would fail the last check.
  std::string text(300, 'a');
  turn("speak", Json::object({{"text", " " + text + " "}, {"voice", "nova"}}));
  Json item = tool_item();
  ASSERT_EQ(item["toolFailed"], false) << item.dump();
  EXPECT_EQ(t.count("approval/request"), 0u);
  auto files = generated();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("speech-"));
  EXPECT_EQ(files[0].extension(), ".mp3");
  EXPECT_EQ(slurp(files[0]), kMp3);
  std::string saved = "generated/" + files[0].filename().string();
  EXPECT_EQ(item["toolResult"], tovira::platform::text::fill(ttexts::kSpeechSaved, saved));
  EXPECT_EQ(item["artifacts"], Json::array({saved}));
  EXPECT_EQ(json::parse(service.requests().at(0).body)->at("input"), text);  // trimmed, then whole
}

TEST_F(MediaTurns, ApprovalDetailShowsTheFirst200Characters) {
  start("on-write");
  // The limit counts characters, not bytes: 199 letters and one 好 make 200 characters but 202
  // bytes. The detail therefore keeps 好 whole and drops "tail"; a cut at 200 bytes would split it.
  std::string text = std::string(199, 'a') + "好" + "tail";
  turn("speak", Json::object({{"text", text}}));
  Json request = event("approval/request");
  EXPECT_EQ(request["params"]["title"], "用 tts-1 合成语音");
  EXPECT_EQ(request["params"]["detail"], std::string(199, 'a') + "好\n\n会将内容发送到配置的语音模型服务。");
  answer(request, false);
  Json item = tool_item();
  EXPECT_EQ(item["toolResult"], std::string("错误：") + ttexts::kMediaDeclined);
  EXPECT_EQ(item["approvalOutcome"], "declined");
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(generated().empty());
}

TEST_F(MediaTurns, RefusedBeforeAnyRequest) {
  struct Case {
    const char* policy;
    const char* tool;
    Json args;
    std::string result;
  };
  // The first two rows are refused by policy. The last two run under bypass, so that only the
  // argument check can stop them: three spaces trim to nothing, and "style" is not accepted. The
  // failure prefix is added in the comparison.
  const std::vector<Case> cases = {
      {"never", "generate_image", {{"prompt", "x"}}, ttexts::kImageUnattended},
      {"never", "speak", {{"text", "x"}}, ttexts::kSpeechUnattended},
      {"bypass", "speak", {{"text", "   "}}, "text 不能为空"},
      {"bypass", "generate_image", {{"prompt", "x"}, {"style", "y"}}, "画图参数无效"},
  };
  // Names the request before it is raised and gives the number of finished turns after: the first
  // case sends r0 and waits for 1, the last sends r3 and waits for 4.
  std::size_t turns = 0;
  for (const auto& c : cases) {
    start(c.policy);
    turn(c.tool, c.args, "r" + std::to_string(turns));
    Json item = tool_item(++turns);
    EXPECT_EQ(item["toolResult"], "错误：" + c.result) << c.tool;
  }
  EXPECT_EQ(t.count("approval/request"), 0u);
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(generated().empty());
}

TEST_F(MediaTurns, APolicyChangedDuringTheGenerationKeepsThePictureOut) {
  service.route("POST", "/v1/slow/images/generations", [](const RecordedRequest&) {
    Reply r = Reply::json(
        200, Json({{"data", Json::array({{{"b64_json", tovira::platform::base64::encode(kPng)}}})}}).dump());
    // Holds the reply back long enough for the policy to change after the request has arrived but
    // before the picture has.
    r.head_delay = std::chrono::milliseconds(600);
    return r;
  });
  Json params = Json::object({{"name", "slow"},
                              {"type", "openai-compatible"},
                              {"baseUrl", service.url("/v1/slow")},
                              {"apiProtocol", "chat-completions"},
                              {"apiKey", "sk-media"}});
  auto view = tovira_app_server::providers::mutations::save(*t.runtime().database(), params, false, false);
  ASSERT_TRUE(view) << view.error();
  t.runtime().desktop_services().set_desktop_roles(
      Json::object({{"image", {{"providerId", (*view)["id"].get<int64_t>()}, {"model", "gpt-image-1"}}}}));
  ASSERT_FALSE(t.runtime().desktop_services().set_desktop_policy("bypass"));
  start("bypass");
  turn("generate_image", Json::object({{"prompt", "a fox"}}));
  // The policy may change only once the request is out. Any earlier and the call could be stopped
  // before generating, which is a different path from the refusal to save.
  ASSERT_TRUE(service.wait_for_requests(1, std::chrono::seconds(20)));
  ASSERT_FALSE(t.runtime().desktop_services().set_desktop_policy("on-write"));
  Json item = tool_item();
  EXPECT_EQ(item["toolResult"], std::string("错误：") + ttexts::kImagePolicySave);
  EXPECT_EQ(t.count("approval/request"), 0u);
  EXPECT_TRUE(generated().empty());
}

TEST_F(MediaTurns, InterruptingWhileAskingEndsTheCallAsCanceled) {
  start("on-write");
  turn("generate_image", Json::object({{"prompt", "a fox"}}));
  // Used only as a wait: the interrupt has to land while the question is open. The outcome is then
  // "canceled", not the "declined" of a user's no.
  event("approval/request");
  t.runtime().turns().interrupt_all();
  Json item = tool_item();
  EXPECT_EQ(item["toolResult"], std::string("错误：") + ttexts::kImageInterrupted);
  EXPECT_EQ(item["approvalOutcome"], "canceled");
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(generated().empty());
}

TEST_F(MediaTurns, APictureOver4MiBIsSavedButNotHandedToTheModel) {
  // 5 MiB plus 16 bytes, which is 6,990,528 characters in Base64. A request body under 1 MiB
  // therefore can't contain it.
  const std::string big = kPng + std::string(5 * 1024 * 1024, 'x');
  // The handler holds a reference to a local, which is fine because tool_item waits for the turn
  // to end before the test returns.
  service.route("POST", "/v1/big/images/generations", [&big](const RecordedRequest&) {
    return Reply::json(200,
                       Json({{"data", Json::array({{{"b64_json", tovira::platform::base64::encode(big)}}})}}).dump());
  });
  Json params = Json::object({{"name", "big"},
                              {"type", "openai-compatible"},
                              {"baseUrl", service.url("/v1/big")},
                              {"apiProtocol", "chat-completions"},
                              {"apiKey", "sk-media"}});
  auto view = tovira_app_server::providers::mutations::save(*t.runtime().database(), params, false, false);
  ASSERT_TRUE(view) << view.error();
  t.runtime().desktop_services().set_desktop_roles(
      Json::object({{"image", {{"providerId", (*view)["id"].get<int64_t>()}, {"model", "gpt-image-1"}}}}));
  start("bypass");
  turn("generate_image", Json::object({{"prompt", "a big fox"}}));
  Json item = tool_item();
  ASSERT_EQ(item["toolFailed"], false) << item.dump();
  auto files = generated();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), big.size());
  EXPECT_EQ(item["artifacts"], Json::array({"generated/" + files[0].filename().string()}));
  auto calls = t.models.calls();
  EXPECT_LT(calls.back().request.body.size(), 1024u * 1024u);  // no Base64 picture in the next request
}

}  // namespace
