// The relay's reply records and the transport's digest. Replies are read strictly: the
// reply must be one JSON object; a listed key given twice, a listed key of another type
// (null included) or an integer outside 32 bits makes the whole reply unreadable; other
// keys are ignored. The message objects inside "msgs" are kept as values and read one by
// one later, so one odd message never makes the batch unreadable.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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
  std::vector<Json> msgs;
  std::string get_updates_buf;
  RelayStatus status;
};

struct TypingConfig {
  std::string typing_ticket;
  RelayStatus status;
};

// Each gives false (unreadable) or fills the record from the reply body.
bool read_reply(std::string_view body, RelayStatus& out);
bool read_reply(std::string_view body, Updates& out);
bool read_reply(std::string_view body, TypingConfig& out);

}  // namespace tovira_app_server::channels::wechat::transport
