#include "agent_server/app_server/frame_reader.hpp"

namespace tovira_app_server::app_server {

void FrameReader::take(std::string_view piece) {
  if (dropping_) return;
  if (line_.size() + piece.size() > cap_) {
    dropping_ = true;
    line_.clear();
    line_.shrink_to_fit();
    return;
  }
  line_.append(piece);
}

void FrameReader::push(std::string_view bytes) {
  while (!bytes.empty()) {
    auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
      take(bytes);
      return;
    }
    take(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (dropping_) {
      dropping_ = false;
      oversized_();
      continue;
    }
    if (!line_.empty()) frame_(line_);
    line_.clear();
  }
}

void FrameReader::finish() {
  if (dropping_) {
    dropping_ = false;
    oversized_();
  } else if (!line_.empty()) {
    frame_(line_);
  }
  line_.clear();
}

}  // namespace tovira_app_server::app_server
