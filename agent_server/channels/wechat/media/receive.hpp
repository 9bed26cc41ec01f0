// A message's media received in order: images become bounded JPEG previews, files keep
// their name and bytes. An item that fails leaves a line in the message text; the worker's
// token stops the whole reception at once.
#pragma once

#include <string>
#include <vector>

#include "agent_server/channels/media/media.hpp"
#include "agent_server/channels/wechat/media/media.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::channels::wechat::media {

// The largest JPEG preview handed to the turn.
inline constexpr std::size_t kMaxPreviewBytes = 2'097'152;
inline constexpr std::string_view kPreviewTooLarge = channels::media::kPreviewTooLarge;

// The Base64 text of the image's JPEG preview, made on the blocking pool.
tovira::platform::async::Task<tovira::platform::Result<std::string>> image_preview(
    tovira::platform::async::Runtime& executor, std::string bytes);

struct Receiving {
  tovira::platform::async::Runtime* executor = nullptr;
  tovira::platform::http::Client* client = nullptr;
  std::string media_base;
  std::string media_domain;
  tovira::platform::async::CancellationToken cancel;
};

tovira::platform::async::Task<InboundMedia> receive(const std::vector<MediaItem>& items, std::string& text,
                                                    const Receiving& with);

}  // namespace tovira_app_server::channels::wechat::media
