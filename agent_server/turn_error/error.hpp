// TurnError: the error value of the turn machinery, a message and its JSON-RPC code.
#pragma once

#include <cstdint>
#include <string>

#include "agent_server/common/store_failure.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {

class TurnError {
 public:
  static constexpr int32_t kInvalid = rpc::code_value(rpc::ErrorCode::InvalidParams);
  static constexpr int32_t kInternal = rpc::code_value(rpc::ErrorCode::Internal);

  // A refusal of input or state (invalid params) with a fixed or user-facing text.
  static TurnError invalid(std::string message) { return TurnError(std::move(message), kInvalid); }
  // A store, JSON or other failure (internal) carrying the cause's display text.
  static TurnError internal(std::string cause) { return TurnError(std::move(cause), kInternal); }
  template <typename E>
  requires requires(const E& e) { e.text(); }
  static TurnError internal(const E& error) { return TurnError(std::string(error.text()), kInternal); }
  // A store's failure as the user reads it (the file that cannot be opened, a full disk).
  static TurnError internal(const tovira::platform::sqlite::Error& error) {
    return TurnError(common::store_failure(error), kInternal);
  }

  const std::string& message() const { return message_; }
  int32_t code() const { return code_; }

 private:
  TurnError(std::string message, int32_t code) : message_(std::move(message)), code_(code) {}
  std::string message_;
  int32_t code_;
};

}  // namespace tovira_app_server::turn

// Yields the value, or returns the store/JSON failure as an internal TurnError.
#define TRY_INTERNAL(expr) TRY_MAP(expr, ::tovira_app_server::turn::TurnError::internal)
