// The relay's reply records and the transport's digest. Replies are read strictly: the
// reply must be one JSON object; a listed key given twice, a listed key of another type
// (null included) or an integer outside 32 bits makes the whole reply unreadable; other
// keys are ignored. A "getupdates" reply is read through the channels' bounded poll reader:
// the message objects inside "msgs" are kept as their texts and read one by one later, so one
// odd message never makes the batch unreadable, and one too large to hold is stepped past.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/channels/poll/reader.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::wechat::transport {

using Json = tovira::platform::json::Json;

// SHA-256 in URL-safe Base64 without padding: always 43 characters.
std::string hash(std::string_view bytes);

struct RelayStatus {
  std::int32_t ret = 0;
  std::int32_t errcode = 0;
  // Both 0: accepted; otherwise the refusal text with both values.
  tovira::platform::Result<void> check() const;
};

struct Updates {
  // Each element of "msgs" as the reader kept it; one too large to hold has no text.
  std::vector<poll::Item> msgs;
  std::string get_updates_buf;
  bool cursor_too_long = false;  // "get_updates_buf" was too large to hold
  RelayStatus status;
};

// The shape and bounds "getupdates" replies are read with: one message held at most 1 MiB,
// a batch 16 MiB, and 64 MiB read in all.
inline constexpr std::size_t kMaxMessageBytes = 1'048'576;
inline constexpr std::size_t kMaxBatchBytes = 16 * 1'048'576;
inline constexpr std::size_t kMaxPollBytes = 64 * 1'048'576;
poll::Shape updates_shape();
poll::Limits updates_limits();
// Fills the record from a reply the poll reader read whole; false when it is unreadable.
bool read_updates(const poll::Answer& answer, Updates& out);
// One element of "msgs" as a value; none when it is too large or no JSON.
std::optional<Json> message_object(const poll::Item& item);

struct TypingConfig {
  std::string typing_ticket;
  RelayStatus status;
};

// Each gives false (unreadable) or fills the record from the reply body.
bool read_reply(std::string_view body, RelayStatus& out);
bool read_reply(std::string_view body, Updates& out);
bool read_reply(std::string_view body, TypingConfig& out);

}  // namespace tovira_app_server::channels::wechat::transport
