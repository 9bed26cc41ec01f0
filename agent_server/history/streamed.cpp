#include "agent_server/history/streamed.hpp"

#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::history {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;

Expected<std::optional<Json>> streamed_answer(sqlite::Connection& conn, std::string_view session_id,
                                              std::optional<std::string_view> turn_id) {
  for (const char* table : {"work_state", "submissions", "transcript"})
    if (!TRY(has_table(conn, table))) return std::optional<Json>();
  static const std::string sql = std::string("SELECT json_extract(w.body, '$.message') FROM work_state w") +
                                 " WHERE w.session_id = ?1 AND w.kind = ?2 AND (?3 IS NULL OR"
                                 " json_extract(w.body, '$.turnId') = ?3) AND " +
                                 kStreamedStands;
  auto st = TRY_MAP(conn.prepare(sql), Error::storage);
  TRY_MAP(st.bind_all(session_id, std::string_view(kStreamedKind), turn_id), Error::storage);
  if (!TRY_MAP(st.step(), Error::storage)) return std::optional<Json>();
  std::string text = TRY_MAP(st.get_text(0), Error::storage);
  auto record = json::parse(text);
  // A row this process did not write whole is no answer to show.
  if (!record || !record->is_object()) return std::optional<Json>();
  return std::optional<Json>(std::move(*record));
}

}  // namespace tovira_app_server::history
