// The stored side of a compaction and of context usage, as the turn loop needs it: the
// session snapshot, the replacement message list built around a summary, the bounded
// excerpt sent to the summariser, storing the compacted list with its history record,
// and the per-session record of the last reported input tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/turn/error.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::turn::context_store {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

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

// The checkpoint list: the leading system message, the newest visible user messages other
// than the current one that fit min(window / 5, 20000) tokens (stripped of media), and a
// hidden summary message.
std::vector<Json> previous_messages(const std::vector<Json>& messages, std::string_view current_id, uint64_t window,
                                    std::string_view summary);

// "{role}: {content}" lines of the newest messages within `budget` tokens, oldest first.
std::string history_excerpt(const std::vector<Json>& messages, uint64_t budget);

// Replaces the session's messages, drops its context-usage record and appends a
// {at, before, after} record to its compaction history (last 50 kept).
std::expected<void, TurnError> save_compaction(const Path& home, std::string_view session_id,
                                               const std::vector<Json>& messages, uint64_t before, uint64_t after);

// Records the reported input tokens for the session's model while its configured model
// still equals `model_setting`.
std::expected<void, TurnError> save_input(const Path& home, std::string_view session_id, const Json& model_setting,
                                          const Json& route, uint64_t input);

}  // namespace tovira_app_server::turn::context_store
