// The outcome of one request frame and the reply and error envelopes every table builds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/turn/error.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::runtime {

using Json = tovira::platform::json::Json;

// A turn admitted but not yet running. Dropping it unrun gives the turn up.
class PendingTurn {
 public:
  struct Impl;
  explicit PendingTurn(std::unique_ptr<Impl> impl);
  PendingTurn(PendingTurn&&) noexcept;
  PendingTurn& operator=(PendingTurn&&) noexcept;
  ~PendingTurn();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Dispatch {
  std::optional<Json> response;
  std::optional<PendingTurn> pending;
  std::optional<std::string> queue;  // a session whose queue of waiting messages changed
  bool shutdown = false;
};

// {"jsonrpc":"2.0","id":...,"result":...}
Json reply(const Json& id, Json result);
// {"jsonrpc":"2.0","id":...,"error":{"code":...,"message":...}}
Json failure(const Json& id, int32_t code, std::string_view message);
Dispatch queue_result(const Json& id, std::expected<Json, turn::TurnError> result,
                      std::optional<std::string> session = std::nullopt);
// The result of a request the server sent to itself, or its error text.
std::expected<Json, std::string> local_result(const Dispatch& dispatch);

// A request id must be a string or an integer within the signed 64-bit range.
bool valid_request_id(const Json& id);

namespace texts {
inline constexpr const char* kNoResponse = "未收到内核响应";
inline constexpr const char* kNoResult = "未收到内核结果";
inline constexpr const char* kAlreadyActive = "session is already active; configure its model instead";
}  // namespace texts

}  // namespace tovira_app_server::runtime
