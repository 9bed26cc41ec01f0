// The transcript the page draws for a stored chat ("session/history"): stored records
// turned back into the items of the live timeline (user messages, model calls, replies,
// tool calls), the nested items kept apart in work_state (code steps, UI phases), and the
// one read that does it all inside one snapshot of the sessions database.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/history/message.hpp"

namespace tovira_app_server::history {

// The transcript items of a record list in order. `model` names the session's model on
// model call items that have no stored item of their own. Pure; never fails.
std::vector<Json> render_history(const std::vector<Message>& records, std::string_view model);

// Adds the children of tool items (their "codeChildren", else for "exec" items the
// "code-trace:{callId}" row) right after them with "parentId", renumbers "seq" when any
// child was added, and places the "ui-phase:{id}" rows after each item and its children.
// Missing rows or rows that are not JSON arrays add nothing.
Expected<std::vector<Json>> include_evidence(tovira::platform::sqlite::Connection& conn, std::string_view session_id,
                                             std::vector<Json> items);

// Drops every member other than "id" and "kind" whose value is null, false, the integer 0,
// "" or []; floats (0.0 too), true and objects stay.
Json item(Json object);

// The generated image paths ("generated/image-YYYYMMDD-HHMMSS.ext") a tool reported, one
// per line, each once, in order of first report. For "exec" a line that is one JSON string
// literal is read as its text.
std::vector<std::string> artifacts(std::string_view tool_name, std::string_view result_text);

// One session's transcript items (a JSON array, possibly empty) read from
// home/"sessions.db" in one read transaction; nullopt when there is no sessions database
// or no such session. The database is opened read-only and never created.
Expected<std::optional<Json>> stored_history(const std::filesystem::path& home, std::string_view session_id);

}  // namespace tovira_app_server::history
