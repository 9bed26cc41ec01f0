// view_image: an image file of the workspace (or one outside it the session may read)
// turned into a small upright JPEG preview with a note on format and sizes.
//
// Every picture the server decodes, whoever asks (view_image with or without a vision
// model, the computer and browser captures, pictures received in chats), goes through
// preview(): the codecs run in a forked copy of the server under a memory and a time limit,
// and a stop ends that copy at once. The codecs themselves bound what a file can make them
// do before they allocate: the pixels of the picture and of every frame it holds, the
// frames (only the first is read) and the scans of a progressive JPEG.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "agent_server/workspace/workspace.hpp"
#include "platform/async/cancel.hpp"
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
// A progressive JPEG passes over the whole picture once a scan; encoders write about ten.
inline constexpr int kMaxScans = 100;

// The decoding copy's bounds. The largest picture the bounds above let through takes about
// two seconds (a 24-megapixel progressive JPEG of a hundred scans) and less than half the
// memory (a 24-megapixel PNG with transparency).
struct PreviewLimits {
  std::chrono::milliseconds time{15'000};
  // What the copy may map beyond what it inherits. A sanitized build's allocator pads every
  // block and keeps freed ones mapped for a while (its quarantine): there it may map more.
#if defined(__SANITIZE_ADDRESS__)
  std::size_t memory = std::size_t{1536} << 20;
#else
  std::size_t memory = std::size_t{512} << 20;
#endif
};

// (JPEG bytes, note), or an error text; decoded in a copy of this process that `stop` ends.
tovira::platform::Result<std::pair<std::string, std::string>> preview(
    std::string_view bytes, const tovira::platform::async::CancellationToken& stop, const PreviewLimits& limits = {});
// The same, here: what the pictures part runs (picture_part.hpp), in that copy only.
tovira::platform::Result<std::pair<std::string, std::string>> decode_preview(std::string_view bytes);
tovira::platform::Result<std::string> path(std::string_view arguments);
tovira::platform::Result<ViewedImage> read(const Workspace& w, std::string_view path,
                                           const tovira::platform::async::CancellationToken& stop);

}  // namespace tovira_app_server::agent_tools::view_image
