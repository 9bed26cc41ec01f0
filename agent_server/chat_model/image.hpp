// Images that reach a model: the check every Base64 picture passes (count, size, format
// from its first bytes), its content part in each wire protocol, and the choice of recent
// tool pictures that are shown to the model again when a stored conversation is rebuilt.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_server/chat_model/protocol.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::chat_model::image {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxImages = 4;
inline constexpr std::size_t kMaxBase64 = 5592408;
inline constexpr std::size_t kMaxDecoded = 4194304;
inline constexpr std::size_t kMaxDecodedTotal = 8388608;

// A checked picture. The Base64 text is kept exactly as given (never re-encoded); this
// value owns its copy so a message can outlive the text it was built from.
struct Image {
  std::string data;
  std::string_view mime;  // one of the four static MIME texts

  // The content part for the protocol: an image_url part, an input_image part, an
  // Anthropic base64 image block or a Gemini inlineData part.
  Json wire(WireProtocol protocol) const;
  std::string data_url() const;  // "data:{mime};base64,{data}"
};

// "image/png", "image/jpeg", "image/gif", "image/webp" from the first bytes, or nothing.
std::optional<std::string_view> image_mime(std::string_view bytes);

// Checks up to four Base64 texts with one running decoded total; the first failure's text.
tovira::platform::Result<std::vector<Image>> read_images(std::span<const std::string_view> texts);
tovira::platform::Result<std::vector<Image>> read_images(std::span<const std::string> texts);
tovira::platform::Result<Image> read_image(std::string_view text);

// The Base64 text of a tool's "image"/"generatedImage" item with a raster data URL.
std::optional<std::string_view> tool_image_data(const Json& item);

// An older stored form: a user message that carries a tool's screenshot after the results.
bool is_legacy_tool_preview(const Json& message);

// The candidate picture texts of one stored tool message, in conversation order:
// `outputContent`, then the `content` of every `sampling.codeChildren` entry.
std::vector<std::string_view> tool_preview_candidates(const Json& message);

// The most recent tool pictures (at most 4, at most 8 MiB of Base64 in all) to show the
// model again, keyed by the message position before which they are inserted (the number
// of messages means "after the last one"). Empty when the model does not take images.
std::map<std::size_t, std::vector<Image>> replay_tool_previews(const Json& messages, const Json& model_setting,
                                                               bool direct_images);

}  // namespace tovira_app_server::chat_model::image
