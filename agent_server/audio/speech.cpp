// Speech synthesis with the "tts" role's model: the request in the service's protocol and
// the audio taken from whatever form the answer has (raw MP3, Base64 PCM or WAV in JSON, or
// the address of a file, fetched through the guarded download).
#include <charconv>

#include "agent_server/agent_tools/files.hpp"
#include "agent_server/audio/audio.hpp"
#include "agent_server/audio/answers.hpp"
#include "agent_server/audio/speech_texts.hpp"
#include "agent_server/audio/texts.hpp"
#include "platform/async/select.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace tovira_app_server::audio {

namespace json = tovira::platform::json;
namespace http = tovira::platform::http;
namespace async = tovira::platform::async;
namespace text = tovira::platform::text;
using Json = json::Json;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(std::string t) { return std::unexpected(std::move(t)); }

// Writes the lowest byte first whatever the host's byte order, as WAV requires: 24,000 is 0x5DC0
// and becomes C0 5D 00 00.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// The rate of a "audio/pcm;rate=N" type: the first piece that counts.
std::optional<std::uint32_t> pcm_rate(const std::vector<std::string_view>& pieces) {
  // Starts at 1 because piece 0 is the media type itself.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim(piece.substr(0, eq)) != "rate") continue;
    std::string_view value = text::trim(piece.substr(eq + 1));
    // std::from_chars doesn't accept a leading plus sign, so one is removed first.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) continue;
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be a number that fits: "24000Hz" and an overflowing value are passed
    // over and the search goes on. Zero is returned as it is and left for speech() to reject.
    if (ec != std::errc() || p != value.data() + value.size()) continue;
    return n;
  }
  return std::nullopt;
}

// Keeps empty pieces and returns at least one, so pieces[0] exists even for an empty string. The
// pieces are views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

// Puts a 44-byte header before the samples. The size must be even, since each sample takes two
// bytes, and the cap is lowered by 44 so that the finished file still fits kSpeechCap. The rate is
// not checked here; speech() limits it before calling.
Result<std::string> pcm_wav(std::string_view pcm, std::uint32_t rate) {
  if (pcm.empty() || pcm.size() % 2 != 0 || pcm.size() > kSpeechCap - 44) return fail(texts::kBadPcm);
  std::string out;
  out.reserve(44 + pcm.size());
  out += "RIFF";
  // The RIFF size leaves out its own first eight bytes: 44 - 8 = 36, so 48,000 bytes of samples
  // give 48,036.
  put32(out, static_cast<std::uint32_t>(pcm.size() + 36));
  out += "WAVEfmt ";
  // The format chunk takes 16 bytes: PCM, one channel, the sample rate, bytes per second, bytes
  // per sample frame and bits per sample. At 24,000 Hz that is 48,000 bytes per second.
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, rate);
  put32(out, rate * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, static_cast<std::uint32_t>(pcm.size()));
  out.append(pcm);
  return out;
}

// Checks the text and voice, sends one request in the service's protocol and brings each form of
// answer to an Audio through Audio::validated. Like transcript(), the task uses this Service's
// members, so the Service must outlive it.
async::Task<Result<Audio>> Service::speech(std::string input, std::optional<std::string> voice_in) const {
  // The cap counts bytes, not characters: 24,576 bytes hold 8,192 Chinese characters at three
  // bytes each in UTF-8. Trimming only serves the blank check; the text is sent as given.
  if (input.size() > kSpeechTextCap || text::trim(input).empty()) co_return fail(texts::kBadSpeechText);
  std::optional<std::string> voice;
  if (voice_in) {
    std::string trimmed(text::trim(*voice_in));
    if (trimmed.size() > kVoiceCap || text::has_control(trimmed)) co_return fail(texts::kBadVoice);
    // A voice of nothing but white space counts as none given, so the protocol's default applies.
    if (!trimmed.empty()) voice = std::move(trimmed);
  }

  http::Request request = media_http::request("POST", endpoint_);
  if (protocol_ == Protocol::OpenAi) {
    auto url = tovira::platform::url::parse(endpoint_);
    if (!url) co_return fail(texts::kBadMediaUrl);
    request.url = openai_operation_url(*url, "/audio/speech");
  }
  if (!media_http::add_key(request, key_, protocol_ == Protocol::Gemini)) co_return fail(texts::kBadKey);
  Json body = Json::object();
  if (protocol_ == Protocol::OpenAi) {
    body["model"] = model_;
    body["input"] = input;
    body["voice"] = voice ? *voice : texts::kDefaultOpenAiVoice;
    body["response_format"] = "mp3";
  } else if (protocol_ == Protocol::Gemini) {
    Json content = Json::object();
    content["role"] = "user";
    content["parts"] = Json::array({Json::object({{"text", input}})});
    body["contents"] = Json::array({std::move(content)});
    Json prebuilt = Json::object({{"voiceName", voice ? *voice : std::string(texts::kDefaultGeminiVoice)}});
    Json speech_config = Json::object({{"voiceConfig", Json::object({{"prebuiltVoiceConfig", std::move(prebuilt)}})}});
    Json config = Json::object();
    config["responseModalities"] = Json::array({"AUDIO"});
    config["speechConfig"] = std::move(speech_config);
    body["generationConfig"] = std::move(config);
  } else {
    // "alloy" is an OpenAI voice name; in any letter case it is replaced here by DashScope's
    // default voice.
    if (voice && tovira::platform::text::ascii_lower(*voice) == "alloy") voice.reset();
    body["model"] = model_;
    Json in = Json::object();
    in["text"] = input;
    in["voice"] = voice ? *voice : texts::kDefaultDashScopeVoice;
    body["input"] = std::move(in);
  }
  request.headers.push_back({"Content-Type", "application/json", false});
  request.body = json::dump(body);

  if (protocol_ == Protocol::OpenAi) {
    auto raw = co_await media_http::receive(*client_, std::move(request), kSpeechCap);
    if (!raw) co_return std::unexpected(raw.error());
    // The request asked for MP3, so content that doesn't pass as MP3 is reported as an error and
    // not returned under the wrong type.
    co_return Audio::validated("mp3", std::move(*raw));
  }
  auto answer = co_await json_response(*client_, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());

  if (protocol_ == Protocol::Gemini) {
    auto found = gemini_parts(*answer);
    if (!found) co_return std::unexpected(found.error());
    const Json* parts = *found;
    const Json* chosen = nullptr;
    std::string mime;
    // Takes the first part with an audio type and passes over text and other inline data. The
    // chosen pointer refers into answer.
    for (const Json& part : *parts) {
      const Json* data = json::get(part, "inlineData");
      auto type = data ? json::get_str(*data, "mimeType") : std::nullopt;
      if (type && type->starts_with("audio/")) {
        chosen = data;
        mime = std::string(*type);
        break;
      }
    }
    // One check covers both cases: no audio part at all, and an audio part without a "data"
    // string.
    auto data = chosen ? json::get_str(*chosen, "data") : std::nullopt;
    if (!data) co_return fail(texts::kNoSpeechAudio);
    auto bytes = decode(*data);
    if (!bytes) co_return std::unexpected(bytes.error());
    // A WAV answer already has its header and must not be wrapped again. Matching the prefix
    // allows parameters after the type.
    if (mime.starts_with("audio/wav") || mime.starts_with("audio/x-wav"))
      co_return Audio::validated("wav", std::move(*bytes));
    auto pieces = split(mime, ';');
    // For "audio/L16;codec=pcm;rate=24000" the kind becomes "audio/l16", pcm_rate passes over the
    // codec piece and returns 24000, and pcm_wav adds the header. The pieces are views into mime,
    // which stays unchanged meanwhile.
    std::string kind = tovira::platform::text::ascii_lower(text::trim(pieces[0]));
    if (kind != "audio/l16" && kind != "audio/pcm") co_return fail(texts::kGeminiSpeechFormat);
    auto rate = pcm_rate(pieces);
    // Headerless samples can't be played correctly without their rate, so a missing one is an
    // error and not replaced by a default.
    if (!rate || *rate < 1 || *rate > 192'000) co_return fail(texts::kBadRate);
    auto wav = pcm_wav(*bytes, *rate);
    if (!wav) co_return std::unexpected(wav.error());
    co_return Audio::validated("wav", std::move(*wav));
  }

  const Json* output = json::get(*answer, "output");
  const Json* audio = output ? json::get(*output, "audio") : nullptr;
  auto data = audio ? json::get_str(*audio, "data") : std::nullopt;
  // An empty "data" string counts as absent, so the answer's "url" is tried next.
  if (data && !data->empty()) {
    auto bytes = decode(*data);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return Audio::validated("wav", std::move(*bytes));
  }
  auto link = audio ? json::get_str(*audio, "url") : std::nullopt;
  if (!link) co_return fail(texts::kDashScopeNoAudio);
  auto address = media_http::parse_url(*link);
  if (!address) co_return std::unexpected(address.error());
  std::string target = address->href_without_fragment();
  // A plain http address is fetched over https instead. Cutting four characters removes just the
  // scheme's letters and keeps everything from the colon on.
  if (address->scheme() == "http") {
    auto secure = tovira::platform::url::parse("https" + target.substr(4));
    if (!secure) co_return fail(texts::kDashScopeNoHttps);
    target = secure->href_without_fragment();
  }
  auto fetched = co_await media_http::download(client_, endpoint_, target, kSpeechCap, media_);
  if (!fetched) co_return std::unexpected(fetched.error());
  // The download is identified by its content, and the first format that matches wins. The list
  // holds canonical extensions only, as the aliases mp4 and opus would repeat m4a and ogg. The
  // bytes are moved only on a match, which returns at once.
  for (const char* format : {"wav", "mp3", "m4a", "ogg", "flac", "aac", "webm"})
    if (agent_tools::files::valid_media(format, *fetched)) co_return Audio::validated(format, std::move(*fetched));
  co_return fail(texts::kUnknownSpeechFormat);
}

// Runs speech() under one deadline for the whole work, including the second request when DashScope
// answers with an address.
async::Task<Result<Audio>> Service::speak(std::string input, std::optional<std::string> voice,
                                          std::chrono::milliseconds limit) const {
  auto raced = co_await async::with_deadline(speech(std::move(input), std::move(voice)), async::deadline_after(limit));
  if (!raced.is_done()) co_return fail(texts::kSpeechTimeout);
  Result<Audio> out = std::move(raced).value();
  // Audio decoded from JSON has only been held to the 25 MiB of Audio::validated, so an inline WAV
  // of 25,500,000 bytes gets this far and is refused here against 25,165,824.
  if (out && out->bytes.size() > kSpeechCap) co_return fail(texts::kSpeechTooLarge);
  co_return out;
}

}  // namespace tovira_app_server::audio
