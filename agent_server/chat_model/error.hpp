// ModelError: the one error value of a model request. It carries the sentence the user
// sees, what the turn loop may do about it (retry after a delay, never, or compact the
// context first) and, for spend limits, a stable provider code for the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/time/time.hpp"

namespace tovira_app_server::chat_model::error {

using Json = nlohmann::ordered_json;

class RetryHint {
 public:
  enum class Kind : uint8_t { After, Never, ContextOverflow };

  static RetryHint after(std::chrono::milliseconds delay) { return RetryHint(Kind::After, delay); }
  static RetryHint never() { return RetryHint(Kind::Never, {}); }
  static RetryHint context_overflow() { return RetryHint(Kind::ContextOverflow, {}); }

  Kind kind() const { return kind_; }
  // The least wait before the next attempt; meaningful for After only.
  std::chrono::milliseconds delay() const { return delay_; }
  bool operator==(const RetryHint&) const = default;

 private:
  RetryHint(Kind k, std::chrono::milliseconds d) : kind_(k), delay_(d) {}
  Kind kind_;
  std::chrono::milliseconds delay_;
};

// How the HTTP client failed before any answer could be used. Only the first four say
// that a new attempt may succeed.
enum class TransportFailure : uint8_t { Connect, Timeout, Send, Body, Build, Redirect, Status, Decode, Upgrade, Other };

class ModelError {
 public:
  // The caller's text, not retryable.
  static ModelError from(std::string_view message);
  // The caller's text, retryable at once.
  static ModelError transient(std::string_view message);
  // The caller's text; retryable at once for connection, time-out, send and body failures.
  // The client's own error text is never shown.
  static ModelError transport(TransportFailure failure, std::string_view message);
  // Classifies a provider's error answer: an HTTP status (absent for an error event inside a
  // 2xx stream), the answer as JSON (null when it was not JSON) and the Retry-After header.
  static ModelError provider(std::optional<uint16_t> status, const Json& body,
                             std::optional<std::string_view> retry_after,
                             const tovira::platform::time::Clock& clock = tovira::platform::time::system_clock());

  const std::string& message() const { return message_; }
  const RetryHint& retry() const { return retry_; }
  // "api_key_spend_limit_exceeded" and its two siblings; absent otherwise.
  std::optional<std::string_view> code() const { return code_ ? std::optional<std::string_view>(code_) : std::nullopt; }
  bool retryable() const { return retry_.kind() == RetryHint::Kind::After; }
  bool context_overflow() const { return retry_.kind() == RetryHint::Kind::ContextOverflow; }

 private:
  ModelError(std::string message, RetryHint retry, const char* code)
      : message_(std::move(message)), retry_(retry), code_(code) {}
  std::string message_;
  RetryHint retry_;
  const char* code_;
};

// Seconds ("+30", "30") or an HTTP date ending in " GMT", relative to `now`; at most 120 s.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view text, tovira::platform::time::Millis now);

}  // namespace tovira_app_server::chat_model::error

namespace tovira_app_server::chat_model {
using error::ModelError;
using error::RetryHint;
}  // namespace tovira_app_server::chat_model
