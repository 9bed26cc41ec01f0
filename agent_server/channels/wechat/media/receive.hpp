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
