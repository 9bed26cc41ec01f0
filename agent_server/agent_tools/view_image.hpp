// view_image: an image file of the workspace (or one outside it the session may read)
// turned into a small upright JPEG preview with a note on format and sizes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "agent_server/workspace/workspace.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::agent_tools {
struct ViewedImage;
}

namespace tovira_app_server::agent_tools::view_image {

inline constexpr std::size_t kMaxFile = 12582912;
inline constexpr uint32_t kMaxSide = 8192;
inline constexpr uint64_t kMaxPixels = 24000000;
inline constexpr uint64_t kMaxDecoded = 100663296;
inline constexpr uint32_t kPreviewSide = 1568;
inline constexpr int kQuality = 82;

// (JPEG bytes, note), or an error text.
tovira::platform::Result<std::pair<std::string, std::string>> preview(std::string_view bytes);
// The same, here: what the pictures part runs (picture_part.hpp).
tovira::platform::Result<std::pair<std::string, std::string>> decode_preview(std::string_view bytes);
tovira::platform::Result<std::string> path(std::string_view arguments);
tovira::platform::Result<ViewedImage> read(const Workspace& w, std::string_view path);

}  // namespace tovira_app_server::agent_tools::view_image
