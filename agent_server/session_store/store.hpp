// The sessions database: opening it without ever creating it, the column probe, the
// session list and tree, rename, archive and delete of whole sub-trees, and the workdir
// lookups. Only session creation (module session) creates the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/time/time.hpp"
#include "platform/result/result.hpp"
#include "agent_server/common/stores.hpp"

namespace tovira_app_server::session_store {

namespace sqlite = tovira::platform::sqlite;
using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;
template <typename T>
using DbResult = std::expected<T, sqlite::Error>;

inline constexpr const char* kDatabaseFile = common::stores::kSessionsFile;
inline Path database_path(const Path& home) { return home / kDatabaseFile; }

// Read-write / read-only without creating; nullopt when "sessions.db" does not exist.
DbResult<std::optional<sqlite::Connection>> open_existing_for_write(const Path& home);
DbResult<std::optional<sqlite::Connection>> open_read(const Path& home);

DbResult<bool> has_column(sqlite::Connection& conn, std::string_view column);
DbResult<bool> exists(const Path& home, std::string_view session_id);

struct SessionSummary {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::string workdir;
  std::string model;
  int64_t turn_count = 0;
  std::string parent_id;                   // written only when not empty
  std::optional<std::string> archived_at;  // archived listing only
  std::string snippet;                     // filled by the search
  std::string match_item_id;               // filled by the search
  Json to_json() const;
};
Json to_json(const std::vector<SessionSummary>& list);

// The first eight columns every summary query selects, for "SELECT {}, <ninth> FROM sessions ...".
extern const char* const kListingColumns;

class TimestampFormat;

// Reads one row of the listing column set (nine columns).
DbResult<SessionSummary> summary(const sqlite::Statement& row);
DbResult<SessionSummary> summary(const sqlite::Statement& row, const TimestampFormat& times);

// Active sessions newest-updated first, or archived ones newest-archived first.
DbResult<std::vector<SessionSummary>> list_sessions(const Path& home, bool archived);
// The same listing as to_json(list_sessions(...)) gives it, built from the rows directly.
DbResult<Json> list_sessions_json(const Path& home, bool archived);
// What a listed session gets besides its row (a sub-agent's path and state): members added
// after its own, in the order given; none for most.
using ExtraMembers = std::function<std::vector<std::pair<std::string, std::string>>(std::string_view id)>;
// The listing of list_sessions_json, each session with its extra members added last, written
// straight into `out` as the compact JSON text json::dump gives of that value: a long listing
// is never built as a value first.
DbResult<void> write_sessions_json(const Path& home, bool archived, const ExtraMembers& extra, std::string& out);

// The session and all its descendants, every session after its descendants, the given one last.
DbResult<std::vector<std::string>> session_tree(sqlite::Connection& conn, std::string_view root);

// Local-time display of a stored millisecond time; fails for times outside the calendar.
DbResult<std::string> format_timestamp(int column, int64_t ms);

// format_timestamp for many times in a row: the local zone is read once, when it is made.
class TimestampFormat {
 public:
  TimestampFormat();
  DbResult<std::string> operator()(int column, int64_t ms) const;
  // The same text as a JSON string, appended to `out`.
  DbResult<void> append_quoted(std::string& out, int column, int64_t ms) const;

 private:
  // The text into `buf` (48 bytes); its end.
  DbResult<char*> write(char* buf, int column, int64_t ms) const;

  tovira::platform::time::Zone zone_;
};

// The trimmed title, or one of the title refusals.
tovira::platform::Result<std::string_view> normalize_title(std::string_view title);

DbResult<bool> rename(const Path& home, std::string_view session_id, std::string_view title);

using RetireCallback = std::function<void(const std::vector<std::string>&)>;
DbResult<std::vector<std::string>> archive(const Path& home, std::string_view session_id, bool archived);
DbResult<std::vector<std::string>> archive_with(const Path& home, std::string_view session_id, bool archived,
                                                const RetireCallback& retire);
DbResult<std::vector<std::string>> delete_tree(const Path& home, std::string_view session_id,
                                               const RetireCallback& retire);

DbResult<std::optional<std::string>> workdir(const Path& home, std::string_view session_id);
DbResult<std::optional<std::string>> active_workdir(const Path& home, std::string_view session_id);
DbResult<bool> is_active_root(const Path& home, std::string_view session_id);

}  // namespace tovira_app_server::session_store
