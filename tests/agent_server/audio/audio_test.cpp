// Audio as data (format check, Base64, staging) and the transcription client against a
// loopback speech service.
#include "agent_server/audio/audio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent_server/audio/texts.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/workspace/texts.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base64/base64.hpp"
#include "platform/json/json.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace audio = tovira_app_server::audio;
namespace texts = tovira_app_server::audio::texts;
namespace json = tovira::platform::json;
using tovira::testing::Reply;

// The signature runs to the end of "WAVE" at byte 12, so a smaller size is raised to 12 to keep it
// whole. Larger sizes are filled with zero bytes, which lets the tests hit a size limit exactly.
std::string wav(std::size_t size = 44) {
  std::string b = "RIFF....WAVEfmt ";
  b.resize(std::max<std::size_t>(size, 12), '\0');
  return b;
}

TEST(AudioValidated, FormatsSizesAndSignatures) {
  struct Case {
    const char* format;
    std::string bytes;
    const char* extension;  // nullptr: refused with `error`
    const char* error;
  };
  // Format names are matched without regard to case, and the extension is the stored one: opus
  // becomes ogg and mp4 becomes m4a. The two aac rows differ in the layer bits, which ADTS keeps
  // at zero. "RIFF....WAV" is 11 bytes, one short of a full signature. The oversized m4b is
  // reported as unsupported, so the format is checked before the size. Exactly kMaxBytes passes
  // and one byte more does not.
  const std::vector<Case> cases = {
      {"MP3", "ID3\x04", "mp3", nullptr},
      {"mp3", "\xFF\xFB", "mp3", nullptr},
      {"Opus", "OggS....", "ogg", nullptr},
      {"mp4", "....ftypM4A ", "m4a", nullptr},
      {"aac", "\xFF\xF1", "aac", nullptr},
      {"aac", "\xFF\xF3", nullptr, texts::kMismatch},
      {"wav", wav(), "wav", nullptr},
      {"wav", std::string("RIFF....WAV"), nullptr, texts::kMismatch},
      {"flac", "fLaC", "flac", nullptr},
      {"webm", "\x1a\x45\xdf\xa3", "webm", nullptr},
      {"", "x", nullptr, texts::kUnsupported},
      {"wave", wav(), nullptr, texts::kUnsupported},
      {"m4b", std::string(audio::kMaxBytes + 1, 'x'), nullptr, texts::kUnsupported},
      {"wav", wav(audio::kMaxBytes), "wav", nullptr},
      {"wav", wav(audio::kMaxBytes + 1), nullptr, texts::kTooLarge},
  };
  for (const auto& c : cases) {
    auto a = audio::Audio::validated(c.format, c.bytes);
    if (c.extension) {
      ASSERT_TRUE(a) << c.format << ": " << a.error();
      EXPECT_EQ(a->extension, c.extension);
    } else {
      // Has to be fatal, since reading the error of an accepted clip on the next line would not be
      // valid.
      ASSERT_FALSE(a) << c.format;
      EXPECT_EQ(a.error(), c.error) << c.format;
    }
  }
  // The brand after ftyp is not needed: eight bytes are enough for mp4.
  EXPECT_EQ(audio::Audio::validated("mp4", "....ftyp")->mime, "audio/mp4");
  EXPECT_EQ(audio::Audio::validated("opus", "OggS")->mime, "audio/ogg");
}

TEST(AudioDecode, LengthIsCheckedBeforeDecodingAndOnlyCanonicalBase64Passes) {
  EXPECT_EQ(*audio::decode("UklGRg=="), "RIFF");
  // The cap itself decodes in the next check, so it is a multiple of four and one more character
  // is not valid Base64 either. The answer is still kTooLarge, which shows that the length is
  // looked at first.
  EXPECT_EQ(audio::decode(std::string(audio::kMaxBase64 + 1, 'A')).error(), texts::kTooLarge);
  EXPECT_TRUE(audio::decode(std::string(audio::kMaxBase64, 'A')));
  // In order: no padding, a line break inside, a data URL prefix, and leftover bits that are not
  // zero. In the last one h is 33 where g is 32, so the spare low bit is set; a lenient decoder
  // would return "RIFF" for both.
  for (const char* bad : {"UklGRg", "UklG\nRg==", "data:audio/wav;base64,UklGRg==", "UklGRh=="})
    EXPECT_EQ(audio::decode(bad).error(), texts::kBadBase64) << bad;
}

TEST(AudioStage, NamesExtensionsAndNoOverwrite) {
  tovira::testing::TempHome home;
  auto staged = audio::stage(home.path(), "take.WAV", wav());
  ASSERT_TRUE(staged) << staged.error();
  // 32 hex digits and ".wav". Fatal, because the substr and the file lookup below depend on this
  // shape.
  ASSERT_EQ(staged->size(), 36u);
  EXPECT_TRUE(staged->ends_with(".wav"));
  for (char c : staged->substr(0, 32)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c));
  std::ifstream in(home.path() / "audio" / *staged, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), wav());
  auto again = audio::stage(home.path(), "take.wav", wav());
  ASSERT_TRUE(again);
  // The same bytes staged twice get two names, so a name cannot come from the content alone and
  // the first file is not replaced.
  EXPECT_NE(*again, *staged);
  // The stored extension follows the recognised format, not the spelling in the given name.
  EXPECT_TRUE(audio::stage(home.path(), "voice.opus", "OggS")->ends_with(".ogg"));
  EXPECT_EQ(audio::stage(home.path(), "clip", wav()).error(), texts::kNoType);
  // A leading dot makes ".webm" a name without an extension, although the bytes are a valid
  // signature.
  EXPECT_EQ(audio::stage(home.path(), ".webm", "\x1a\x45\xdf\xa3").error(), texts::kNoType);
  EXPECT_EQ(audio::stage(home.path(), "clip.mp3", wav()).error(), texts::kMismatch);
  // Only the staged files are in the folder: no temporary is left behind.
  std::size_t files = 0;
  // Two WAV files and one Ogg file. The three refused calls above must not have added anything.
  for (auto& e : std::filesystem::directory_iterator(home.path() / "audio")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
}

TEST(AudioStaged, NamesAreCheckedBeforeTheDiskIsTouched) {
  std::string digits(32, 'A');
  struct Case {
    std::string name;
    bool ok;
  };
  // Upper-case digits are accepted, although staging writes lower-case ones. The extension has to
  // be exactly one that staging writes: opus and mp4 are known formats but are stored as ogg and
  // m4a, so they are refused here, as is .WAV. The length is fixed at 32 digits, and separators or
  // a second extension do not pass.
  for (const Case& c : std::vector<Case>{{digits + ".flac", true},
                                         {std::string(32, '7') + ".wav", true},
                                         {std::string(31, 'a') + ".wav", false},
                                         {std::string(33, 'a') + ".wav", false},
                                         {std::string(31, 'a') + "g.wav", false},
                                         {digits + ".WAV", false},
                                         {digits + ".opus", false},
                                         {digits + ".mp4", false},
                                         {digits + ".wav.wav", false},
                                         {digits + "/wav", false},
                                         {"../" + digits + ".wav", false},
                                         {digits, false}}) {
    // Takes just the name and no folder, so the answer cannot depend on what is on disk.
    auto ext = audio::staged_extension(c.name);
    EXPECT_EQ(ext.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(ext.error(), texts::kBadStagedName) << c.name;
    }
  }
}

TEST(AudioStaged, LoadsWhatWasStagedAndNothingElse) {
  tovira::testing::TempHome home;
  std::string absent = std::string(32, 'a') + ".wav";
  // The folder does not exist yet, and a good name is told so. The next call has a bad name and
  // gets the name error instead, so the name is checked first.
  EXPECT_EQ(audio::load_staged(home.path(), absent).error(), texts::kNoStagedDir);
  EXPECT_EQ(audio::load_staged(home.path(), "../" + absent).error(), texts::kBadStagedName);
  auto staged = audio::stage(home.path(), "take.opus", "OggS rest");
  ASSERT_TRUE(staged) << staged.error();
  auto loaded = audio::load_staged(home.path(), *staged);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->bytes, "OggS rest");
  // The type is worked out again on loading: the clip was given as opus and comes back as ogg with
  // the matching mime type.
  EXPECT_EQ(loaded->extension, "ogg");
  EXPECT_EQ(loaded->mime, "audio/ogg");
  // The same name as at the start, but staging has since created the folder, so now the file is
  // what is missing.
  EXPECT_EQ(audio::load_staged(home.path(), absent).error(), tovira_app_server::agent_tools::texts::kFileMissing);
  // A link planted under a staged name is not followed.
  std::ofstream(home.path() / "elsewhere.wav", std::ios::binary) << wav();
  // The name is well formed and the target is a valid WAV, so being a link is the one thing left
  // to refuse.
  std::filesystem::create_symlink(home.path() / "elsewhere.wav", home.path() / "audio" / absent);
  auto linked = audio::load_staged(home.path(), absent);
  ASSERT_FALSE(linked);
  // The exact wording is left open; the test asks just for a message that is not empty.
  EXPECT_NE(linked.error(), "");
}

TEST(AudioWorkspace, ReadsBelowTheRootUnderTheCap) {
  tovira::testing::TempHome home;
  auto root = home.path() / "ws";
  std::filesystem::create_directories(root / "rec");
  // Writes in binary below the workspace root; folders in the name must already exist, as rec
  // does.
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(root / name, std::ios::binary) << bytes;
  };
  // The explicit length of 12 is needed because the literal starts with zero bytes and would
  // otherwise end at once. It is split in two because the f of ftyp is a hex digit and would be
  // read as part of \x18.
  put("rec/a.M4A", std::string("\0\0\0\x18"
                               "ftypM4A ",
                               12));
  put("full.wav", wav(audio::kMaxBytes));
  put("over.wav", wav(audio::kMaxBytes + 1));
  put("plain", wav());
  std::ofstream(home.path() / "outside.wav", std::ios::binary) << wav();
  std::filesystem::create_symlink(home.path() / "outside.wav", root / "link.wav");
  auto ws = tovira_app_server::agent_tools::Workspace::over(root, {});
  ASSERT_TRUE(ws) << ws.error();
  auto m4a = audio::read_workspace(*ws, "rec/a.M4A");
  ASSERT_TRUE(m4a) << m4a.error();
  EXPECT_EQ(m4a->mime, "audio/mp4");
  // An absolute path is accepted as long as it lies below the root.
  auto full = audio::read_workspace(*ws, (root / "full.wav").string());
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->bytes.size(), audio::kMaxBytes);
  EXPECT_EQ(audio::read_workspace(*ws, "over.wav").error(), texts::kTooLarge);
  // The content is a valid WAV, but the type is taken from the name's extension, and this name has
  // none.
  EXPECT_EQ(audio::read_workspace(*ws, "plain").error(), texts::kNoType);
  // The file outside really exists, so the refusal is about its place and not about a failed
  // lookup.
  EXPECT_EQ(audio::read_workspace(*ws, "../outside.wav").error(),
            tovira_app_server::agent_tools::texts::kOutsideWorkspace);
  auto linked = audio::read_workspace(*ws, "link.wav");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error(), "");
}

// A provider in a real application database whose base URL is a loopback speech service.
class Transcription : public ::testing::Test {
 protected:
  // The environment variable is cleared before the first save, so the way keys are handled does
  // not depend on the shell that runs the tests. Just the database path is set here; the first
  // save has to cope with a file that does not exist yet.
  void SetUp() override {
    ::unsetenv("TOVIRA_MASTER_KEY");
    database = home.path() / "tovira.db";
  }
  // Saves through the same call the application uses, so the address and protocol pass its checks.
  // A failed save is recorded and gives id 0.
  tovira_app_server::providers::RoleModel provider(const std::string& protocol, const std::string& base) {
    Json params = Json::object();
    params["name"] = "speech";
    params["type"] = "openai-compatible";
    params["baseUrl"] = base;
    params["apiProtocol"] = protocol;
    params["apiKey"] = "sk-speech";
    auto view = tovira_app_server::providers::mutations::save(database, params, false, false);
    EXPECT_TRUE(view) << (view ? "" : view.error());
    return {view ? (*view)["id"].get<int64_t>() : 0, "whisper-1"};
  }
  // Turns both kinds of failure, no service for the role and a failed transcription, into one
  // string error so that tests can compare texts. The service lives in this frame, and block_on
  // keeps the frame alive until the call is over.
  tovira::platform::Result<std::string> run(const tovira_app_server::providers::RoleModel& role,
                                            std::chrono::milliseconds limit = audio::kTranscribeLimit) {
    auto service = audio::Service::for_role(role, database);
    if (!service) return std::unexpected(service.error().message);
    auto clip = audio::Audio::validated("wav", wav());
    return executor.block_on([&]() { return (*service)->transcribe(std::move(*clip), limit); });
  }
  using Json = json::Json;
  tovira::testing::TempHome home;
  std::filesystem::path database;
  tovira::testing::LoopbackHttpServer speech;
  // Declared last and therefore destroyed first, so the runtime is gone before the server its
  // calls talk to.
  tovira::platform::async::Runtime executor{1, 1};
};

TEST_F(Transcription, OpenAiCompatibleUploadAndAnswers) {
  speech.route("POST", "/v1/audio/transcriptions", [](const tovira::testing::RecordedRequest&) {
    Reply r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = R"({"text":"  hello world \n"})";
    return r;
  });
  // The base URL ends in the chat path and a slash. The request still has to arrive at
  // /v1/audio/transcriptions, so both are taken off before the audio path is added.
  auto role = provider("chat-completions", speech.url("/v1/chat/completions/"));
  auto text = run(role);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world");
  auto request = speech.requests().at(0);
  EXPECT_EQ(request.header("authorization"), "Bearer sk-speech");
  auto type = request.header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary="));
  std::string boundary = type.substr(type.find('=') + 1);
  const std::string& body = request.body;
  // The part is matched as one piece, from its headers to the last audio byte. wav() holds zero
  // bytes, which std::string carries along without cutting the text short.
  auto file_at = body.find("name=\"file\"; filename=\"voice.wav\"\r\nContent-Type: audio/wav\r\n\r\n" + wav());
  // The boundary with two trailing dashes is the closing delimiter, so this also proves that the
  // model is the last part of the body.
  auto model_at = body.find("name=\"model\"\r\n\r\nwhisper-1\r\n--" + boundary + "--");
  EXPECT_NE(file_at, std::string::npos);
  EXPECT_NE(model_at, std::string::npos);
  EXPECT_LT(file_at, model_at);
}

TEST_F(Transcription, BodiesStatusesAndTheTimeLimit) {
  struct Case {
    int status;
    std::string body;
    std::string expected;  // the text, or the error
    bool ok;
  };
  // A body that is not JSON counts as the transcript itself, while JSON without a text, such as
  // 42, is an error. A 503 reports the status and not the service's own body. The transcript limit
  // applies after trimming: the last row sends kTranscriptCap + 2 bytes and passes, because the
  // two blanks do not count.
  const std::vector<Case> cases = {
      {200, "  plain words  ", "plain words", true},
      {200, "42", texts::kNoText, false},
      {200, R"({"other":1})", texts::kNoText, false},
      {200, "\xFF\xFE", texts::kNotUtf8, false},
      {503, R"({"error":"busy"})", "媒体服务返回 HTTP 503", false},
      {200, std::string(audio::kOpenAiResponseCap + 1, 'a'), texts::kMediaTooLarge, false},
      {200, std::string(audio::kTranscriptCap + 1, 'a'), texts::kTranscriptTooLarge, false},
      {200, " " + std::string(audio::kTranscriptCap, 'a') + " ", std::string(audio::kTranscriptCap, 'a'), true},
  };
  std::size_t next = 0;
  // The handler reads next by reference. That works because run() blocks until the answer is in,
  // so the index does not move while a request is being served.
  speech.route("POST", "/v1/audio/transcriptions", [&](const tovira::testing::RecordedRequest&) {
    Reply r;
    r.status = cases[next].status;
    r.body = cases[next].body;
    return r;
  });
  // Another protocol and a base URL without the chat path lead to the same route as in the upload
  // test.
  auto role = provider("responses", speech.url("/v1"));
  for (; next < cases.size(); ++next) {
    auto text = run(role);
    EXPECT_EQ(text.has_value(), cases[next].ok) << next;
    EXPECT_EQ(text ? *text : text.error(), cases[next].expected) << next;
  }
  speech.route("POST", "/slow/audio/transcriptions", [](const tovira::testing::RecordedRequest&) {
    Reply r;
    r.stall_before_head = true;
    return r;
  });
  auto slow = provider("chat-completions", speech.url("/slow"));
  // The service never sends a response head, so the limit of 300 ms has to end the call.
  EXPECT_EQ(run(slow, std::chrono::milliseconds(300)).error(), texts::kTimeout);
  // Giving up must also close the connection; a call left running in the background would keep it
  // open.
  EXPECT_TRUE(speech.wait_for_client_closes(1, std::chrono::seconds(5)));
}

TEST_F(Transcription, ServiceConfigurationRefusals) {
  // The provider records refuse unusable addresses and protocols when they are saved; what
  // can still reach the service is a provider that is gone.
  EXPECT_FALSE(audio::Service::for_role({9999, "m"}, database));
  // The refusal comes before any network traffic.
  EXPECT_EQ(speech.request_count(), 0u);
}

TEST_F(Transcription, GeminiCarriesTheAudioInlineAndJoinsTheFirstCandidatesTexts) {
  // The first answer skips the part without text and joins "Hel" and "lo". In the second, the
  // first candidate decides, so the STOP of the other one does not help. A finished candidate
  // without content is an error, but one with an empty parts list is a valid, empty transcript. An
  // error object is a refusal.
  std::vector<std::string> answers = {
      R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":"Hel"},{"inlineData":{}},{"text":"lo"}]}}]})",
      R"({"candidates":[{"finishReason":"MAX_TOKENS","content":{"parts":[]}},{"finishReason":"STOP"}]})",
      R"({"candidates":[{"finishReason":"STOP"}]})", R"({"error":{"code":400}})",
      R"({"code":"","candidates":[{"finishReason":"STOP","content":{"parts":[]}}]})"};
  std::size_t next = 0;
  speech.route("POST", "/v1beta/models/gem-stt:generateContent", [&](const tovira::testing::RecordedRequest&) {
    Reply r;
    r.body = answers[next];
    return r;
  });
  Json params = Json::object();
  params["name"] = "gemini";
  params["type"] = "gemini";
  // The trailing slash of the base URL and the models/ prefix of the model name below must not be
  // doubled in the request path, or the route above would not match.
  params["baseUrl"] = speech.url("/v1beta/");
  params["apiKey"] = "g-key";
  auto view = tovira_app_server::providers::mutations::save(database, params, false, false);
  ASSERT_TRUE(view) << view.error();
  tovira_app_server::providers::RoleModel role{(*view)["id"].get<int64_t>(), "models/gem-stt"};
  const std::vector<std::pair<bool, std::string>> expected = {{true, "Hello"},
                                                              {false, texts::kGeminiUnfinished},
                                                              {false, texts::kGeminiNoParts},
                                                              {false, texts::kRefused},
                                                              {true, ""}};
  for (; next < answers.size(); ++next) {
    auto text = run(role);
    EXPECT_EQ(text.has_value(), expected[next].first) << next;
    EXPECT_EQ(text ? *text : text.error(), expected[next].second) << next;
  }
  auto first = speech.requests().at(0);
  EXPECT_EQ(first.header("x-goog-api-key"), "g-key");
  // The key travels in its own header for this provider, so no bearer header may go with it.
  EXPECT_FALSE(first.header("authorization"));
  Json body = *json::parse(first.body);
  // Comparing the dumps fixes the key order as well, with the instruction ahead of the audio.
  // Json::array is spelled out because the library reads a brace list of string-keyed pairs as an
  // object.
  EXPECT_EQ(body.dump(),
            Json({{"contents",
                   Json::array({{{"role", "user"},
                                 {"parts", Json::array({{{"text", texts::kGeminiInstruction}},
                                                        {{"inlineData",
                                                          {{"mimeType", "audio/wav"},
                                                           {"data", tovira::platform::base64::encode(wav())}}}}})}}})}})
                .dump());
}

}  // namespace
