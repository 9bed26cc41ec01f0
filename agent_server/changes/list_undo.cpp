// The page's listing of a session's changes with the live conflict check, undo, and the
// check which outside files a session's applied records name.
#include <set>

#include "agent_server/workspace/session.hpp"
#include "agent_server/changes/changes.hpp"
#include "agent_server/changes/texts.hpp"
#include "agent_server/turn_store/store.hpp"
#include "platform/sqlite/sqlite.hpp"

using tovira::platform::Result;

namespace tovira_app_server::changes {

using agent_tools::Workspace;
namespace wr = agent_tools::write;

namespace {

TurnError invalid(std::string m) { return TurnError::invalid(std::move(m)); }
TurnError internal(std::string m) { return TurnError::internal(std::move(m)); }

std::optional<std::string> content(const std::optional<wr::Snapshot>& s) {
  if (!s) return std::nullopt;
  return s->bytes;
}

const char* kExternalSql =
    "SELECT EXISTS(SELECT 1 FROM work_state\n    WHERE session_id=?1 AND kind LIKE 'change:%'\n    AND "
    "json_extract(body,'$.external')=1 AND json_extract(body,'$.path')=?2\n    AND "
    "json_extract(body,'$.state')='applied')";

}  // namespace

std::expected<Json, TurnError> list(const Path& agent_home, const std::optional<Path>& database_path,
                                    const std::vector<Path>& protected_paths, std::string_view session_id) {
  auto conn = turn::submission_db(agent_home);
  if (!conn) return std::unexpected(conn.error());
  auto ws = workspace(*conn, agent_home, database_path, session_id);
  if (!ws) return std::unexpected(ws.error());
  auto protected_list = Workspace::protections(agent_home, database_path, protected_paths);
  auto st = conn->prepare(
      "SELECT kind, body FROM work_state WHERE session_id=? AND kind LIKE 'change:%'\n         ORDER BY "
      "json_extract(body,'$.createdAt') DESC, kind");
  if (!st) return std::unexpected(internal(st.error().message));
  if (auto b = st->bind_all(session_id); !b) return std::unexpected(internal(b.error().message));
  Json out = Json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(internal(row.error().message));
    if (!*row) break;
    auto kind = st->get_text(0);
    auto body = st->get_text(1);
    if (!kind || !body) return std::unexpected(internal(!kind ? kind.error().message : body.error().message));
    auto record = FileChange::read(*body);
    std::optional<std::pair<std::optional<std::string>, std::string>> contents;
    if (record && record->state != "undone") {
      auto b = record->bytes();
      if (b)
        contents = std::move(*b);
      else
        record = std::unexpected(b.error());
    }
    if (!record) {
      // One damaged record is shown as such; the others still list.
      Json entry = Json::object();
      std::string id = kind->substr(std::string_view("change:").size());
      entry["id"] = id;
      entry["unreadable"] = true;
      entry["error"] = record.error().message();
      out.push_back(std::move(entry));
      continue;
    }
    if (record->state != "undone") {
      std::optional<Workspace> external;
      const Workspace* target = nullptr;
      if (record->external) {
        auto opened = external_workspace_for(record->path, protected_list);
        if (opened) {
          external.emplace(std::move(*opened));
          target = &*external;
        }
      } else if (*ws) {
        target = &**ws;
      }
      if (!target) {
        record->conflict = true;
      } else {
        auto current = wr::snapshot_bytes(*target, record->path, record->binary ? wr::kMaxOfficeBytes : wr::kMaxBytes);
        record->conflict =
            !current || !FileChange::can_undo(record->state, content(*current), contents->first, contents->second);
      }
    }
    bool had_snapshot = record->binary.has_value();
    record->binary.reset();
    Json entry = record->to_json();
    if (had_snapshot) entry["binary"] = true;
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<Json, TurnError> undo(const Path& agent_home, const std::optional<Path>& database_path,
                                    const std::vector<Path>& protected_paths, std::string_view session_id,
                                    std::string_view change_id) {
  std::lock_guard lock(WRITES());
  auto conn = turn::submission_db(agent_home);
  if (!conn) return std::unexpected(conn.error());
  std::string kind = "change:" + std::string(change_id);
  auto st = conn->prepare("SELECT body FROM work_state WHERE session_id=? AND kind=?");
  if (!st) return std::unexpected(internal(st.error().message));
  if (auto b = st->bind_all(session_id, kind); !b) return std::unexpected(internal(b.error().message));
  auto row = st->step();
  if (!row) return std::unexpected(internal(row.error().message));
  if (!*row) return std::unexpected(invalid(texts::kNoChange));
  auto body = st->get_text(0);
  if (!body) return std::unexpected(internal(body.error().message));
  auto record = FileChange::read(*body);
  if (!record) return std::unexpected(record.error());
  Json done = Json::object();
  done["undone"] = true;
  if (record->state == "undone") return done;
  std::optional<Workspace> ws;
  if (record->external) {
    auto opened =
        external_workspace_for(record->path, Workspace::protections(agent_home, database_path, protected_paths));
    if (!opened) return std::unexpected(invalid(opened.error().message));
    ws.emplace(std::move(*opened));
  } else {
    auto found = workspace(*conn, agent_home, database_path, session_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(invalid(texts::kNoWritableWorkspace));
    ws.emplace(std::move(**found));
  }
  std::size_t limit = record->binary ? wr::kMaxOfficeBytes : wr::kMaxBytes;
  auto snap = wr::snapshot_bytes(*ws, record->path, limit);
  if (!snap) return std::unexpected(invalid(snap.error().message));
  auto current = content(*snap);
  auto contents = record->bytes();
  if (!contents) return std::unexpected(contents.error());
  const auto& [previous, next] = *contents;
  if (!FileChange::can_undo(record->state, current, previous, next))
    return std::unexpected(invalid(texts::kChangedCannotUndo));
  if (current && *current == next) {
    record->state = "undoing";
    if (auto s = save(*conn, session_id, *record); !s) return std::unexpected(s.error());
    auto restored = wr::replace_bytes(*ws, record->path, current, previous, record->mode, {}, limit);
    if (!restored) return std::unexpected(invalid(restored.error().message));
  }
  record->state = "undone";
  record->conflict = false;
  if (auto s = save(*conn, session_id, *record); !s) return std::unexpected(s.error());
  return done;
}

std::vector<std::string> existing_external_outputs(const Path& agent_home, const std::optional<Path>& database_path,
                                                   const std::vector<Path>& protected_paths,
                                                   std::string_view session_id,
                                                   const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  auto conn = turn::submission_db(agent_home);
  if (!conn) return out;
  auto st = conn->prepare(kExternalSql);
  if (!st) return out;
  auto protected_list = Workspace::protections(agent_home, database_path, protected_paths);
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    if (!seen.insert(c).second) continue;
    st->reset();
    if (!st->bind_all(session_id, c)) continue;
    auto row = st->step();
    if (!row || !*row) continue;
    auto v = st->get_i64(0);
    if (!v || *v == 0) continue;
    auto ws = external_workspace_for(c, protected_list);
    if (!ws) continue;
    if (ws->output_is_file(c)) out.push_back(c);
  }
  return out;
}

}  // namespace tovira_app_server::changes

namespace tovira_app_server::changes {

Result<std::pair<Path, bool>> open_external_output(const Path& agent_home, const std::optional<Path>& database_path,
                                                   const std::vector<Path>& protected_paths,
                                                   std::string_view session_id, std::string_view path) {
  // The session must still be there and active; its folder itself plays no part.
  TRY(agent_tools::files::session_workdir(agent_home, session_id));
  auto conn = turn::submission_db(agent_home);
  if (!conn) return std::unexpected(conn.error().message());
  auto st = conn->prepare(kExternalSql);
  if (!st) return std::unexpected(std::string(texts::kUnreadableChanges));
  if (!st->bind_all(session_id, path)) return std::unexpected(std::string(texts::kUnreadableChanges));
  auto row = st->step();
  if (!row || !*row) return std::unexpected(std::string(texts::kUnreadableChanges));
  auto marked = st->get_i64(0);
  if (!marked) return std::unexpected(std::string(texts::kUnreadableChanges));
  if (*marked == 0) return std::unexpected(std::string(texts::kNotAnOutput));
  auto protected_list = Workspace::protections(agent_home, database_path, protected_paths);
  auto outside = TRY(external_workspace_for(Path(std::string(path)), protected_list));
  return agent_tools::files::open_target(outside, path);
}

}  // namespace tovira_app_server::changes
