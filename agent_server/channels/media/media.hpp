// What a chat message brought besides its text: the image previews and the files, carried
// from the transport that downloaded them to the runtime's channel reply, which hands them to
// the turn (images as the turn's images, files staged as attachments).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "agent_server/channels/texts.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::channels {

struct InboundMedia {
  // Standard padded Base64 of each image's JPEG preview, in message order, no prefix.
  std::vector<std::string> images;
  // Each file's name as the chat service gave it, and its bytes as downloaded.
  std::vector<std::pair<std::string, std::string>> files;
};

}  // namespace tovira_app_server::channels

namespace tovira_app_server::channels::media {

// The largest JPEG preview handed to a turn.
inline constexpr std::size_t kMaxPreviewBytes = 2'097'152;
inline constexpr const char* kPreviewTooLarge = texts::kPreviewTooLarge;

// The received image as a bounded JPEG preview in standard Base64, made on the blocking
// pool by the one picture decoder (agent_tools/view_image.hpp), which `cancel` ends; the
// image viewer's refusal text when it is no usable image.
tovira::platform::async::Task<tovira::platform::Result<std::string>> image_preview(
    tovira::platform::async::Runtime& executor, std::string bytes, tovira::platform::async::CancellationToken cancel);

}  // namespace tovira_app_server::channels::media
