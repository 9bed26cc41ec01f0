// Sessions: creation (the only place "sessions.db" is created), the stored configuration
// and its model reference, configuration changes and resumption with the page's refresh.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/common/store_failure.hpp"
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
  SessionError(const tovira::platform::sqlite::Error& cause)                       // NOLINT: conversions as values
      : kind_(Kind::Internal),
        message_(common::store_failure(cause)),
        passing_(tovira::platform::sqlite::may_pass(cause)) {}

  Kind kind() const { return kind_; }
  // The sessions database was held by another connection, or its disk had no room left:
  // trying again later can work.
  bool may_pass() const { return passing_; }
  const std::string& message() const { return message_; }
  int32_t code() const {
    return rpc::code_value(kind_ == Kind::Internal ? rpc::ErrorCode::Internal : rpc::ErrorCode::InvalidParams);
  }

 private:
  SessionError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  bool passing_ = false;
};

template <typename T>
using SessionResult = std::expected<T, SessionError>;

// The keys of a session's stored configuration, as "session/start" keeps them.
std::span<const std::string_view> config_keys();

// "session/start": the configuration the new session stores, read and checked once. The
// record keeps the configuration as given (only the known keys), so it is carried whole;
// the members the start itself reads are typed beside it.
struct StartParams {
  Json config;          // the known keys, `model` checked, the approval policy's default filled in
  std::string workdir;  // "" when missing or null
  std::string title;    // as given, "" when missing or null
  static SessionResult<StartParams> read(const Json& params);
  static rpc::Answer<StartParams> from_json(const Json& params);
};

// "session/configure": one change of a session's model, workspace, reasoning effort or
// approval policy. The checks that need no store are made here; the workspace's directory
// and the model's provider are looked at by the change itself.
struct ConfigureParams {
  std::string session_id;
  std::optional<Json> model;                    // a new model, checked; none when missing, null or unnamed
  std::optional<std::string> reasoning_effort;  // when given as text
  std::string approval_policy;                  // "" leaves it unchanged
  std::optional<std::string> workspace;         // trimmed; only when neither effort nor policy is set
  static SessionResult<ConfigureParams> read(const Json& params);
  static rpc::Answer<ConfigureParams> from_json(const Json& params);
};

// "session/resume": the session and the page's refresh. The refresh is a partial
// configuration applied member by member once the session is read, so a session that is
// gone is refused before a refresh that does not fit.
struct ResumeParams {
  std::string session_id;
  const Json* refresh = nullptr;  // an object given as `refresh`; valid while the request is
  static SessionResult<ResumeParams> read(const Json& params);
  static rpc::Answer<ResumeParams> from_json(const Json& params);
};

// The answer of "session/start" and "session/resume".
struct SessionReply {
  std::string session_id;
  Json model;  // the model's name as stored; null when it has none
  std::string reasoning_effort;
  bool code_mode = false;  // lists the code-mode tools
  std::optional<int64_t> provider_id;
  std::optional<std::string> workspace;
  static SessionReply of(std::string_view session_id, const Json& config);
  Json to_json() const;
};

// The answer of "session/configure": the model as now stored.
struct ConfigureReply {
  Json model;
  Json to_json() const { return Json::object({{"model", model}}); }
};

// Creates a session "{prefix}{uuid}" from the request params and answers the session result.
SessionResult<SessionReply> start_with_prefix(const Path& home, const StartParams& params, std::string_view prefix);
SessionResult<Json> start_with_prefix(const Path& home, const Json& params, std::string_view prefix);
// The same under an id the caller chose (a prefix and a fresh uuid, as above) and kept before
// the session is made.
SessionResult<Json> start_with_id(const Path& home, const Json& params, const std::string& id);

// Checks a model reference; strict mode keeps only the known members.
SessionResult<Json> parse_model(const Json& value, bool strict);
SessionResult<void> apply_approval_default(Json& config);
Json session_result(std::string_view session_id, const Json& config);
// The configuration's `title` when it is a string, else "".
std::string string(const Json& config);

// "session/configure": answers {"model": ...}.
SessionResult<ConfigureReply> configure(const Path& home, const std::optional<Path>& database,
                                        const ConfigureParams& params);
SessionResult<Json> configure(const Path& home, const std::optional<Path>& database, const Json& params);
// The stored configuration object and the `workdir` column of an active session.
SessionResult<std::pair<Json, std::string>> read_active_config(tovira::platform::sqlite::Connection& conn,
                                                               std::string_view session_id);
SessionResult<void> apply_refresh(Json& config, const Json& refresh);
SessionResult<void> validate_optional_string(const Json& object);
// "session/resume" for a session without a running turn.
SessionResult<SessionReply> resume(const Path& home, const ResumeParams& params);
SessionResult<Json> resume(const Path& home, const Json& params);

}  // namespace tovira_app_server::session
