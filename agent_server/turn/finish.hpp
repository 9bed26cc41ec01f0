// The write side of a turn's results in the sessions database: new conversation messages
// (transcript rows, the session's `messages` array and `updated_at`), the final state of
// the turn's submission and its usage events, all in one immediate transaction; and the
// media notes (audio transcript, image description) written back into a stored message.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_server/turn/texts.hpp"
#include "agent_server/usage/event.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::sqlite {
class Connection;
}

namespace tovira_app_server::turn {

using Json = tovira::platform::json::Json;

namespace store_texts {
inline constexpr const char* kNoDatabase = texts::kNoSessionDatabase;
inline constexpr const char* kMediaWithoutId = texts::kMediaWithoutId;
inline constexpr const char* kMediaNotStored = texts::kMediaNotStored;
inline constexpr const char* kMediaRowMissing = texts::kMediaRowMissing;
inline constexpr const char* kUsageFailed = "Failed to persist usage: {}\n";
}  // namespace store_texts

// The input tokens of a turn's last model request, recorded as the session's context usage
// (the arguments of context::save_input).
struct ContextUsage {
  Json model;
  Json route;
  uint64_t input = 0;
};

// A warm-up for the pool thread held for a turn's final save (async::Runtime::stand_by): it
// opens the save's connection and begins its write transaction while the turn's last round
// still closes, and the final save that then runs on that thread for `home` takes both instead
// of opening its own. What nobody took is rolled back and goes back when the warm-up is
// destroyed, on the same thread. A warm-up that cannot open or begin leaves the save to do it.
std::move_only_function<void()> open_ahead(std::filesystem::path home);

// Stores the context usage in a transaction of its own; a failure is printed as the turn
// prints it ("Failed to store context usage: …") and goes no further.
void save_context_usage(const std::filesystem::path& home, const std::string& session_id, const ContextUsage& usage);

// Appends `messages` (transcript rows and the session array), moves a 'running'
// submission to `state` when given, and records `usage` (a usage failure is printed and
// never fails the call). With `context`, the context usage is written in the same
// transaction (a failure there is printed as the turn prints it and fails the call only when
// it ended the whole transaction).
// Nothing of the call remains when it fails.
tovira::platform::Result<void> finish_accounted(const std::filesystem::path& home, std::string_view session_id,
                                                std::string_view turn_id, std::span<const Json> messages,
                                                std::optional<std::string_view> state,
                                                std::span<const usage::Event> usage,
                                                const ContextUsage* context = nullptr);

// The stored array text with `messages` appended, rendered compactly, with the room a long
// conversation keeps after it (see stored_room.hpp); fails when the text is not a JSON array.
tovira::platform::Result<std::string> appended_array(std::string_view stored, std::span<const Json> messages);
// As appended_array, for a text the caller has just parsed as a JSON array, extending the
// caller's copy of the text in place where it can (the same bytes).
tovira::platform::Result<std::string> extended_parsed_array(std::string stored, std::span<const Json> messages);
// As extended_parsed_array, for a text the history cache gave back: every text it keeps was
// rendered compact by this process and parsed.
tovira::platform::Result<std::string> extended_kept_array(std::string stored, std::span<const Json> messages);

// Says on the diagnostic output that a submission of the session could not be marked
// "uncertain" (and so may stay "running"), with why: the last resort of the paths that mark
// one when nobody waits for their answer.
void report_unmarked(std::string_view session_id, std::string_view why);

// Appends `messages` to the session's stored conversation (its transcript rows and its
// array) inside the caller's transaction, as the saves above do.
tovira::platform::Result<void> append_stored(tovira::platform::sqlite::Connection& conn, std::string_view session_id,
                                             std::span<const Json> messages);

// finish_accounted without usage events.
tovira::platform::Result<void> finish(const std::filesystem::path& home, std::string_view session_id,
                                      std::string_view turn_id, std::span<const Json> messages,
                                      std::optional<std::string_view> state);

// Sets `key` ("audioTranscript", "visionDescription") to `value` in the first stored
// message whose "ID" equals that of `media_message`, in both the transcript row and the
// session array; `updated_at` stays.
tovira::platform::Result<void> remember_media_context(const std::filesystem::path& home, std::string_view session_id,
                                                      const Json& media_message, std::string_view key,
                                                      std::string_view value);

}  // namespace tovira_app_server::turn
