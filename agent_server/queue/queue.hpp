// The store side of waiting messages: edits, dismissals, steering look-ups and the rows
// the runtime's queue view lists.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/turn_error/error.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::queue {

using Json = tovira::platform::json::Json;
using turn::TurnError;
using Path = std::filesystem::path;

// "session/queueEdit": a waiting message's new text, given with the text the page last saw.
struct EditParams {
  std::string session_id;  // "" when missing: no message of it is found
  std::string request_id;
  std::string text;
  std::string expected_text;
  static std::expected<EditParams, TurnError> read(const Json& params);
  static rpc::Answer<EditParams> from_json(const Json& params) {
    auto p = read(params);
    if (!p) return std::unexpected(rpc::error_of(p.error()));
    return std::move(*p);
  }
};

// {"edited": true}
std::expected<Json, TurnError> edit(const Path& home, const EditParams& params);
std::expected<Json, TurnError> edit(const Path& home, std::string_view session_id, const Json& params);
std::expected<std::string, TurnError> queued_turn(const Path& home, std::string_view session_id,
                                                  std::string_view request_id);
std::expected<Json, TurnError> dismiss(const Path& home, std::string_view session_id, std::string_view request_id,
                                       const std::optional<std::string>& running_turn);
// The request ids of the session's queued messages, oldest first.
std::expected<std::vector<std::string>, TurnError> queued_ids(const Path& home, std::string_view session_id);

// The queries of the queue view, on the caller's connection.
namespace snapshot {
std::expected<Json, TurnError> waiting(tovira::platform::sqlite::Connection& conn, std::string_view session_id,
                                       const std::optional<std::string>& running_turn);
struct ForkOrigin {
  std::string source_id;
  std::string item_id;
};
std::expected<ForkOrigin, TurnError> fork_origin(tovira::platform::sqlite::Connection& conn,
                                                 std::string_view session_id);
struct UncertainExecution {
  std::string turn_id;
  int64_t started_at = 0;
};
std::expected<std::optional<UncertainExecution>, TurnError> uncertain_execution(
    tovira::platform::sqlite::Connection& conn, std::string_view session_id);
}  // namespace snapshot

}  // namespace tovira_app_server::queue
