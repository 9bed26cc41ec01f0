// Retrying a failed model request: the jittered back-off (or the provider's Retry-After,
// whichever is longer), the notice that tells the user a retry is coming, and the wait
// for it that an interruption ends at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "agent_server/chat_model/error.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::turn {

using Json = tovira::platform::json::Json;

inline constexpr int kMaxRetries = 4;

// The back-off for retry number `retry` (1..4) drawn with the random byte `jitter`:
// base = 1000 ms << (retry - 1), then base - base/8 + (base/4 * jitter)/256, and at least
// the error's own hint. Nothing for an error that is not retryable.
std::optional<std::chrono::milliseconds> retry_delay(const chat_model::ModelError& error, uint8_t retry,
                                                     uint8_t jitter);
// The same with a fresh random byte.
std::optional<std::chrono::milliseconds> retry_delay(const chat_model::ModelError& error, uint8_t retry);

// {"id": "notice_{}", "kind": "notice", "text": "... {seconds rounded up} ...（{retry}/4）。", "at"}
Json retry_notice(std::chrono::milliseconds delay, uint32_t retry);

// True when the whole delay passed, false when `stop` fired first (checked first at every wake-up).
tovira::platform::async::Task<bool> wait_to_retry(std::chrono::milliseconds delay,
                                                  tovira::platform::async::CancellationToken stop);

}  // namespace tovira_app_server::turn
