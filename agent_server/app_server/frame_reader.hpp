// Cuts a byte stream into request frames, one per line, for hosts that carry frames over a
// pipe. A line longer than the frame cap is never held whole: its bytes are dropped as they
// arrive and the host is told once the line ends, so one huge line cannot exhaust memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tovira_app_server::app_server {

// The largest frame the page may send: a 25 MiB audio clip as Base64 (34,952,536
// characters) with its envelope, rounded up.
inline constexpr std::size_t kMaxFrameBytes = 48u << 20;

class FrameReader {
 public:
  // `frame` receives each complete line without its line end (empty lines are skipped);
  // `oversized` is called once for each line that went over the cap.
  FrameReader(std::function<void(std::string_view)> frame, std::function<void()> oversized,
              std::size_t cap = kMaxFrameBytes)
      : frame_(std::move(frame)), oversized_(std::move(oversized)), cap_(cap) {}

  void push(std::string_view bytes);
  // End of input: a last line without a line end still counts.
  void finish();

 private:
  void take(std::string_view piece);
  std::function<void(std::string_view)> frame_;
  std::function<void()> oversized_;
  std::size_t cap_;
  std::string line_;
  bool dropping_ = false;
};

}  // namespace tovira_app_server::app_server
