// The stored conversation message record as the history module reads it, and the two
// storage reads every reader of a conversation shares: the record list of one session
// (transcript rows, else the session's `messages` column) and the table-exists test.
// Nothing here writes a record back; writers build the JSON object themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace tovira::platform::sqlite {
class Connection;
struct Error;
}  // namespace tovira::platform::sqlite

namespace tovira_app_server::history {

using Json = tovira::platform::json::Json;

// A failure of the history reads. It keeps its kind: a storage failure carries SQLite's
// result code and text, a JSON failure the decoder's text (syntax errors name line and column).
struct Error {
  enum class Kind { Storage, Json };
  Kind kind = Kind::Json;
  int code = 0;  // SQLite primary result code; 0 for JSON failures
  std::string message;

  static Error storage(const tovira::platform::sqlite::Error& e);
  static Error json(std::string message) { return Error{Kind::Json, 0, std::move(message)}; }
  const std::string& text() const { return message; }
};

template <typename T>
using Expected = std::expected<T, Error>;

// One requested tool call of an assistant record; "arguments" is JSON text, not an object.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// A referenced chat inside Shown.References: "id" (also "ID") required, "title" (also
// "Title") empty when missing.
struct ShownReference {
  std::string id;
  std::string title;
};

// What the page shows instead of the model-facing content.
struct Shown {
  bool hidden = false;
  std::string text;
  std::optional<std::vector<Json>> images;
  std::optional<std::vector<ShownReference>> references;
};

// The typed record: thirteen keys, all optional. Other keys (providerState, AgentAssigned,
// visionDescription, audioTranscript, Audio, ...) are not kept here; read_raw_messages
// returns them.
struct Message {
  std::string id;                                     // "ID"
  std::string request_id;                             // "RequestID"
  std::string role;                                   // "Role"
  std::string content;                                // "Content"
  int64_t at = 0;                                     // "At", milliseconds since the epoch
  std::optional<std::vector<Json>> images;            // "Images"
  std::optional<Shown> shown;                         // "Shown"
  std::optional<std::vector<ToolCall>> tool_calls;    // "ToolCalls"
  std::string tool_call_id;                           // "ToolCallID"
  std::optional<std::vector<std::string>> artifacts;  // "artifacts"
  std::optional<std::vector<Json>> sources;           // "sources"
  std::optional<std::vector<Json>> output_content;    // "outputContent"
  std::optional<Json> sampling;                       // "sampling"; null counts as absent
};

// Decodes one record from its stored text: an object (a known key given twice fails with
// "duplicate field `K`", unknown keys are skipped) or a positional array of at most thirteen
// fields; nothing but white space may follow the value.
Expected<Message> parse_message(std::string_view text);
// The same reading for a value already decoded. Duplicate keys are no longer visible in a
// decoded value, so only parse_message refuses them.
Expected<Message> decode_message(const Json& value);
// A list of records, or null for the empty list (the `messages` column's form).
Expected<std::vector<Message>> parse_message_list(std::string_view text);

// SELECT EXISTS(... sqlite_schema ...) for a table of that name; views and indexes are not tables.
Expected<bool> has_table(tovira::platform::sqlite::Connection& conn, std::string_view table);

// All records of one session in conversation order: its transcript rows by `sequence`,
// or, when it has none (or there is no transcript table), the decoded `messages_text`
// (the caller's copy of the session's `messages` column; an empty text gives no records).
// The first row or text that does not decode fails the whole call. Opens, begins and
// commits nothing.
Expected<std::vector<Message>> read_messages(tovira::platform::sqlite::Connection& conn, std::string_view session_id,
                                             std::string_view messages_text);
// As read_messages, each record as the JSON value it was stored as, with every key.
Expected<std::vector<Json>> read_raw_messages(tovira::platform::sqlite::Connection& conn, std::string_view session_id,
                                              std::string_view messages_text);

// "kesh-legacy-{position}".
std::string legacy_message_id(std::size_t position);

// A user record written for the model rather than by the user (a screenshot placeholder, the
// interruption note, a model hand-over): shown nowhere, searched nowhere, never forked as a turn.
bool is_hidden_input(std::string_view content);

// The transcript `message_id`s under which an older stored history (records as raw JSON,
// in order) is copied into the transcript. A record keeps its "ID" when that is a
// non-empty string that no earlier record holds; any other record, and a record whose
// own "ID" equals the legacy identifier another record needs, gets the legacy identifier
// of its position. The result is one distinct id per record, so the copy never breaks
// the transcript's (session_id, message_id) uniqueness.
std::vector<std::string> transcript_ids(const std::vector<Json>& records);

// Copies records into `transcript` in order under transcript_ids, each body as compact
// JSON, with "INSERT INTO transcript (session_id,message_id,body) VALUES (?,?,?)". Runs
// inside the caller's transaction; the first failing insert ends the call.
Expected<void> copy_to_transcript(tovira::platform::sqlite::Connection& conn, std::string_view session_id,
                                  const std::vector<Json>& records);

}  // namespace tovira_app_server::history
