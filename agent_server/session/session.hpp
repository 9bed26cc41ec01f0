// Sessions: creation (the only place "sessions.db" is created), the stored configuration
// and its model reference, configuration changes and resumption with the page's refresh.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_server/rpc/rpc.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::session {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

class SessionError {
 public:
  enum class Kind { Invalid, Refused, Internal };
  static SessionError invalid(std::string m) { return SessionError(Kind::Invalid, std::move(m)); }
  static SessionError refused(std::string m) { return SessionError(Kind::Refused, std::move(m)); }
  static SessionError internal(std::string m) { return SessionError(Kind::Internal, std::move(m)); }
  template <typename E>
  requires requires(const E& e) { e.text(); }
  SessionError(const E& cause) : kind_(Kind::Internal), message_(cause.text()) {}  // NOLINT: conversions as values

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int32_t code() const {
    return rpc::code_value(kind_ == Kind::Internal ? rpc::ErrorCode::Internal : rpc::ErrorCode::InvalidParams);
  }

 private:
  SessionError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

template <typename T>
using SessionResult = std::expected<T, SessionError>;

// Creates a session "{prefix}{uuid}" from the request params and answers the session result.
SessionResult<Json> start_with_prefix(const Path& home, const Json& params, std::string_view prefix);

// Checks a model reference; strict mode keeps only the known members.
SessionResult<Json> parse_model(const Json& value, bool strict);
SessionResult<void> apply_approval_default(Json& config);
Json session_result(std::string_view session_id, const Json& config);
// The configuration's `title` when it is a string, else "".
std::string string(const Json& config);

// "session/configure": answers {"model": ...}.
SessionResult<Json> configure(const Path& home, const std::optional<Path>& database, const Json& params);
// The stored configuration object and the `workdir` column of an active session.
SessionResult<std::pair<Json, std::string>> read_active_config(tovira::platform::sqlite::Connection& conn,
                                                               std::string_view session_id);
SessionResult<void> apply_refresh(Json& config, const Json& refresh);
SessionResult<void> validate_optional_string(const Json& object);
// "session/resume" for a session without a running turn.
SessionResult<Json> resume(const Path& home, const Json& params);

}  // namespace tovira_app_server::session
