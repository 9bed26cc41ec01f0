// Speech synthesis against loopback fakes of the providers' speech APIs: OpenAI's
// /v1/audio/speech (raw MP3 body), Gemini's generateContent with AUDIO output (Base64 PCM
// or WAV in inlineData) and DashScope's multimodal generation (output.audio.data or
// output.audio.url), as the providers document their request and answer forms.
#include <gtest/gtest.h>

#include "agent_server/audio/audio.hpp"
#include "agent_server/audio/speech_texts.hpp"
#include "agent_server/audio/texts.hpp"
#include "agent_server/media_http/texts.hpp"
#include "agent_server/providers/mutations.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base64/base64.hpp"
#include "platform/json/json.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace audio = tovira_app_server::audio;
namespace texts = tovira_app_server::audio::texts;
namespace media = tovira_app_server::media_http;
namespace json = tovira::platform::json;
namespace b64 = tovira::platform::base64;
using Json = json::Json;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;

// The hex escape stops at the dash, which is no hex digit, so the string holds the letters ID3,
// one byte of value 4 and plain text. It stands for an MP3 by its leading tag alone; there are no
// real frames behind it.
const std::string kMp3 = "ID3\x04-frames";
// Two silent 16-bit samples at 8000 Hz, 48 bytes with the header. The result is dereferenced
// unchecked, which holds only while pcm_wav accepts an even, non-empty payload at this rate.
std::string wav() { return *audio::pcm_wav(std::string(4, '\0'), 8000); }

// Reads four bytes, lowest first, by starting at the highest one and shifting down: C0 5D 00 00
// gives 0x5DC0, that is 24000. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended into the upper bits. The caller must make sure that at + 3 lies within the string.
std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(SpeechWav, PcmIsWrappedInAWavHeader) {
  // Two bytes are one 16-bit mono sample, the smallest payload that can be wrapped.
  auto out = audio::pcm_wav("\x01\x02", 24000);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 46u);
  EXPECT_EQ(out->substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first eight bytes: 46 - 8 = 38.
  EXPECT_EQ(le32(*out, 4), 38u);
  EXPECT_EQ(out->substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(*out, 24), 24000u);
  // Bytes per second: 24000 samples of two bytes on one channel. A wrong channel count or sample
  // width would show here even if the rate above is right.
  EXPECT_EQ(le32(*out, 28), 48000u);
  EXPECT_EQ(out->substr(36, 4), "data");
  EXPECT_EQ(le32(*out, 40), 2u);
  // Empty input, half a sample and a payload one byte longer than the largest accepted one share a
  // single error.
  for (std::size_t n : {std::size_t(0), std::size_t(1), audio::kSpeechCap - 43})
    EXPECT_EQ(audio::pcm_wav(std::string(n, 'p'), 8000).error(), texts::kBadPcm) << n;
  // The cap covers the finished file, not the samples, so the 44 header bytes come out of the
  // payload's share.
  EXPECT_EQ(audio::pcm_wav(std::string(audio::kSpeechCap - 44, 'p'), 8000)->size(), audio::kSpeechCap);
}

// Each test gets its own temporary home, loopback server and runtime. provider() stores a provider
// row in the database, and speak() builds a service from that row, so the tests cover the path
// from saved settings to the request on the wire.
class Speech : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a key inherited from the shell would reach
  // every test here. It is cleared before the first provider is saved.
  void SetUp() override {
    ::unsetenv("TOVIRA_MASTER_KEY");
    database = home.path() / "tovira.db";
  }
  // Saves a provider and returns its id paired with the model. A failed save is reported with
  // EXPECT, since ASSERT cannot be used in a function that returns a value; the role then carries
  // id 0 and the test goes on.
  tovira_app_server::providers::RoleModel provider(const std::string& type, const std::string& base,
                                                   const std::string& model, const std::string& protocol = "") {
    Json params = Json::object();
    // The counter keeps names distinct when one test saves several providers.
    params["name"] = "speech-" + std::to_string(++count);
    params["type"] = type;
    params["baseUrl"] = base;
    if (!protocol.empty()) params["apiProtocol"] = protocol;
    params["apiKey"] = "sk-speech";
    auto view = tovira_app_server::providers::mutations::save(database, params, false, false);
    EXPECT_TRUE(view) << (view ? "" : view.error());
    return {view ? (*view)["id"].get<int64_t>() : 0, model};
  }
  // Runs one synthesis to its end on the test thread. Failure to build the service and failure to
  // speak come back through the same Result, so a test compares one error whichever stage gave it.
  tovira::platform::Result<audio::Audio> speak(const tovira_app_server::providers::RoleModel& role, std::string text,
                                               std::optional<std::string> voice = std::nullopt,
                                               audio::ServiceOptions options = {},
                                               std::chrono::milliseconds limit = audio::kSpeakLimit) {
    // Replaces any pool the caller set. The options were passed by value, so the caller can reuse
    // its own copy for the next call.
    options.media.pool = &executor;
    auto service = audio::Service::for_role(role, database, options);
    if (!service) return std::unexpected(service.error());
    // The lambda borrows text, voice and the service from this frame, which is sound because
    // block_on does not return before the task is done. It moves both strings out, so it can run
    // only once.
    return executor.block_on([&]() { return (*service)->speak(std::move(text), std::move(voice), limit); });
  }
  tovira::testing::TempHome home;
  std::filesystem::path database;
  LoopbackHttpServer service;
  // Declared after the server and the home, and therefore destroyed before them.
  tovira::platform::async::Runtime executor{1, 1};
  int count = 0;
};

TEST_F(Speech, OpenAiCompatibleAnswersWithMp3) {
  // The route captures this string by reference, so assigning to it later changes what the server
  // sends without a new route.
  std::string answer = kMp3;
  service.route("POST", "/v1/audio/speech",
                [&](const RecordedRequest&) { return Reply::text(200, answer, "audio/mpeg"); });
  // The base address ends in the chat path and a slash, yet the request must arrive at
  // /v1/audio/speech: both are cut off before the speech path is added.
  auto role = provider("openai-compatible", service.url("/v1/chat/completions/"), "tts-1", "chat-completions");
  // Spaces around the text are part of what is spoken and are sent unchanged, while the voice name
  // is trimmed.
  auto got = speak(role, "  hello there ", "  nova ");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->extension, "mp3");
  EXPECT_EQ(got->bytes, kMp3);
  auto first = service.requests().at(0);
  EXPECT_EQ(first.header("authorization"), "Bearer sk-speech");
  EXPECT_EQ(first.body, R"({"model":"tts-1","input":"  hello there ","voice":"nova","response_format":"mp3"})");

  // Text of exactly the cap is accepted, and a blank voice counts as none given, which selects
  // alloy.
  EXPECT_TRUE(speak(role, std::string(audio::kSpeechTextCap, 'a'), "   "));
  EXPECT_EQ(json::parse(service.requests().at(1).body)->at("voice"), "alloy");
  EXPECT_TRUE(speak(role, "x", "ALLOY"));
  EXPECT_EQ(json::parse(service.requests().at(2).body)->at("voice"), "ALLOY");
  EXPECT_TRUE(speak(role, "x", std::string(audio::kVoiceCap, 'v')));
  // Each limit is passed by one byte here, after the exact limit was accepted above. A tab inside
  // a voice name is refused, although spaces around one are just trimmed.
  const std::vector<std::tuple<std::string, std::optional<std::string>, const char*>> refused = {
      {std::string(audio::kSpeechTextCap + 1, 'a'), std::nullopt, texts::kBadSpeechText},
      {" \n\t ", std::nullopt, texts::kBadSpeechText},
      {"x", std::string(audio::kVoiceCap + 1, 'v'), texts::kBadVoice},
      {"x", "al\tloy", texts::kBadVoice},
  };
  // Counted after the accepted calls, so an unchanged number shows that bad input is turned down
  // before anything is sent.
  std::size_t before = service.request_count();
  for (const auto& [text, voice, error] : refused) EXPECT_EQ(speak(role, text, voice).error(), error);
  EXPECT_EQ(service.request_count(), before);
  // The reply still claims audio/mpeg with status 200, so only a look at the bytes themselves can
  // give this mismatch.
  answer = wav();  // WAV bytes although MP3 was asked for
  EXPECT_EQ(speak(role, "x").error(), texts::kMismatch);
}

TEST_F(Speech, GeminiPcmIsWrappedAtItsRate) {
  auto answer = [](Json parts) {
    return Json({{"candidates", Json::array({{{"content", {{"parts", parts}}}, {"finishReason", "STOP"}}})}}).dump();
  };
  auto part = [](const std::string& mime, const std::string& bytes) {
    return Json::object({{"inlineData", {{"mimeType", mime}, {"data", b64::encode(bytes)}}}});
  };
  // Three whole 16-bit samples; an odd length would be refused by the WAV wrapper and hide what
  // each case is about.
  const std::string pcm(6, '\x01');
  struct Case {
    Json parts;
    std::uint32_t rate;  // 0: refused with `error`
    const char* error;
  };
  // The "audio/" prefix and the parameter name "rate" must be lower case, while the subtype may be
  // written PCM. Spaces around the equals sign and a leading plus are tolerated, and an unreadable
  // rate is passed over for a later one: "rate=abc;rate=22050" gives 22050. Text parts ahead of
  // the audio are skipped. A WAV answer needs no rate parameter and keeps its own 8000.
  const std::vector<Case> cases = {
      {Json::array({part("audio/L16;codec=pcm;rate=24000", pcm)}), 24000, nullptr},
      {Json::array({part("audio/pcm; rate = 16000", pcm)}), 16000, nullptr},
      {Json::array({part("audio/PCM;rate=+8000", pcm)}), 8000, nullptr},
      {Json::array({part("audio/pcm;rate=abc;rate=22050", pcm)}), 22050, nullptr},
      {Json::array({{{"text", "intro"}}, part("audio/pcm;rate=11025", pcm)}), 11025, nullptr},
      {Json::array({part("audio/wav", wav())}), 8000, nullptr},
      {Json::array({part("AUDIO/PCM;rate=8000", pcm)}), 0, texts::kNoSpeechAudio},
      {Json::array({part("audio/pcm", pcm)}), 0, texts::kBadRate},
      {Json::array({part("audio/pcm;rate=0", pcm)}), 0, texts::kBadRate},
      {Json::array({part("audio/pcm;rate=192001", pcm)}), 0, texts::kBadRate},
      {Json::array({part("audio/pcm;RATE=24000", pcm)}), 0, texts::kBadRate},
      {Json::array({part("audio/mpeg", kMp3)}), 0, texts::kGeminiSpeechFormat},
      {Json::array({{{"text", "no audio"}}}), 0, texts::kNoSpeechAudio},
  };
  // The route reads this index through its reference capture. It moves only between calls, while
  // no request is in flight, so answer and expectation always come from the same row.
  std::size_t next = 0;
  service.route("POST", "/v1beta/models/gemini-tts:generateContent",
                [&](const RecordedRequest&) { return Reply::json(200, answer(cases[next].parts)); });
  // Both the base address and the model name bring a part of the path; the "models/" prefix must
  // not appear twice in the request.
  auto role = provider("gemini", service.url("/v1beta/"), "models/gemini-tts");
  for (; next < cases.size(); ++next) {
    auto got = speak(role, "Say hi");
    if (cases[next].rate) {
      ASSERT_TRUE(got) << next << ": " << got.error();
      EXPECT_EQ(got->extension, "wav");
      // Offset 24 of the WAV header holds the sample rate, so this checks the parsed number where
      // a player would read it.
      EXPECT_EQ(le32(got->bytes, 24), cases[next].rate) << next;
    } else {
      ASSERT_FALSE(got) << next;
      EXPECT_EQ(got.error(), cases[next].error) << next;
    }
  }
  auto first = service.requests().at(0);
  EXPECT_EQ(first.header("x-goog-api-key"), "sk-speech");
  // No voice was passed, so the body names Gemini's default, Kore.
  EXPECT_EQ(
      first.body,
      R"({"contents":[{"role":"user","parts":[{"text":"Say hi"}]}],"generationConfig":{"responseModalities":["AUDIO"],)"
      R"("speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Kore"}}}}})");
}

TEST_F(Speech, DashScopeAudioInlineOrByAddress) {
  // DashScope's host served from loopback through a pin; the audio files come from its own
  // origin or, over HTTPS, from another host whose loopback address the test lets through.
  LoopbackHttpServer dashscope({.tls = true});
  LoopbackHttpServer files({.tls = true});
  const std::string host = "dashscope.aliyuncs.com";
  audio::ServiceOptions options;
  options.media.extra_ca_file = LoopbackHttpServer::ca_file();
  // The pin covers this host and port only, so the requests carry the real host name while
  // connecting to loopback.
  options.media.pinned.push_back({host, dashscope.port(), {"127.0.0.1"}});
  options.media.is_public = [](std::string_view a) { return a == "127.0.0.1" || media::public_address(a); };
  // Every name resolves to loopback, which keeps the test off the network's DNS.
  options.media.resolve = [](const std::string&, std::uint16_t) -> tovira::platform::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  const std::string origin = "https://" + host + ":" + std::to_string(dashscope.port());
  auto audio_answer = [](Json a) { return Json({{"output", {{"audio", a}}}, {"request_id", "r"}}).dump(); };
  // A plain http address on a port that speaks only TLS: the download can succeed only if the
  // scheme is raised to https first.
  const std::string elsewhere = "http://localhost:" + std::to_string(files.port());
  struct Case {
    std::string answer;
    const char* extension;  // nullptr: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {audio_answer({{"data", b64::encode(wav())}}), "wav", ""},
      {audio_answer({{"data", ""}, {"url", origin + "/oss/a.ogg"}}), "ogg", ""},
      {audio_answer({{"url", elsewhere + "/b.flac"}}), "flac", ""},  // fetched as https
      {audio_answer({{"url", origin + "/oss/plain.txt"}}), nullptr, texts::kUnknownSpeechFormat},
      {audio_answer({{"url", 5}}), nullptr, texts::kDashScopeNoAudio},
      {R"({"code":"Throttling","message":"x"})", nullptr, texts::kRefused},
  };
  std::size_t next = 0;
  // The provider is set up with the compatible-mode address, but speech goes to DashScope's native
  // path on the same origin.
  dashscope.route("POST", "/api/v1/services/aigc/multimodal-generation/generation",
                  [&](const RecordedRequest&) { return Reply::json(200, cases[next].answer); });
  dashscope.route("GET", "/oss/a.ogg", [](const RecordedRequest&) { return Reply::text(200, "OggS-pages"); });
  dashscope.route("GET", "/oss/plain.txt", [](const RecordedRequest&) { return Reply::text(200, "just words"); });
  files.route("GET", "/b.flac", [](const RecordedRequest&) { return Reply::text(200, "fLaC-frames"); });
  auto role = provider("openai-compatible", origin + "/compatible-mode/v1/", "qwen-tts", "chat-completions");
  for (; next < cases.size(); ++next) {
    // alloy is an OpenAI voice; the body checked below carries Cherry in its place.
    auto got = speak(role, "你好", "alloy", options);
    if (cases[next].extension) {
      ASSERT_TRUE(got) << next << ": " << got.error();
      EXPECT_EQ(got->extension, cases[next].extension);
    } else {
      ASSERT_FALSE(got) << next;
      EXPECT_EQ(got.error(), cases[next].error) << next;
    }
  }
  auto first = dashscope.requests().at(0);
  EXPECT_EQ(first.header("authorization"), "Bearer sk-speech");
  EXPECT_EQ(first.body, R"({"model":"qwen-tts","input":{"text":"你好","voice":"Cherry"}})");
  // One request means that only the flac row led to this host.
  ASSERT_EQ(files.request_count(), 1u);
  EXPECT_FALSE(files.requests().at(0).header("authorization"));  // no credential leaves for another host
}

TEST_F(Speech, TheWholeExchangeIsBounded) {
  service.route("POST", "/v1/audio/speech", [](const RecordedRequest&) {
    Reply r;
    r.stall_before_head = true;
    return r;
  });
  // The provider speaks the responses protocol here, and speech still goes to the same
  // /v1/audio/speech route.
  auto role = provider("openai-compatible", service.url("/v1"), "tts-1", "responses");
  // The short limit replaces the default, so the stalled reply ends the call after about 300 ms.
  EXPECT_EQ(speak(role, "x", std::nullopt, {}, std::chrono::milliseconds(300)).error(), texts::kSpeechTimeout);
  // A timeout must also let go of the connection. The server may notice the close a little after
  // speak() returns, hence the wait of up to five seconds.
  EXPECT_TRUE(service.wait_for_client_closes(1, std::chrono::seconds(5)));
}

}  // namespace
