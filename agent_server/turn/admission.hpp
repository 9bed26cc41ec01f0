// Admission of a submitted message and claiming of queued ones: idempotent by request id,
// queued behind a running turn or prepared at once, all in one BEGIN IMMEDIATE transaction.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "agent_server/turn_error/error.hpp"
#include "agent_server/turn/input.hpp"
#include "agent_server/turn/services.hpp"
#include "agent_server/turn/turn.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::turn {

using Path = std::filesystem::path;

struct Existing {
  std::string turn_id;
  bool queued = false;
};
struct Queued {
  std::string turn_id;
  std::string request_id;
};
struct Prepared {
  Turn turn;
};
using Admission = std::variant<Existing, Queued, Prepared>;

// Runs with the turn that starts now once it is prepared and before the COMMIT, so what it
// starts (the first model request) overlaps the commit's flush: before the message joins the
// stored conversation, unless attachment claims bound after the preparation may still refuse
// it. Never called for a refused, queued or repeated message. When the commit
// then fails, the turn is dropped with whatever it holds and the error is returned: the
// caller must undo anything else it started (cancel the token it handed out).
using BeforeCommit = std::function<void(Turn&)>;

// "turn/start": the message read once. The params object is what the submission stores
// (with its request id filled in), so it is kept beside the message read from it.
struct StartParams {
  Input input;
  const Json* params = nullptr;  // as given; valid while the request is
  static rpc::Answer<StartParams> from_json(const Json& params);
};

// `agent_followup` marks a follow-up task that a sub-agent's parent handed over.
std::expected<Admission, TurnError> admit(const Path& home, const std::optional<Path>& database,
                                          const TurnServices& services, Input input, Json params, bool busy,
                                          bool agent_followup = false, const BeforeCommit& before_commit = {});
std::expected<Admission, TurnError> admit_input(const Path& home, const std::optional<Path>& database,
                                                const TurnServices& services, Json params, bool busy,
                                                bool agent_followup = false, const BeforeCommit& before_commit = {});

std::expected<Turn, TurnError> claim(const Path& home, const std::optional<Path>& database,
                                     const TurnServices& services, std::string_view session_id,
                                     std::string_view request_id, const BeforeCommit& before_commit = {});

// A message resumed by the user: a queued one is claimed; one whose turn was cut off before
// its end ("uncertain", or "running" with no turn of the session alive, which the caller
// makes sure of) runs again as a new turn that goes on from the conversation as stored.
std::expected<Turn, TurnError> resume(const Path& home, const std::optional<Path>& database,
                                      const TurnServices& services, std::string_view session_id,
                                      std::string_view request_id, const BeforeCommit& before_commit = {});

// No new turn starts while a submission of the session is still "running".
std::expected<void, TurnError> ensure_no_running(tovira::platform::sqlite::Connection& conn,
                                                 std::string_view session_id);

// "{tag}:{sha256 hex}" of the input's content.
std::string fingerprint(const Input& input);
// The params as stored: requestId filled in, references cleaned, attachmentClaims removed.
Json stored_payload(Json params, const Input& input, const std::string& request_id);

}  // namespace tovira_app_server::turn
