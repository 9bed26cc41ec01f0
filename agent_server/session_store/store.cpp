#include "agent_server/session_store/store.hpp"

#include <cstdio>
#include <map>
#include <set>
#include <sqlite3.h>

#include "agent_server/session_store/texts.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::session_store {
namespace {

namespace ptime = tovira::platform::time;
namespace text = tovira::platform::text;

int64_t now_ms() { return ptime::system_clock().now_ms(); }

}  // namespace

DbResult<std::optional<sqlite::Connection>> open_existing_for_write(const Path& home) {
  return sqlite::Connection::open_existing(database_path(home), true);
}

DbResult<std::optional<sqlite::Connection>> open_read(const Path& home) {
  return sqlite::Connection::open_existing(database_path(home), false);
}

DbResult<bool> has_column(sqlite::Connection& conn, std::string_view column) {
  auto st = TRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info('sessions') WHERE name = ?)"));
  TRY(st.bind(1, column));
  TRY(st.step());
  return TRY(st.get_i64(0)) != 0;
}

DbResult<bool> exists(const Path& home, std::string_view session_id) {
  auto conn = TRY(open_read(home));
  if (!conn) return false;
  auto st = TRY(conn->prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?)"));
  TRY(st.bind(1, session_id));
  TRY(st.step());
  return TRY(st.get_i64(0)) != 0;
}

Json SessionSummary::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["title"] = title;
  out["createdAt"] = created_at;
  out["updatedAt"] = updated_at;
  out["workdir"] = workdir;
  out["model"] = model;
  out["turnCount"] = turn_count;
  if (!parent_id.empty()) out["parentId"] = parent_id;
  if (archived_at) out["archivedAt"] = *archived_at;
  if (!snippet.empty()) out["snippet"] = snippet;
  if (!match_item_id.empty()) out["matchItemId"] = match_item_id;
  return out;
}

Json to_json(const std::vector<SessionSummary>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s.to_json());
  return out;
}

// The parent of a row as text: a parentId that is not text, or a config that is not valid
// JSON, reads as no parent, so one damaged row never breaks a listing or a tree walk.
#define TOVIRA_PARENT_OF_ROW                                                              \
  "CASE WHEN json_valid(config) THEN CASE WHEN json_type(config, '$.parentId') = 'text' " \
  "THEN json_extract(config, '$.parentId') ELSE '' END ELSE '' END"

const char* const kListingColumns =
    "id, title, created_at, updated_at, workdir, model, turn_count, " TOVIRA_PARENT_OF_ROW;

DbResult<SessionSummary> summary(const sqlite::Statement& row) {
  SessionSummary s;
  s.id = TRY(row.get_text(0));
  s.title = TRY(row.get_text(1));
  s.created_at = TRY(format_timestamp(2, TRY(row.get_i64(2))));
  s.updated_at = TRY(format_timestamp(3, TRY(row.get_i64(3))));
  s.workdir = TRY(row.get_text(4));
  s.model = TRY(row.get_text(5));
  s.turn_count = TRY(row.get_i64(6));
  s.parent_id = TRY(row.get_text(7));
  if (!row.is_null(8)) s.archived_at = TRY(format_timestamp(8, TRY(row.get_i64(8))));
  return s;
}

DbResult<std::vector<SessionSummary>> list_sessions(const Path& home, bool archived) {
  std::vector<SessionSummary> out;
  auto conn = TRY(open_read(home));
  if (!conn) return out;
  bool has_archive = TRY(has_column(*conn, "archived_at"));
  std::string sql;
  if (has_archive) {
    sql = archived ? std::string("SELECT ") + kListingColumns +
                         ", archived_at FROM sessions WHERE archived_at > 0 ORDER BY archived_at DESC"
                   : std::string("SELECT ") + kListingColumns +
                         ", NULL FROM sessions WHERE archived_at = 0 ORDER BY updated_at DESC";
  } else {
    if (archived) return out;
    sql = std::string("SELECT ") + kListingColumns + ", NULL FROM sessions ORDER BY updated_at DESC";
  }
  auto st = TRY(conn->prepare(sql));
  while (TRY(st.step())) out.push_back(TRY(summary(st)));
  return out;
}

DbResult<std::vector<std::string>> session_tree(sqlite::Connection& conn, std::string_view root) {
  std::map<std::string, std::vector<std::string>, std::less<>> children;
  auto st = TRY(conn.prepare("SELECT id, " TOVIRA_PARENT_OF_ROW " FROM sessions ORDER BY updated_at DESC"));
  while (TRY(st.step())) {
    std::string id = TRY(st.get_text(0));
    if (st.type(1) != sqlite::Type::Text) continue;
    std::string parent = st.text(1);
    if (parent.empty()) continue;
    children[parent].push_back(std::move(id));
  }
  std::vector<std::pair<std::string, bool>> stack{{std::string(root), false}};
  std::set<std::string, std::less<>> visited;
  std::vector<std::string> result;
  while (!stack.empty()) {
    auto [id, expanded] = std::move(stack.back());
    stack.pop_back();
    if (expanded) {
      result.push_back(std::move(id));
      continue;
    }
    if (visited.contains(id)) continue;
    visited.insert(id);
    std::vector<std::string> kids;
    if (auto it = children.find(id); it != children.end()) {
      kids = std::move(it->second);
      children.erase(it);
    }
    stack.emplace_back(id, true);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(std::move(*it), false);
  }
  return result;
}

DbResult<std::string> format_timestamp(int column, int64_t ms) {
  // Keep within the years the civil-date code represents exactly (+-262143 like common date libraries).
  constexpr int64_t kMaxMs = 8210266876799999LL;   // +262143-12-31T23:59:59.999Z
  constexpr int64_t kMinMs = -8334601228800000LL;  // -262144-01-01T00:00:00Z
  if (ms > kMaxMs || ms < kMinMs)
    return std::unexpected(
        sqlite::Error{SQLITE_RANGE, "Conversion error from type Integer at index: " + std::to_string(column) +
                                        ", timestamp " + std::to_string(ms) + " out of range"});
  auto zone = ptime::Zone::local();
  auto local = zone.to_local(ms);
  int32_t offset = zone.offset_at(ms);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", local.date.year, local.date.month, local.date.day,
                local.hour, local.minute, local.second);
  std::string out = buf;
  if (local.date.year < 0 || local.date.year > 9999) {
    // Years beyond four digits are written with a sign, as ISO 8601 expanded years are.
    std::snprintf(buf, sizeof buf, "%+05d", local.date.year);
    out = buf + out.substr(out.find('-', 1));
  }
  if (local.millisecond != 0) {
    std::snprintf(buf, sizeof buf, ".%03u", local.millisecond);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    int32_t a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += buf;
  }
  return out;
}

std::expected<std::string_view, std::string> normalize_title(std::string_view title) {
  std::string_view trimmed = text::trim(title);
  if (trimmed.empty()) return std::unexpected(std::string(texts::kTitleEmpty));
  if (text::char_count(trimmed) > 200) return std::unexpected(std::string(texts::kTitleTooLong));
  for (char32_t c : text::decode(trimmed)) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return std::unexpected(std::string(texts::kTitleControl));
  }
  return trimmed;
}

DbResult<bool> rename(const Path& home, std::string_view session_id, std::string_view title) {
  auto conn = TRY(open_existing_for_write(home));
  if (!conn) return false;
  auto tx = TRY(sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate));
  if (!TRY(has_column(*conn, "manual_title")))
    TRY(conn->exec("ALTER TABLE sessions ADD COLUMN manual_title TEXT NOT NULL DEFAULT ''"));
  int64_t changed =
      TRY(conn->execute("UPDATE sessions SET title = ?1, manual_title = ?1 WHERE id = ?2", title, session_id));
  if (changed == 0) {
    tx.rollback();
    return false;
  }
  TRY(tx.commit());
  return true;
}

namespace {

DbResult<std::vector<std::string>> archive_impl(const Path& home, std::string_view session_id, bool archived,
                                                const RetireCallback* retire) {
  auto conn = TRY(open_existing_for_write(home));
  if (!conn) return std::vector<std::string>{std::string(session_id)};
  auto tx = TRY(sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate));
  if (!TRY(has_column(*conn, "archived_at")))
    TRY(conn->exec("ALTER TABLE sessions ADD COLUMN archived_at INTEGER NOT NULL DEFAULT 0"));
  auto tree = TRY(session_tree(*conn, session_id));
  int64_t value = archived ? now_ms() : 0;
  auto st = TRY(conn->prepare("UPDATE sessions SET archived_at = ? WHERE id = ?"));
  for (const auto& id : tree) {
    st.reset();
    TRY(st.bind_all(value, id));
    TRY(st.run());
  }
  if (retire && archived) (*retire)(tree);
  TRY(tx.commit());
  return tree;
}

}  // namespace

DbResult<std::vector<std::string>> archive(const Path& home, std::string_view session_id, bool archived) {
  return archive_impl(home, session_id, archived, nullptr);
}

DbResult<std::vector<std::string>> archive_with(const Path& home, std::string_view session_id, bool archived,
                                                const RetireCallback& retire) {
  return archive_impl(home, session_id, archived, &retire);
}

DbResult<std::vector<std::string>> delete_tree(const Path& home, std::string_view session_id,
                                               const RetireCallback& retire) {
  auto conn = TRY(open_existing_for_write(home));
  if (!conn) return std::vector<std::string>{std::string(session_id)};
  TRY(conn->exec("PRAGMA foreign_keys=ON"));
  auto tx = TRY(sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate));
  auto tree = TRY(session_tree(*conn, session_id));
  auto st = TRY(conn->prepare("DELETE FROM sessions WHERE id=?"));
  for (const auto& id : tree) {
    st.reset();
    TRY(st.bind(1, id));
    TRY(st.run());
  }
  if (retire) retire(tree);
  TRY(tx.commit());
  return tree;
}

DbResult<std::optional<std::string>> workdir(const Path& home, std::string_view session_id) {
  if (session_id.empty()) return std::optional<std::string>();
  auto conn = TRY(open_read(home));
  if (!conn) return std::optional<std::string>();
  auto st = TRY(conn->prepare("SELECT workdir FROM sessions WHERE id=?"));
  TRY(st.bind(1, session_id));
  if (!TRY(st.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(st.get_text(0)));
}

DbResult<std::optional<std::string>> active_workdir(const Path& home, std::string_view session_id) {
  auto conn = TRY(open_read(home));
  if (!conn) return std::optional<std::string>();
  bool has_archive = TRY(has_column(*conn, "archived_at"));
  auto st = TRY(conn->prepare(has_archive ? "SELECT workdir FROM sessions WHERE id=? AND archived_at=0"
                                          : "SELECT workdir FROM sessions WHERE id=?"));
  TRY(st.bind(1, session_id));
  if (!TRY(st.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(st.get_text(0)));
}

DbResult<bool> is_active_root(const Path& home, std::string_view session_id) {
  auto conn = TRY(open_read(home));
  if (!conn) return false;
  bool has_archive = TRY(has_column(*conn, "archived_at"));
  std::string sql = "SELECT EXISTS(SELECT 1 FROM sessions WHERE id=? AND " TOVIRA_PARENT_OF_ROW "=''";
  sql += has_archive ? " AND archived_at=0)" : ")";
  auto st = TRY(conn->prepare(sql));
  TRY(st.bind(1, session_id));
  TRY(st.step());
  return TRY(st.get_i64(0)) != 0;
}

}  // namespace tovira_app_server::session_store
