// What a chat message brought besides its text: the image previews and the files, carried
// from the transport that downloaded them to the runtime's channel reply, which hands them to
// the turn (images as the turn's images, files staged as attachments).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tovira_app_server::channels {

struct InboundMedia {
  // Standard padded Base64 of each image's JPEG preview, in message order, no prefix.
  std::vector<std::string> images;
  // Each file's name as the chat service gave it, and its bytes as downloaded.
  std::vector<std::pair<std::string, std::string>> files;
};

}  // namespace tovira_app_server::channels
