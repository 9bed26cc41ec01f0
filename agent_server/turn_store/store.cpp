#include "agent_server/turn_store/store.hpp"

#include "agent_server/session_store/store.hpp"
#include "agent_server/turn_store/stamps.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::turn {

const char* const kTurnTables =
    "CREATE TABLE IF NOT EXISTS work_state ("
    " session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,"
    " kind TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    " PRIMARY KEY (session_id, kind));"
    "CREATE TABLE IF NOT EXISTS submissions ("
    " session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,"
    " request_id TEXT NOT NULL,"
    " fingerprint TEXT NOT NULL,"
    " turn_id TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " payload TEXT NOT NULL,"
    " created_at INTEGER NOT NULL,"
    " PRIMARY KEY (session_id, request_id));"
    // Every turn asks for a session's running or queued rows, at its admission and its end:
    // without this the primary key finds all of the session's rows, one per turn ever taken,
    // and a long conversation's turn reads thousands of them several times.
    "CREATE INDEX IF NOT EXISTS submissions_state ON submissions (session_id, state);"
    "CREATE TABLE IF NOT EXISTS transcript ("
    " session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,"
    " message_id TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    " sequence INTEGER PRIMARY KEY AUTOINCREMENT,"
    " UNIQUE (session_id, message_id));"
    // A turn reads a session's newest rows (the user's last requests for the command
    // reviewer): in sequence order through this, it stops after the few it keeps instead of
    // reading and sorting every row the session ever stored.
    "CREATE INDEX IF NOT EXISTS transcript_sequence ON transcript (session_id, sequence);";

std::expected<tovira::platform::sqlite::Connection, TurnError> submission_db(const std::filesystem::path& home) {
  auto opened = session_store::open_existing_for_write(home);
  if (!opened) return std::unexpected(TurnError::internal(opened.error()));
  if (!*opened) return std::unexpected(TurnError::invalid(kNoSuchSession));
  auto conn = std::move(**opened);
  if (auto r = conn.ensure_schema(kTurnTables); !r) return std::unexpected(TurnError::internal(r.error()));
  // Without stamps a turn reads its conversation whole, as it always could.
  tovira::platform::discard(ensure_history_stamps(conn));
  return conn;
}

}  // namespace tovira_app_server::turn
