// The frames of the Feishu long connection: one protobuf-encoded frame per binary WebSocket
// message. Only the nine fields of a frame and the two of a header are known; the reader
// follows protobuf's rules (any order, last value wins, unknown fields skipped) and the
// writer puts the fields out in field order. The heartbeat and the acknowledgement of an
// event are built here, and `Fragments` puts events that come split over several frames
// back together within fixed bounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tovira_app_server::channels::feishu::wire {

struct Header {
  std::string key;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

inline constexpr int32_t kControl = 0;
inline constexpr int32_t kData = 1;

struct Frame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = 0;
  std::vector<Header> headers;
  std::optional<std::string> payload_encoding;
  std::optional<std::string> payload_type;
  std::optional<std::string> payload;
  std::optional<std::string> log_id_new;

  friend bool operator==(const Frame&, const Frame&) = default;

  // None when the bytes are no frame.
  static std::optional<Frame> decode(std::string_view bytes);
  // The fields of a frame of which only the beginning `head` was read, up to the first value
  // the beginning does not hold whole (the payload of a frame too large to read): none when
  // what it holds is no frame.
  static std::optional<Frame> decode_head(std::string_view head);
  std::string encode() const;

  // The value of the first header with this key.
  std::optional<std::string_view> header(std::string_view key) const;

  static Frame ping(int32_t service_id);
  // The acknowledgement of this received frame with `code`, its "biz_rt" the milliseconds
  // since `started`.
  static Frame ack(Frame received, uint16_t code, std::chrono::steady_clock::time_point started);
};

// Bounds of reassembly.
inline constexpr uint64_t kMaxParts = 32;
inline constexpr std::size_t kMaxPending = 16;
inline constexpr std::size_t kMaxMessageBytes = 1048576;
inline constexpr std::size_t kMaxMessageIdBytes = 512;
inline constexpr std::chrono::seconds kPartWindow{5};

struct Complete {
  std::string payload;
};
struct Incomplete {};
struct Refused {};
using Assembled = std::variant<Complete, Incomplete, Refused>;

// The partial messages of one session.
class Fragments {
 public:
  // Takes the frame's payload when it uses it.
  Assembled assemble(Frame& frame, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::size_t pending() const { return partial_.size(); }

 private:
  struct Partial {
    std::vector<std::optional<std::string>> parts;
    std::chrono::steady_clock::time_point expiry;
    std::size_t total = 0;
  };
  std::unordered_map<std::string, Partial> partial_;
};

}  // namespace tovira_app_server::channels::feishu::wire
