#include "agent_server/session_store/store.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sqlite3.h>

#include "agent_server/session_store/texts.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "agent_server/common/stores.hpp"

namespace tovira_app_server::session_store {

using tovira::platform::Result;
namespace {

namespace ptime = tovira::platform::time;
namespace text = tovira::platform::text;

int64_t now_ms() { return ptime::system_clock().now_ms(); }

}  // namespace

DbResult<std::optional<sqlite::Connection>> open_existing_for_write(const Path& home) {
  return sqlite::open_existing_store(common::stores::kSessions, database_path(home), true);
}

DbResult<std::optional<sqlite::Connection>> open_read(const Path& home) {
  return sqlite::open_existing_store(common::stores::kSessions, database_path(home), false);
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

DbResult<SessionSummary> summary(const sqlite::Statement& row, const TimestampFormat& times) {
  SessionSummary s;
  s.id = TRY(row.get_text(0));
  s.title = TRY(row.get_text(1));
  s.created_at = TRY(times(2, TRY(row.get_i64(2))));
  s.updated_at = TRY(times(3, TRY(row.get_i64(3))));
  s.workdir = TRY(row.get_text(4));
  s.model = TRY(row.get_text(5));
  s.turn_count = TRY(row.get_i64(6));
  s.parent_id = TRY(row.get_text(7));
  if (!row.is_null(8)) s.archived_at = TRY(times(8, TRY(row.get_i64(8))));
  return s;
}

DbResult<SessionSummary> summary(const sqlite::Statement& row) { return summary(row, TimestampFormat()); }

namespace {

// The listing's query, or nothing when the file has no archive column and archived ones are asked.
DbResult<std::optional<std::string>> listing_query(sqlite::Connection& conn, bool archived) {
  bool has_archive = TRY(has_column(conn, "archived_at"));
  if (has_archive)
    return archived ? std::string("SELECT ") + kListingColumns +
                          ", archived_at FROM sessions WHERE archived_at > 0 ORDER BY archived_at DESC"
                    : std::string("SELECT ") + kListingColumns +
                          ", NULL FROM sessions WHERE archived_at = 0 ORDER BY updated_at DESC";
  if (archived) return std::optional<std::string>();
  return std::string("SELECT ") + kListingColumns + ", NULL FROM sessions ORDER BY updated_at DESC";
}

// One listing row as its JSON object, written straight from the row: a long listing is
// not first copied into summaries, and each member goes in without a search for its key.
DbResult<Json> row_json(const sqlite::Statement& row, const TimestampFormat& times) {
  Json out = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  members.reserve(9);
  members.emplace_back("id", TRY(row.get_text(0)));
  members.emplace_back("title", TRY(row.get_text(1)));
  members.emplace_back("createdAt", TRY(times(2, TRY(row.get_i64(2)))));
  members.emplace_back("updatedAt", TRY(times(3, TRY(row.get_i64(3)))));
  members.emplace_back("workdir", TRY(row.get_text(4)));
  members.emplace_back("model", TRY(row.get_text(5)));
  members.emplace_back("turnCount", TRY(row.get_i64(6)));
  std::string parent = TRY(row.get_text(7));
  if (!parent.empty()) members.emplace_back("parentId", std::move(parent));
  if (!row.is_null(8)) members.emplace_back("archivedAt", TRY(times(8, TRY(row.get_i64(8)))));
  return out;
}

}  // namespace

DbResult<std::vector<SessionSummary>> list_sessions(const Path& home, bool archived) {
  std::vector<SessionSummary> out;
  auto conn = TRY(open_read(home));
  if (!conn) return out;
  auto sql = TRY(listing_query(*conn, archived));
  if (!sql) return out;
  TimestampFormat times;
  auto st = TRY(conn->prepare(*sql));
  while (TRY(st.step())) out.push_back(TRY(summary(st, times)));
  return out;
}

DbResult<Json> list_sessions_json(const Path& home, bool archived) {
  Json out = Json::array();
  auto conn = TRY(open_read(home));
  if (!conn) return out;
  auto sql = TRY(listing_query(*conn, archived));
  if (!sql) return out;
  TimestampFormat times;
  auto& items = out.get_ref<Json::array_t&>();
  auto st = TRY(conn->prepare(*sql));
  while (TRY(st.step())) items.push_back(TRY(row_json(st, times)));
  return out;
}

namespace {

// A text column written as the JSON string the value form dumps to, from SQLite's own
// buffer; a value of another type fails as the value form's reader fails on it.
DbResult<void> put_text(std::string& out, const sqlite::Statement& row, int column) {
  if (row.type(column) != sqlite::Type::Text) TRY(row.get_text(column));
  tovira::platform::json::append_quoted(out, row.text_view(column));
  return {};
}

}  // namespace

DbResult<void> write_sessions_json(const Path& home, bool archived, const ExtraMembers& extra, std::string& out) {
  auto conn = TRY(open_read(home));
  if (!conn) {
    out += "[]";
    return {};
  }
  auto sql = TRY(listing_query(*conn, archived));
  if (!sql) {
    out += "[]";
    return {};
  }
  namespace json = tovira::platform::json;
  TimestampFormat times;
  // Grown by doubling, a reply of megabytes would be copied a dozen times over, each copy into
  // memory the process touches for the first time; the rows' count sizes it once (about 190
  // bytes a row, more with long titles; an estimate only, bounded).
  constexpr int64_t kRowBytes = 256;
  constexpr int64_t kMaxReserve = 64 << 20;
  auto count = TRY(conn->prepare("SELECT count(*) FROM sessions"));
  const int64_t rows = TRY(count.step()) ? TRY(count.get_i64(0)) : 0;
  out.reserve(out.size() + static_cast<std::size_t>(std::clamp<int64_t>(rows * kRowBytes, 65536, kMaxReserve)));
  auto st = TRY(conn->prepare(*sql));
  out.push_back('[');
  bool first = true;
  while (TRY(st.step())) {
    if (!first) out.push_back(',');
    first = false;
    // The members of row_json, in its order.
    out += "{\"id\":";
    TRY(put_text(out, st, 0));
    out += ",\"title\":";
    TRY(put_text(out, st, 1));
    out += ",\"createdAt\":";
    TRY(times.append_quoted(out, 2, TRY(st.get_i64(2))));
    out += ",\"updatedAt\":";
    TRY(times.append_quoted(out, 3, TRY(st.get_i64(3))));
    out += ",\"workdir\":";
    TRY(put_text(out, st, 4));
    out += ",\"model\":";
    TRY(put_text(out, st, 5));
    out += ",\"turnCount\":";
    out += std::to_string(TRY(st.get_i64(6)));
    if (st.type(7) != sqlite::Type::Text) TRY(st.get_text(7));
    if (std::string_view parent = st.text_view(7); !parent.empty()) {
      out += ",\"parentId\":";
      json::append_quoted(out, parent);
    }
    if (!st.is_null(8)) {
      out += ",\"archivedAt\":";
      TRY(times.append_quoted(out, 8, TRY(st.get_i64(8))));
    }
    if (extra)
      // Column 0 was read as text above, so SQLite's buffer for it stands until the next step.
      for (const auto& [key, value] : extra(st.text_view(0))) {
        out.push_back(',');
        json::append_quoted(out, key);
        out.push_back(':');
        json::append_quoted(out, value);
      }
    out.push_back('}');
  }
  out.push_back(']');
  return {};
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

namespace {

char* put_digits(char* out, uint64_t value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

TimestampFormat::TimestampFormat() : zone_(ptime::Zone::local()) {}

DbResult<std::string> TimestampFormat::operator()(int column, int64_t ms) const {
  char buf[48];
  char* end = TRY(write(buf, column, ms));
  return std::string(buf, end);
}

DbResult<void> TimestampFormat::append_quoted(std::string& out, int column, int64_t ms) const {
  // The text holds digits, signs, "-", ":", ".", "T" and "Z" only: nothing to escape.
  char buf[50];
  buf[0] = '"';
  char* end = TRY(write(buf + 1, column, ms));
  *end++ = '"';
  out.append(buf, end);
  return {};
}

DbResult<char*> TimestampFormat::write(char* buf, int column, int64_t ms) const {
  // Keep within the years the civil-date code represents exactly (+-262143 like common date libraries).
  constexpr int64_t kMaxMs = 8210266876799999LL;   // +262143-12-31T23:59:59.999Z
  constexpr int64_t kMinMs = -8334601228800000LL;  // -262144-01-01T00:00:00Z
  if (ms > kMaxMs || ms < kMinMs)
    return std::unexpected(
        sqlite::Error{SQLITE_RANGE, "Conversion error from type Integer at index: " + std::to_string(column) +
                                        ", timestamp " + std::to_string(ms) + " out of range"});
  constexpr int64_t kMsPerDay = 86'400'000;
  const int32_t offset = zone_.offset_at(ms);
  const int64_t local = ms + static_cast<int64_t>(offset) * 1000;
  int64_t days = local / kMsPerDay;
  int64_t rem = local % kMsPerDay;
  if (rem < 0) {
    rem += kMsPerDay;
    --days;
  }
  const ptime::CivilDate date = ptime::civil_from_days(days);
  const auto millisecond = static_cast<uint32_t>(rem % 1000);
  rem /= 1000;

  char* p = buf;
  if (date.year < 0 || date.year > 9999) *p++ = date.year < 0 ? '-' : '+';  // ISO 8601 expanded years
  p = put_digits(p, static_cast<uint64_t>(date.year < 0 ? -static_cast<int64_t>(date.year) : date.year), 4);
  *p++ = '-';
  p = put_digits(p, date.month, 2);
  *p++ = '-';
  p = put_digits(p, date.day, 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<uint64_t>(rem / 3600), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<uint64_t>(rem / 60 % 60), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<uint64_t>(rem % 60), 2);
  if (millisecond != 0) {
    *p++ = '.';
    uint32_t digits = millisecond;
    int width = 3;
    while (digits % 10 == 0) {
      digits /= 10;
      --width;
    }
    p = put_digits(p, digits, width);
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    const int32_t a = offset < 0 ? -offset : offset;
    *p++ = offset < 0 ? '-' : '+';
    p = put_digits(p, static_cast<uint64_t>(a / 3600), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<uint64_t>(a % 3600 / 60), 2);
  }
  return p;
}

DbResult<std::string> format_timestamp(int column, int64_t ms) { return TimestampFormat()(column, ms); }

Result<std::string_view> normalize_title(std::string_view title) {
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
