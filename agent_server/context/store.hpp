// The stored side of a session's working context: the snapshot of its model-facing
// message list, the compaction records (replacement list around a summary, the bounded
// excerpt for the summariser, the compaction history), the last reported input tokens,
// and the "session/context" report built from them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/turn_error/error.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira::platform::sqlite {
class Connection;
}

namespace tovira_app_server::context {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;
using turn::TurnError;

inline constexpr std::size_t kMaxCompactionRecords = 50;

struct Snapshot {
  Json config;
  std::vector<Json> messages;
  std::string workdir;
};

// "SELECT config,messages,workdir FROM sessions WHERE id=?"; a missing row is "会话不存在".
std::expected<Snapshot, TurnError> snapshot(tovira::platform::sqlite::Connection& conn, std::string_view session_id);

// The token count of a text: ceil(ASCII bytes / 4) plus one per other character.
using tovira::platform::text::text_count;

// The compaction document {count, records} of the session, an empty object when none.
std::expected<Json, TurnError> compaction_history(tovira::platform::sqlite::Connection& conn,
                                                  std::string_view session_id);

// The checkpoint list: the leading system message, the newest visible user messages other
// than the current one that fit min(window / 5, 20000) tokens (stripped of media), and a
// hidden summary message.
std::vector<Json> previous_messages(const std::vector<Json>& messages, std::string_view current_id, uint64_t window,
                                    std::string_view summary);

// "{role}: {content}" lines of the newest messages within `budget` tokens, oldest first.
std::string history_excerpt(const std::vector<Json>& messages, uint64_t budget);

// Replaces the session's messages, drops its context-usage record and appends a
// {at, before, after} record to its compaction history (last 50 kept, count never reduced).
std::expected<void, TurnError> save_compaction(const Path& home, std::string_view session_id,
                                               const std::vector<Json>& messages, uint64_t before, uint64_t after);

// Records the reported input tokens for the session's model while its configured model
// still equals `model`.
std::expected<void, TurnError> save_input(const Path& home, std::string_view session_id, const Json& model,
                                          uint64_t input, const Json& route);
// The same record written inside the caller's open transaction.
std::expected<void, TurnError> save_input_in(tovira::platform::sqlite::Connection& conn, std::string_view session_id,
                                             const Json& model, uint64_t input, const Json& route);
// The value save_input_in gives the config's "contextUsage", read inside the caller's open
// transaction; nothing when the session's configured model is no longer `model`.
std::expected<std::optional<std::string>, TurnError> input_record_in(tovira::platform::sqlite::Connection& conn,
                                                                     std::string_view session_id, const Json& model,
                                                                     uint64_t input, const Json& route);
// The config expression that sets "contextUsage" to the JSON text bound as ?{index}.
std::string with_input_record(int index);
// A record and the text its model compares by in one statement: the model a turn compares
// was read from the very config it writes to, so the stored member is usually the exact text
// the model prints as. Equal texts are equal values; a statement that finds another text
// leaves the comparison to input_record_in. Nothing for a null model, which equals a
// missing member only once parsed.
struct InputRecordWrite {
  std::string record;
  std::string model;
};
std::optional<InputRecordWrite> input_record_write(const Json& model, uint64_t input, const Json& route);
// The condition that the config's model member is the text bound as ?{index}.
std::string with_model_text(int index);

// Resolves a session config's model reference to its route; a failure gives the reference itself.
using RouteResolver = std::function<Json(const Json& model)>;
// The tool definitions a turn of this session would offer, from its config and working directory.
using ToolDefinitions = std::function<Json(const Json& config, const std::string& workdir)>;

// The "session/context" result: model, window, protocol, estimated and last reported
// input tokens, and the compaction history.
std::expected<Json, TurnError> status(const Path& home, const RouteResolver& resolve, std::string_view session_id,
                                      const ToolDefinitions& tools);

}  // namespace tovira_app_server::context
