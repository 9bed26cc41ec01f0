// Media results of scripts: the accepted forms of a media reference (data URLs, Base64 with
// a declared type, local audio files of the workspace), their checks and limits, and the
// data URL the model receives.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include "platform/result/result.hpp"

namespace tovira_app_server::agent_tools {
class Workspace;
}

namespace tovira_app_server::code_mode::media {

enum class Kind { Image, GeneratedImage, Audio };

std::optional<Kind> kind_from(std::string_view text);
const char* kind_name(Kind kind);

inline constexpr std::size_t kValueCap = 11201196;
inline constexpr std::size_t kBase64Cap = 11184812;
inline constexpr std::size_t kBytesCap = 8388608;

struct Data {
  std::string bytes;
  std::string mime;
  std::string extension;
  std::string data_url() const;
  // The length data_url() will have, without building it.
  std::size_t data_url_length() const;
};

struct LocalAudio {
  std::string path;
  std::string extension;
};

struct Media {
  Kind kind = Kind::Image;
  std::string hint;
  std::variant<Data, LocalAudio> source;

  static tovira::platform::Result<Media> parse(Kind kind, std::string_view value);
  // Reads a local audio file of the session's workspace (blocking); decoded data passes unchanged.
  tovira::platform::Result<Data> resolve(const agent_tools::Workspace* workspace) const;
  // What the host counts against its allowance of uncollected media.
  std::size_t weight() const;
};

tovira::platform::Result<Data> decode_url(Kind kind, std::string_view url);
tovira::platform::Result<Data> decode(Kind kind, std::string_view mime, std::string_view base64);
tovira::platform::Result<std::string> audio_extension(std::string_view mime);
tovira::platform::Result<Data> audio_data(std::string bytes, std::string_view extension);

}  // namespace tovira_app_server::code_mode::media
