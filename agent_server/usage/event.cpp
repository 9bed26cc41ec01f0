/*
 * Stores a batch of usage events as rows of one table shared by model requests and tool calls. The
 * schema script runs first because the insert cannot be prepared without its table.
 */
#include "agent_server/usage/event.hpp"

namespace tovira_app_server::usage {

namespace sqlite = tovira::platform::sqlite;

sqlite::Expected<void> write_events(sqlite::Connection& conn, std::string_view session_id,
                                    std::span<const Event> events) {
  TRY(conn.ensure_schema(kEventsSchema));
  sqlite::Statement insert = TRY(conn.prepare(
      "INSERT INTO usage_events (at,session_id,kind,model,input,output,total,tool,source,detail,failed,duration_ms)\n"
      "             VALUES (?,?,?,?,?,?,?,?,?,?,?,?)"));
  for (const Event& e : events) {
    // SQLite rejects new bindings on a statement that was stepped and not reset.
    insert.reset();
    if (const auto* model = std::get_if<ModelUse>(&e.operation)) {
      TRY(insert.bind_all(e.at, session_id, "model", model->model, model->input, model->output, model->total, "",
                          model->source, e.detail, e.failed, e.duration_ms));
    } else {
      const auto& tool = std::get<ToolUse>(e.operation);
      // The insert names these columns, so their defaults do not apply; the unused ones get empty
      // text or 0.
      TRY(insert.bind_all(e.at, session_id, "tool", "", int64_t{0}, int64_t{0}, int64_t{0}, tool.tool, tool.source,
                          e.detail, e.failed, e.duration_ms));
    }
    TRY(insert.run());
  }
  return {};
}

}  // namespace tovira_app_server::usage
