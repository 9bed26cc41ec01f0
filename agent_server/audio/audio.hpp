// Audio as data and the speech-to-text client: the check that turns a format name and
// bytes into audio, the Base64 form the page sends, the staging of an upload under the
// agent home, and the transcription service of the "stt" role model (OpenAI-compatible
// multipart upload, Gemini generateContent, DashScope recognition).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent_server/media_http/media_http.hpp"
#include "agent_server/providers/resolve.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::http {
class Client;
}
namespace tovira_app_server::agent_tools {
class Workspace;
}

namespace tovira_app_server::audio {

using Path = std::filesystem::path;

inline constexpr std::size_t kMaxBytes = 26'214'400;         // 25 MiB
inline constexpr std::size_t kMaxBase64 = 34'952'536;        // the padded Base64 length of 25 MiB
inline constexpr std::size_t kTranscriptCap = 262'144;       // after trimming
inline constexpr std::size_t kOpenAiResponseCap = 524'288;   // 512 KiB
inline constexpr std::size_t kJsonResponseCap = 35'083'608;  // Base64 of 25 MiB plus 128 KiB
inline constexpr std::chrono::seconds kTranscribeLimit{300};
inline constexpr std::chrono::seconds kSpeakLimit{300};
inline constexpr std::size_t kSpeechCap = 25'165'824;  // 24 MiB of synthesised audio
inline constexpr std::size_t kSpeechTextCap = 24'576;  // bytes of text to speak
inline constexpr std::size_t kVoiceCap = 120;

struct Audio {
  std::string bytes;
  std::string extension;  // canonical: wav, mp3, m4a, ogg, aac, webm, flac
  std::string mime;

  static tovira::platform::Result<Audio> validated(std::string_view format, std::string bytes);
};

tovira::platform::Result<std::string> decode(std::string_view base64);
// Writes the bytes under `root`/audio as "{uuid}.{ext}" without replacing anything.
tovira::platform::Result<std::string> stage(const Path& root, std::string_view name, std::string bytes);
// The extension of a staged name: 32 hexadecimal digits, a dot and a canonical extension.
tovira::platform::Result<std::string> staged_extension(std::string_view name);
// Blocking: a staged upload under `root`/audio, read through a handle of that directory.
tovira::platform::Result<Audio> load_staged(const Path& root, std::string_view name);
// Blocking: an audio file of the workspace, opened below its root without following links.
tovira::platform::Result<Audio> read_workspace(const agent_tools::Workspace& workspace, std::string_view path);

enum class Protocol { OpenAi, Gemini, DashScope };

struct ServiceOptions {
  // A PEM file of extra CA certificates; for tests.
  std::optional<Path> extra_ca_file;
  // Where downloads of synthesised audio may go; the application sets only the pool.
  media_http::Settings media;
};

// Raw 16-bit mono PCM at `rate` wrapped as a WAV file.
tovira::platform::Result<std::string> pcm_wav(std::string_view pcm, std::uint32_t rate);

class Service {
 public:
  // Blocking: reads the application database.
  static tovira::platform::Result<std::shared_ptr<Service>> for_role(const providers::RoleModel& role,
                                                                     const std::optional<Path>& database,
                                                                     ServiceOptions options = {});
  ~Service();

  // The transcript of one recording, without a time limit.
  tovira::platform::async::Task<tovira::platform::Result<std::string>> transcript(Audio audio) const;
  // The same, abandoned with "语音转写超时" once `limit` has passed.
  tovira::platform::async::Task<tovira::platform::Result<std::string>> transcribe(
      Audio audio, std::chrono::milliseconds limit = kTranscribeLimit) const;

  // Speech of `text` in `voice` (none: the protocol's default voice), without a time limit.
  tovira::platform::async::Task<tovira::platform::Result<Audio>> speech(std::string text,
                                                                        std::optional<std::string> voice) const;
  // The same, abandoned with "语音合成超时" once `limit` has passed, and at most 24 MiB.
  tovira::platform::async::Task<tovira::platform::Result<Audio>> speak(
      std::string text, std::optional<std::string> voice, std::chrono::milliseconds limit = kSpeakLimit) const;

  Protocol protocol() const { return protocol_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  Service() = default;
  std::string endpoint_;  // OpenAI: the base URL; the others: the request URL
  std::string model_;
  std::optional<std::string> key_;
  Protocol protocol_ = Protocol::OpenAi;
  std::shared_ptr<tovira::platform::http::Client> client_;
  media_http::Settings media_;
};

}  // namespace tovira_app_server::audio
