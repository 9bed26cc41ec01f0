#include "agent_server/chat_model/image.hpp"

#include <algorithm>

#include "agent_server/chat_model/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model::image {

namespace json = tovira::platform::json;
namespace base64 = tovira::platform::base64;
using tovira::platform::Result;

namespace {

constexpr std::string_view kPng = "image/png";
constexpr std::string_view kJpeg = "image/jpeg";
constexpr std::string_view kGif = "image/gif";
constexpr std::string_view kWebp = "image/webp";
constexpr std::size_t kReplayLimit = 4;
constexpr std::size_t kReplayBase64 = 8388608;

// Checks one text against the limits; `total` is the call's running decoded size.
Result<Image> check(std::string_view text, std::size_t& total) {
  if (text.size() > kMaxBase64) return std::unexpected(std::string(texts::kImageTooLarge));
  auto decoded = base64::decode(text);
  if (!decoded) return std::unexpected(std::string(texts::kImageBase64));
  if (decoded->size() > kMaxDecoded) return std::unexpected(std::string(texts::kImageTooLarge));
  total += decoded->size();
  if (total > kMaxDecodedTotal) return std::unexpected(std::string(texts::kImagesTotal));
  auto mime = image_mime(*decoded);
  if (!mime) return std::unexpected(std::string(texts::kImageFormat));
  return Image{std::string(text), *mime};
}

template <typename Texts>
Result<std::vector<Image>> read_all(const Texts& list) {
  if (list.size() > kMaxImages) return std::unexpected(std::string(texts::kTooManyImages));
  std::vector<Image> out;
  out.reserve(list.size());
  std::size_t total = 0;
  for (const auto& text : list) {
    auto one = check(std::string_view(text), total);
    if (!one) return std::unexpected(std::move(one).error());
    out.push_back(std::move(*one));
  }
  return out;
}

bool is_array(const Json* v) { return v && v->is_array(); }

}  // namespace

std::string Image::data_url() const {
  std::string url;
  url.reserve(data.size() + mime.size() + 13);
  url.append("data:").append(mime).append(";base64,").append(data);
  return url;
}

Json Image::wire(WireProtocol protocol) const {
  Json part = Json::object();
  switch (protocol) {
    case WireProtocol::ChatCompletions: {
      part["type"] = "image_url";
      Json inner = Json::object();
      inner["url"] = data_url();
      part["image_url"] = std::move(inner);
      break;
    }
    case WireProtocol::Responses:
      part["type"] = "input_image";
      part["image_url"] = data_url();
      break;
    case WireProtocol::AnthropicMessages: {
      part["type"] = "image";
      Json source = Json::object();
      source["type"] = "base64";
      source["media_type"] = mime;
      source["data"] = data;
      part["source"] = std::move(source);
      break;
    }
    case WireProtocol::Gemini: {
      Json inline_data = Json::object();
      inline_data["mimeType"] = mime;
      inline_data["data"] = data;
      part["inlineData"] = std::move(inline_data);
      break;
    }
  }
  return part;
}

std::optional<std::string_view> image_mime(std::string_view b) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 8 && at(0) == 0x89) {
    if (b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return kPng;
    return std::nullopt;
  }
  if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return kJpeg;
  if (b.size() >= 6 && b.substr(0, 4) == "GIF8" && (b[4] == '7' || b[4] == '9') && b[5] == 'a') return kGif;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return kWebp;
  return std::nullopt;
}

Result<std::vector<Image>> read_images(std::span<const std::string_view> list) { return read_all(list); }

Result<std::vector<Image>> read_images(std::span<const std::string> list) { return read_all(list); }

Result<Image> read_image(std::string_view text) {
  std::size_t total = 0;
  return check(text, total);
}

std::optional<std::string_view> tool_image_data(const Json& item) {
  auto type = json::get_str(item, "type");
  if (!type || (*type != "image" && *type != "generatedImage")) return std::nullopt;
  auto url = json::get_str(item, "url");
  if (!url) return std::nullopt;
  auto comma = url->find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view head = url->substr(0, comma);
  static constexpr std::string_view kHeads[] = {"data:image/png;base64", "data:image/jpg;base64",
                                                "data:image/gif;base64", "data:image/jpeg;base64",
                                                "data:image/webp;base64"};
  if (std::find(std::begin(kHeads), std::end(kHeads), head) == std::end(kHeads)) return std::nullopt;
  return url->substr(comma + 1);
}

bool is_legacy_tool_preview(const Json& message) {
  if (json::get_str(message, "Role") != std::optional<std::string_view>("user")) return false;
  auto content = json::get_str(message, "Content");
  if (!content) return false;
  if (*content == texts::kLegacyPreviewZh) return true;
  const Json* shown = json::get(message, "Shown");
  const Json* hidden = shown ? json::get(*shown, "Hidden") : nullptr;
  return hidden && *hidden == Json(true) && *content == texts::kLegacyPreviewEn;
}

std::vector<std::string_view> tool_preview_candidates(const Json& message) {
  std::vector<std::string_view> out;
  if (const Json* items = json::get(message, "outputContent"); is_array(items))
    for (const Json& item : *items)
      if (auto data = tool_image_data(item)) out.push_back(*data);
  if (const Json* sampling = json::get(message, "sampling"))
    if (const Json* children = json::get(*sampling, "codeChildren"); is_array(children))
      for (const Json& child : *children)
        if (const Json* content = json::get(child, "content"); is_array(content))
          for (const Json& item : *content)
            if (auto data = tool_image_data(item)) out.push_back(*data);
  return out;
}

std::map<std::size_t, std::vector<Image>> replay_tool_previews(const Json& messages, const Json& model_setting,
                                                               bool direct_images) {
  std::map<std::size_t, std::vector<Image>> table;
  if (!direct_images || !messages.is_array() || messages.empty()) return table;
  bool gemini = json::get_str(model_setting, "apiProtocol") == std::optional<std::string_view>("gemini");

  bool covered = false;
  std::size_t position = messages.size();
  std::size_t replayed = 0;
  std::size_t total = 0;

  // Offers one message's candidates, newest first; false once the replay limit is reached.
  auto offer = [&](std::vector<std::string_view> candidates) {
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      if (total + it->size() > kReplayBase64) continue;
      auto image = read_image(*it);
      if (!image) continue;
      if (gemini && image->mime == kGif) continue;
      total += it->size();
      table[position].push_back(std::move(*image));
      if (++replayed == kReplayLimit) return false;
    }
    return true;
  };

  for (std::size_t i = messages.size(); i-- > 0;) {
    const Json& message = messages[i];
    bool tool = json::get_str(message, "Role") == std::optional<std::string_view>("tool");
    bool legacy = is_legacy_tool_preview(message);
    const Json* archived = json::get(message, "contextPreviewsArchived");
    if (archived && *archived == Json(true) && (tool || legacy)) continue;
    if (tool) {
      if (covered) continue;
      covered = false;
      if (!offer(tool_preview_candidates(message))) break;
      continue;
    }
    position = i;
    if (legacy) {
      std::vector<std::string_view> candidates;
      const Json* images = json::get(message, "Images");
      if (!is_array(images) || images->empty()) {
        const Json* shown = json::get(message, "Shown");
        images = shown ? json::get(*shown, "Images") : nullptr;
      }
      if (is_array(images))
        for (const Json& image : *images)
          if (auto text = json::as_str(image)) candidates.push_back(*text);
      covered = true;
      if (!offer(std::move(candidates))) break;
    } else {
      covered = false;
    }
  }
  for (auto& [_, images] : table) std::reverse(images.begin(), images.end());
  return table;
}

}  // namespace tovira_app_server::chat_model::image
