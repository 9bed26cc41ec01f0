// The image generator against loopback fakes of the providers' image APIs: OpenAI's
// /v1/images/generations (b64_json or url), DashScope's multimodal generation (the picture
// as an address in output.choices[].message.content[].image) and Gemini's generateContent
// (inlineData parts), each written from the providers' documented request and answer forms.
#include "agent_server/image_generation/image_generation.hpp"

#include <gtest/gtest.h>

#include "agent_server/image_generation/texts.hpp"
#include "agent_server/media_http/texts.hpp"
#include "agent_server/providers/mutations.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base64/base64.hpp"
#include "platform/json/json.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace ig = tovira_app_server::image_generation;
namespace texts = tovira_app_server::image_generation::texts;
namespace json = tovira::platform::json;
namespace b64 = tovira::platform::base64;
using Json = json::Json;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;

// The eight-byte PNG signature and some filler. The format is told from the leading bytes, so no
// real picture is needed; the first seven bytes alone are refused further down.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-pixels";
// The hyphen also ends the \xe0 escape; a hex digit in that place would be read as part of it.
const std::string kJpeg = "\xff\xd8\xff\xe0-jpeg";

TEST(ImageInput, ArgumentsAreReadStrictlyAndTrimmed) {
  auto input = ig::Input::parse(R"({"prompt":"  a red fox  ","size":"   "})");
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->prompt, "a red fox");
  // A size of blanks counts as no size at all, not as a bad one.
  EXPECT_FALSE(input->size);
  // The arguments may also come as an array, read by position: prompt, then size.
  auto pair = ig::Input::parse(R"(["cat", "1024x1024"])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->size, "1024x1024");
  EXPECT_TRUE(ig::Input::parse(R"(["cat", null])"));
  // The size is not checked for looking like one: full-width digits pass, and so do forty letters
  // in the next case. What is tested is its length and the absence of control characters.
  EXPECT_TRUE(ig::Input::parse(R"({"prompt":"cat","size":"１０２４×７６８"})"));  // letters beyond ASCII pass
  EXPECT_TRUE(ig::Input::parse(R"({"prompt":"cat","size":")" + std::string(40, 's') + "\"}"));
  EXPECT_TRUE(ig::Input::parse(R"({"prompt":")" + std::string(ig::kMaxPrompt, 'p') + "\"}"));
  // Unknown, repeated or missing keys, wrong types and trailing text are one kind of error, apart
  // from a bad prompt or size. The limits are tested from both sides: 40 characters of size pass
  // above and 41 fail here, and likewise for kMaxPrompt. The last literal is split in two so that
  // 24 is not read as more hex digits; its two escaped bytes are U+0085 in UTF-8, a control
  // character beyond ASCII.
  const std::vector<std::pair<std::string, const char*>> refused = {
      {"not json", texts::kBadInput},
      {R"({"prompt":"a","style":"x"})", texts::kBadInput},
      {R"({"size":"512x512"})", texts::kBadInput},
      {R"({"prompt":"a","prompt":"b"})", texts::kBadInput},
      {R"({"prompt":"a","size":5})", texts::kBadInput},
      {R"({"prompt":"a"} x)", texts::kBadInput},
      {R"(["a","b","c"])", texts::kBadInput},
      {R"({"prompt":"  \n "})", texts::kBadPrompt},
      {R"({"prompt":"  ","size":"\tbad\tsize"})", texts::kBadPrompt},  // the prompt is tested first
      {R"({"prompt":")" + std::string(ig::kMaxPrompt + 1, 'p') + "\"}", texts::kBadPrompt},
      {R"({"prompt":"a","size":")" + std::string(41, 's') + "\"}", texts::kBadSize},
      {R"({"prompt":"a","size":"10\t24"})", texts::kBadSize},
      {R"({"prompt":"a","size":"10\n24"})", texts::kBadSize},
      {"{\"prompt\":\"a\",\"size\":\"10\xC2\x85"
       "24\"}",
       texts::kBadSize},
  };
  for (const auto& [arguments, error] : refused) {
    auto r = ig::Input::parse(arguments);
    ASSERT_FALSE(r) << arguments;
    EXPECT_EQ(r.error(), error) << arguments;
  }
}

TEST(ImageDecode, CanonicalBase64UnderTheCap) {
  EXPECT_EQ(*ig::decode(b64::encode(kPng)), kPng);
  // Without its padding the text is refused, although the bits would be enough to decode it; a
  // line break inside is refused as well.
  EXPECT_EQ(ig::decode("aGk").error(), texts::kBadBase64);
  EXPECT_EQ(ig::decode("aG\nk=").error(), texts::kBadBase64);
  // The cap applies to the decoded bytes. The base64 text of a picture of exactly kMaxPicture
  // bytes is about a third longer and still passes.
  EXPECT_TRUE(ig::decode(b64::encode(std::string(ig::kMaxPicture, 'x'))));
  EXPECT_EQ(ig::decode(b64::encode(std::string(ig::kMaxPicture + 1, 'x'))).error(), texts::kTooLarge);
}

// Saves providers in a database under a temporary home and points them at a loopback server, so
// each test covers the path from stored settings to the HTTP request and back.
class ImageService : public ::testing::Test {
 protected:
  // Removes a value that the shell running the tests may have set, before any provider is saved.
  // The change applies to the whole process.
  void SetUp() override {
    ::unsetenv("TOVIRA_MASTER_KEY");
    database = home.path() / "tovira.db";
  }
  // Saves a provider and returns the role that refers to it by id. The counter gives each one its
  // own name, as a test may save several. An empty protocol or absent key is left out of the
  // parameters, not stored as an empty string. If saving fails the test is marked as failed and
  // the role gets id 0.
  tovira_app_server::providers::RoleModel provider(const std::string& type, const std::string& protocol,
                                                   const std::string& base, const std::string& model,
                                                   std::optional<std::string> key = "sk-image") {
    Json params = Json::object();
    params["name"] = "images-" + std::to_string(++count);
    params["type"] = type;
    params["baseUrl"] = base;
    if (!protocol.empty()) params["apiProtocol"] = protocol;
    if (key) params["apiKey"] = *key;
    auto view = tovira_app_server::providers::mutations::save(database, params, false, false);
    EXPECT_TRUE(view) << (view ? "" : view.error());
    return {view ? (*view)["id"].get<int64_t>() : 0, model};
  }
  // Takes a call through every stage and returns the first error, so a test compares one error
  // text whichever stage refused: choosing the generator, parsing, validating or generating.
  tovira::platform::Result<ig::Generated> run(const tovira_app_server::providers::RoleModel& role,
                                              const std::string& arguments,
                                              tovira_app_server::media_http::Settings settings = {},
                                              std::chrono::milliseconds limit = ig::kLimit) {
    auto generator = ig::Generator::for_role(role, database, settings);
    if (!generator) return std::unexpected(generator.error());
    auto input = ig::Input::parse(arguments);
    if (!input) return std::unexpected(input.error());
    if (auto ok = generator->validate(*input); !ok) return std::unexpected(ok.error());
    // The lambda captures locals by reference, which holds because block_on returns after the work
    // has finished.
    return executor.block_on([&]() { return generator->generate(std::move(*input), limit); });
  }
  tovira::testing::TempHome home;
  std::filesystem::path database;
  LoopbackHttpServer service;
  // Declared after service and so destroyed before it: the runtime is gone by the time the server
  // shuts down.
  tovira::platform::async::Runtime executor{1, 1};
  int count = 0;
};

TEST_F(ImageService, EndpointsFollowTheProvidersProtocol) {
  struct Case {
    const char* type;
    const char* protocol;
    std::string path;
    const char* model;
    std::string endpoint_path;  // empty: refused with `error`
    const char* error;
  };
  // A known tail on the base address is replaced, with or without a closing slash:
  // /v1/chat/completions/ becomes /v1 and then /v1/images/generations. An address already ending
  // in images/generations is not extended twice. For gemini the "models/" prefix of the model is
  // optional; what remains must be non-empty and free of slashes, so "models/" and "models/a/b"
  // are refused.
  const std::vector<Case> cases = {
      {"openai-compatible", "responses", "/v1/responses", "m", "/v1/images/generations", nullptr},
      {"openai-compatible", "chat-completions", "/v1/chat/completions/", "m", "/v1/images/generations", nullptr},
      {"openai-compatible", "responses", "/v1/images/generations/", "m", "/v1/images/generations", nullptr},
      {"openai-compatible", "chat-completions", "/v1", "m", "/v1/images/generations", nullptr},
      {"gemini", "", "/v1beta/", "models/M", "/v1beta/models/M:generateContent", nullptr},
      {"gemini", "", "/v1beta", "img", "/v1beta/models/img:generateContent", nullptr},
      {"gemini", "", "/v1beta/", "models/", "", texts::kBadGeminiModel},
      {"gemini", "", "/v1beta/", "models/a/b", "", texts::kBadGeminiModel},
      {"openai-compatible", "anthropic-messages", "/", "m", "", texts::kProtocolUnsupported},
  };
  for (const auto& c : cases) {
    auto role = provider(c.type, c.protocol, service.url(c.path), c.model);
    auto g = ig::Generator::for_role(role, database);
    if (c.endpoint_path.empty()) {
      ASSERT_FALSE(g) << c.path << " " << c.model;
      EXPECT_EQ(g.error(), c.error) << c.path;
    } else {
      ASSERT_TRUE(g) << c.path << ": " << g.error();
      EXPECT_EQ(g->endpoint(), service.url(c.endpoint_path)) << c.path;
    }
  }
  auto gemini = ig::Generator::for_role(provider("gemini", "", service.url("/v1beta/"), "m"), database);
  ASSERT_TRUE(gemini);
  // The size is well formed as input; it is the gemini generator that takes none, so the refusal
  // comes from validate and not from parse.
  EXPECT_EQ(gemini->validate(*ig::Input::parse(R"({"prompt":"a","size":"1x1"})")).error(), texts::kGeminiSize);
  EXPECT_TRUE(gemini->validate(*ig::Input::parse(R"({"prompt":"a"})")));
  // Choosing an endpoint and validating input send nothing over the network.
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(ImageService, OpenAiCompatibleAnswersInlineOrByAddress) {
  // In the second answer b64_json is empty, so the url is fetched. In the third the picture sits
  // in the second entry, but the first entry decides and it is empty. The fourth is a GIF, which
  // is not an accepted format, and the fifth stops one byte short of the PNG signature.
  std::vector<std::string> answers = {
      Json({{"created", 1}, {"data", Json::array({{{"b64_json", b64::encode(kPng)}}})}}).dump(),
      Json({{"data", Json::array({{{"b64_json", ""}, {"url", service.url("/files/out.jpg")}}})}}).dump(),
      Json({{"data", Json::array({Json::object(), {{"b64_json", b64::encode(kPng)}}})}}).dump(),
      Json({{"data", Json::array({{{"b64_json", b64::encode("GIF89a-frames")}}})}}).dump(),
      Json({{"data", Json::array({{{"b64_json", b64::encode(kPng.substr(0, 7))}}})}}).dump(),
      "{not json",
  };
  // Shared by reference between the route handler and the loop below. Each run finishes before the
  // index moves on, so the handler serves the answer that belongs to the current expectation.
  std::size_t next = 0;
  service.route("POST", "/v1/images/generations",
                [&](const RecordedRequest&) { return Reply::json(200, answers[next]); });
  service.route("GET", "/files/out.jpg", [](const RecordedRequest&) { return Reply::text(200, kJpeg, "image/jpeg"); });
  auto role = provider("openai-compatible", "chat-completions", service.url("/v1"), "gpt-image-1");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"png", kPng},           {"jpg", kJpeg},          {"", texts::kNoImage},
      {"", texts::kBadFormat}, {"", texts::kBadFormat}, {"", texts::kBadResponse}};
  for (; next < answers.size(); ++next) {
    auto got = run(role, R"({"prompt":" a lighthouse ","size":" 1024x1024 "})");
    if (expected[next].first.empty()) {
      ASSERT_FALSE(got) << next;
      EXPECT_EQ(got.error(), expected[next].second) << next;
    } else {
      ASSERT_TRUE(got) << next << ": " << got.error();
      EXPECT_EQ(got->extension, expected[next].first);
      EXPECT_EQ(got->bytes, expected[next].second);
    }
  }
  auto first = service.requests().at(0);
  EXPECT_EQ(first.header("authorization"), "Bearer sk-image");
  EXPECT_EQ(first.header("content-type"), "application/json");
  // Compared as text, so key order is part of the check. Prompt and size have lost the spaces they
  // were given with.
  EXPECT_EQ(first.body, R"({"model":"gpt-image-1","prompt":"a lighthouse","n":1,"size":"1024x1024"})");
  // Requests 0 and 1 are the POSTs of the first two answers, which makes the download number 2.
  EXPECT_EQ(service.requests().at(2).method, "GET");  // the address of the second answer
}

TEST_F(ImageService, StatusesAndTheTimeLimit) {
  service.route("POST", "/busy/images/generations",
                [](const RecordedRequest&) { return Reply::json(429, R"({"error":{"message":"slow down"}})"); });
  service.route("POST", "/slow/images/generations", [](const RecordedRequest&) {
    Reply r;
    // The server takes the request and never begins its answer, so the time limit is what ends the
    // call.
    r.stall_before_head = true;
    return r;
  });
  auto busy = provider("local", "responses", service.url("/busy"), "m", std::nullopt);
  // The error carries the status alone; the "slow down" from the body is not passed on.
  EXPECT_EQ(run(busy, R"({"prompt":"x"})").error(), "媒体服务返回 HTTP 429");
  // This provider was saved without a key, so no authorization header is sent, not even an empty
  // one.
  EXPECT_FALSE(service.requests().at(0).header("authorization"));
  auto slow = provider("openai-compatible", "responses", service.url("/slow"), "m");
  // A limit of 300 ms stands in for kLimit to keep the test short.
  EXPECT_EQ(run(slow, R"({"prompt":"x"})", {}, std::chrono::milliseconds(300)).error(), texts::kTimeout);
  // Returning the timeout is not enough: the client must also close its connection, or the request
  // would go on in the background.
  EXPECT_TRUE(service.wait_for_client_closes(1, std::chrono::seconds(5)));
}

TEST_F(ImageService, GeminiInlineImagePartsOfAFinishedCandidate) {
  // Without data the key is missing altogether, which is how an image part with nothing in it is
  // made.
  auto part = [](const char* mime, std::optional<std::string> data) {
    Json inline_data = Json::object({{"mimeType", mime}});
    if (data) inline_data["data"] = *data;
    return Json::object({{"inlineData", inline_data}});
  };
  auto answer = [](const char* reason, Json parts) {
    return Json({{"candidates",
                  Json::array({{{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", reason}}})}})
        .dump();
  };
  // The first answer shows that a text part before the picture is passed over. SAFETY is refused
  // although a picture is there, and an answer without candidates counts as unfinished too. In the
  // fourth the first image part has no data, and the good one behind it is not tried.
  std::vector<std::string> answers = {
      answer("STOP", Json::array({{{"text", "Here it is"}}, part("image/png", b64::encode(kPng))})),
      answer("SAFETY", Json::array({part("image/png", b64::encode(kPng))})),
      R"({"promptFeedback":{}})",
      answer("STOP", Json::array({part("image/png", std::nullopt), part("image/png", b64::encode(kPng))})),
      answer("STOP", Json::array({{{"text", "no picture"}}})),
  };
  std::size_t next = 0;
  service.route("POST", "/v1beta/models/gemini-image:generateContent",
                [&](const RecordedRequest&) { return Reply::json(200, answers[next]); });
  // The route has a single "models/" in its path, so this name must not get the prefix a second
  // time.
  auto role = provider("gemini", "", service.url("/v1beta/"), "models/gemini-image", "g-key");
  const std::vector<const char*> expected = {nullptr, texts::kGeminiUnfinished, texts::kGeminiUnfinished,
                                             texts::kGeminiNoImage, texts::kGeminiNoImage};
  for (; next < answers.size(); ++next) {
    auto got = run(role, R"({"prompt":"a fox"})");
    if (!expected[next]) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->bytes, kPng);
    } else {
      ASSERT_FALSE(got) << next;
      EXPECT_EQ(got.error(), expected[next]) << next;
    }
  }
  auto first = service.requests().at(0);
  // Gemini takes the key in a header of its own, and the bearer header used for the other
  // providers must be absent.
  EXPECT_EQ(first.header("x-goog-api-key"), "g-key");
  EXPECT_FALSE(first.header("authorization"));
  EXPECT_EQ(
      first.body,
      R"({"contents":[{"role":"user","parts":[{"text":"a fox"}]}],"generationConfig":{"responseModalities":["TEXT","IMAGE"]}})");
}

TEST_F(ImageService, DashScopeAddressesAreDownloadedUnderTheMediaRules) {
  // The DashScope host is served from loopback by pinning the name in the service client.
  LoopbackHttpServer dashscope({.tls = true});
  const std::string host = "dashscope.aliyuncs.com";
  tovira_app_server::media_http::Settings settings;
  // The fake speaks TLS, so the client needs the test authority to accept its certificate.
  settings.extra_ca_file = LoopbackHttpServer::ca_file();
  // The pin covers this host at this port, and requests to it reach loopback without a DNS lookup.
  settings.pinned.push_back({host, dashscope.port(), {"127.0.0.1"}});
  const std::string origin = "https://" + host + ":" + std::to_string(dashscope.port());
  // In the first answer an empty image is passed over and the search goes on into the next choice,
  // unlike the OpenAI form, where the first entry decides. The second names a plain http address
  // on another host, which the media client refuses with its own error text. The last two, a
  // content that is no list and an error object sent with status 200, both count as no image.
  std::vector<std::string> answers = {
      Json({{"output",
             {{"choices",
               Json::array({{{"message", {{"content", Json::array({{{"text", "x"}}, {{"image", ""}}})}}}},
                            {{"message", {{"content", Json::array({{{"image", origin + "/oss/a.png"}}})}}}}})}}},
            {"request_id", "r1"}})
          .dump(),
      Json({{"output",
             {{"choices",
               Json::array({{{"message", {{"content", Json::array({{{"image", "http://127.0.0.1:9/a.png"}}})}}}}})}}}})
          .dump(),
      Json({{"output", {{"choices", Json::array({{{"message", {{"content", "not a list"}}}}})}}}}).dump(),
      R"({"code":"InvalidParameter","message":"bad"})",
  };
  std::size_t next = 0;
  // The configured base ends in /compatible-mode/v1, but for this host pictures are requested at
  // this path, so the generator replaces the whole path and keeps the origin.
  dashscope.route("POST", "/api/v1/services/aigc/multimodal-generation/generation",
                  [&](const RecordedRequest&) { return Reply::json(200, answers[next]); });
  dashscope.route("GET", "/oss/a.png", [](const RecordedRequest&) { return Reply::text(200, kPng, "image/png"); });
  auto role = provider("openai-compatible", "chat-completions", origin + "/compatible-mode/v1", "qwen-image");
  const std::vector<const char*> expected = {nullptr, tovira_app_server::media_http::texts::kCrossSiteHttps,
                                             texts::kDashScopeNoImage, texts::kDashScopeNoImage};
  for (; next < answers.size(); ++next) {
    // The size is rewritten for this service: 1024X768 goes out as 1024*768.
    auto got = run(role, R"({"prompt":"一只猫","size":"1024X768"})", settings);
    if (!expected[next]) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->extension, "png");
    } else {
      ASSERT_FALSE(got) << next;
      EXPECT_EQ(got.error(), expected[next]) << next;
    }
  }
  auto first = dashscope.requests().at(0);
  // Pinning changes where the connection goes, not what is sent: the Host header still has the
  // public name, with the port.
  EXPECT_EQ(first.header("host"), host + ":" + std::to_string(dashscope.port()));
  EXPECT_EQ(first.header("authorization"), "Bearer sk-image");
  EXPECT_EQ(first.body, R"({"model":"qwen-image","input":{"messages":[{"role":"user","content":[{"text":"一只猫"}]}]},)"
                        R"("parameters":{"n":1,"watermark":false,"prompt_extend":true,"size":"1024*768"}})");
}

}  // namespace
