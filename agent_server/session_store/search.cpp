#include "agent_server/session_store/search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

#include "agent_server/history/message.hpp"
#include "agent_server/session_store/prefilter.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::session_store::search {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

namespace {

constexpr std::string_view kCut = "…";
// Sessions the title pass keeps for the scan of the messages at most.
constexpr std::size_t kMaxReadAhead = 4096;
constexpr std::size_t kBefore = 30;
constexpr std::size_t kAfter = 40;
// The ranges of the table that the scan reads in the table's order cover at most this many
// times the rows between the table's first and last row.
constexpr int64_t kMaxSpread = 2;

struct Record {
  std::string_view id, role, content, tool_call_id;
  bool has_shown = false;
  std::string_view shown_text;
  bool hidden = false;
};

// Reads the five keys the search knows; a present key of another type makes it unreadable.
std::optional<Record> read_record(const Json& m) {
  if (!m.is_object()) return std::nullopt;
  Record r;
  auto str = [&](const char* key, std::string_view& out) {
    const Json* v = json::get(m, key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get_ref<const std::string&>();
    return true;
  };
  if (!str("ID", r.id) || !str("Role", r.role) || !str("Content", r.content) || !str("ToolCallID", r.tool_call_id))
    return std::nullopt;
  if (const Json* shown = json::get(m, "Shown"); shown && !shown->is_null()) {
    if (!shown->is_object()) return std::nullopt;
    r.has_shown = true;
    if (const Json* t = json::get(*shown, "Text")) {
      if (!t->is_string()) return std::nullopt;
      r.shown_text = t->get_ref<const std::string&>();
    }
    if (const Json* h = json::get(*shown, "Hidden")) {
      if (!h->is_boolean()) return std::nullopt;
      r.hidden = h->get<bool>();
    }
  }
  return r;
}

std::string snippet(std::string_view original, std::size_t folded_offset, std::size_t folded_length) {
  std::u32string chars = text::decode(original);
  std::size_t start = chars.size(), end = chars.size();
  std::size_t total = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    total += text::case_fold(text::encode(chars[i])).size();
    if (start == chars.size() && total > folded_offset) start = i;
    if (total >= folded_offset + folded_length) {
      end = i + 1;
      break;
    }
  }
  if (start == chars.size()) start = end = chars.size();
  std::size_t from = start > kBefore ? start - kBefore : 0;
  std::size_t to = std::min(chars.size(), end + kAfter);
  std::string window = text::encode(std::u32string_view(chars).substr(from, to - from));
  std::string out;
  if (from > 0) out += kCut;
  out += text::trim(window);
  if (to < chars.size()) out += kCut;
  return out;
}

bool title_match(const SessionSummary& s, std::string_view folded) {
  return text::case_fold(s.title).find(folded) != std::string::npos ||
         text::case_fold(s.workdir).find(folded) != std::string::npos;
}

}  // namespace

DbResult<void> check_cancelled(const CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(sqlite::Error{SQLITE_INTERRUPT, ""});
  return {};
}

namespace {

// As hit(), with the message's place in its session asked of `position` only when the item
// identifier needs it: reading it may cost a query.
template <typename Position>
DbResult<std::optional<Hit>> hit_at(const Json& message, std::string_view folded, Position&& position) {
  auto r = read_record(message);
  if (!r) return std::nullopt;
  bool user = r->role == "user";
  bool positional = false;
  std::string item;
  if (r->role == "assistant" || user) {
    if (user && !r->has_shown && history::is_hidden_input(r->content)) return std::nullopt;
    positional = r->id.empty();
    if (!positional) item = std::string(r->id);
  } else if (r->role == "tool") {
    if (r->tool_call_id.empty()) return std::nullopt;
    item = std::string(r->tool_call_id);
  } else {
    return std::nullopt;
  }
  if (r->has_shown && r->hidden) return std::nullopt;
  std::string_view searched = r->has_shown ? r->shown_text : r->content;
  std::string folded_text = text::case_fold(searched);
  std::size_t at = folded_text.find(folded);
  if (at == std::string::npos) return std::nullopt;
  if (positional) item = std::string(user ? "user" : "msg") + "_h" + std::to_string(TRY(position()));
  return Hit{snippet(searched, at, folded.size()), std::move(item)};
}

}  // namespace

std::optional<Hit> hit(const Json& message, std::string_view folded, std::size_t position) {
  return *hit_at(message, folded, [position]() -> DbResult<std::size_t> { return position; });
}

namespace {

// The stored messages of one session after another, read for their first hit: the transcript's
// rows in order, else the session row's legacy array when the transcript holds none of them.
class StoredMessages {
 public:
  static DbResult<StoredMessages> prepare(sqlite::Connection& conn, const Prefilter& prefilter, std::string_view folded,
                                          const CancellationToken& token) {
    StoredMessages m(prefilter, folded, token);
    auto has_transcript = history::has_table(conn, "transcript");
    if (!has_transcript)
      return std::unexpected(sqlite::Error{has_transcript.error().code, has_transcript.error().message});
    if (*has_transcript) {
      // The prefilter runs inside SQLite: the bodies it passes over never leave the statement.
      m.transcript_.emplace(TRY(conn.prepare(
          "SELECT sequence, body FROM transcript WHERE session_id=?1 AND tovira_keep(body, ?2) ORDER BY sequence")));
      // A session's rows mostly lie together in the table: read in the table's own order
      // between the session's first and last row, with no lookup through the index per row.
      // The unary plus keeps the planner on that range; the session is compared only for the
      // few rows the filter passes, those of other sessions among them dropped then.
      m.range_.emplace(
          TRY(conn.prepare("SELECT sequence, body FROM transcript WHERE sequence BETWEEN ?3 AND ?4 AND "
                           "tovira_keep(body, ?2) AND +session_id=?1 ORDER BY sequence")));
      // Two seeks in the index; NULL for a session without transcript rows.
      m.span_.emplace(
          TRY(conn.prepare("SELECT (SELECT min(sequence) FROM transcript WHERE session_id=?1), "
                           "(SELECT max(sequence) FROM transcript WHERE session_id=?1)")));
      auto table =
          TRY(conn.prepare("SELECT (SELECT min(sequence) FROM transcript), (SELECT max(sequence) FROM transcript)"));
      TRY(table.step());
      if (!table.is_null(0)) m.range_budget_ = kMaxSpread * (table.i64(1) - table.i64(0) + 1);
      m.before_.emplace(TRY(conn.prepare("SELECT count(*) FROM transcript WHERE session_id=? AND sequence<?")));
    }
    if (TRY(has_column(conn, "messages")))
      m.legacy_.emplace(TRY(conn.prepare("SELECT messages FROM sessions WHERE id=?")));
    return m;
  }

  DbResult<std::optional<Hit>> first_hit(const std::string& session_id) {
    if (transcript_) {
      span_->reset();
      TRY(span_->bind(1, sqlite::Unowned{session_id}));
      TRY(span_->step());
      // A session without transcript rows has its messages in the legacy list, if anywhere.
      if (!span_->is_null(0)) {
        int64_t first = TRY(span_->get_i64(0)), last = TRY(span_->get_i64(1));
        // Rows of other sessions between them are read and passed over: the ranges read in all
        // stay within twice the table, and past that the index finds each session's own rows.
        bool in_budget = last - first + 1 <= range_budget_;
        if (in_budget) range_budget_ -= last - first + 1;
        return transcript_hit(session_id, in_budget ? &*range_ : &*transcript_, first, last);
      }
    }
    if (!legacy_) return std::nullopt;
    return legacy_hit(session_id);
  }

 private:
  StoredMessages(const Prefilter& prefilter, std::string_view folded, const CancellationToken& token)
      : may_match_([&prefilter](std::string_view body) { return !prefilter.cannot_match(body); }),
        folded_(folded),
        token_(token) {}

  // The session's bodies through `rows` (transcript_ or range_), the range's bounds bound
  // where the statement reads them.
  DbResult<std::optional<Hit>> transcript_hit(const std::string& session_id, sqlite::Statement* rows, int64_t first,
                                              int64_t last) {
    rows->reset();
    TRY(rows->bind(1, sqlite::Unowned{session_id}));
    TRY(rows->bind_test(2, may_match_));
    if (rows == &*range_) {
      TRY(rows->bind(3, first));
      TRY(rows->bind(4, last));
    }
    for (;;) {
      TRY(check_cancelled(token_));
      if (!TRY(rows->step())) return std::nullopt;
      int64_t sequence = rows->i64(0);
      // Read in SQLite's own buffer; a body that is not text fails the search as it always did.
      if (rows->type(1) != sqlite::Type::Text) TRY(rows->get_text(1));
      auto value = json::parse_strict(rows->text_view(1));
      if (!value) continue;
      // The message's place among all of the session's rows, those passed over included.
      auto found = TRY(hit_at(*value, folded_, [&]() -> DbResult<std::size_t> {
        before_->reset();
        TRY(before_->bind(1, session_id));
        TRY(before_->bind(2, sequence));
        TRY(before_->step());
        return static_cast<std::size_t>(TRY(before_->get_i64(0)));
      }));
      if (found) return found;
    }
  }

  DbResult<std::optional<Hit>> legacy_hit(const std::string& session_id) {
    legacy_->reset();
    TRY(legacy_->bind(1, session_id));
    if (!TRY(legacy_->step()) || legacy_->is_null(0)) return std::nullopt;
    auto value = json::parse_strict(legacy_->text(0));
    bool readable = value && value->is_array();
    if (readable)
      for (const Json& m : *value) readable = readable && read_record(m).has_value();
    if (!readable) return std::nullopt;
    for (std::size_t i = 0; i < value->size(); ++i) {
      TRY(check_cancelled(token_));
      if (auto found = hit((*value)[i], folded_, i)) return found;
    }
    return std::nullopt;
  }

  sqlite::TextTest may_match_;
  std::string_view folded_;
  const CancellationToken& token_;
  std::optional<sqlite::Statement> transcript_, range_, span_, before_, legacy_;
  int64_t range_budget_ = 0;  // rows the range reads may still cover
};

}  // namespace

DbResult<std::vector<SessionSummary>> search_sessions(const Path& home, std::string_view keyword,
                                                      const CancellationToken& token, const Batch* on_batch) {
  TRY(check_cancelled(token));
  std::string_view trimmed = text::trim(keyword);
  if (trimmed.empty()) return list_sessions(home, false);
  auto opened = TRY(open_read(home));
  if (!opened) return std::vector<SessionSummary>();
  sqlite::Connection& conn = *opened;
  conn.set_progress_handler(1000, [token] { return token.is_cancelled(); });
  sqlite::SmallPageCache small_cache(conn);
  auto tx = TRY(sqlite::Transaction::begin(conn, sqlite::Begin::Deferred));  // read only; rolled back when dropped
  bool archived_column = TRY(has_column(conn, "archived_at"));
  std::string query = std::string("SELECT ") + kListingColumns + ", NULL FROM sessions " +
                      (archived_column ? "WHERE archived_at=0 " : "") + "ORDER BY updated_at DESC, id ASC";
  std::string folded = text::case_fold(trimmed);
  const Prefilter prefilter(folded);

  std::set<std::string, std::less<>> seen;
  std::vector<SessionSummary> results;
  std::vector<std::size_t> pending;
  auto emit = [&]() -> DbResult<void> {
    TRY(check_cancelled(token));
    if (on_batch && !pending.empty()) {
      std::vector<SessionSummary> batch;
      for (std::size_t p : pending) batch.push_back(results[p]);
      pending.clear();
      (*on_batch)(std::move(batch));
    }
    return {};
  };

  // The listing is read once: what the title pass read waits for the scan of the messages,
  // which then reads on. Past kMaxReadAhead sessions the scan reads the listing again instead.
  struct Listed {
    SessionSummary summary;
    std::optional<bool> title;
  };
  std::deque<Listed> read_ahead;
  bool keep_read = true, listing_ended = false;
  auto listing = TRY(conn.prepare(query));
  if (on_batch) {
    std::vector<SessionSummary> batch;
    while (seen.size() < kMaxResults) {
      TRY(check_cancelled(token));
      if (!TRY(listing.step())) {
        listing_ended = true;
        break;
      }
      Listed l{TRY(summary(listing)), std::nullopt};
      l.title = title_match(l.summary, folded);
      if (*l.title && seen.insert(l.summary.id).second) batch.push_back(l.summary);
      if (keep_read && read_ahead.size() == kMaxReadAhead) {
        keep_read = false;
        read_ahead.clear();
      }
      if (keep_read) read_ahead.push_back(std::move(l));
      if (batch.size() == kBatchSize) (*on_batch)(std::exchange(batch, {}));
    }
    if (!batch.empty()) (*on_batch)(std::move(batch));
  }
  if (!keep_read) {
    listing = TRY(conn.prepare(query));
    listing_ended = false;
  }
  auto next = [&]() -> DbResult<std::optional<Listed>> {
    if (!read_ahead.empty()) {
      Listed l = std::move(read_ahead.front());
      read_ahead.pop_front();
      return l;
    }
    if (listing_ended || !TRY(listing.step())) {
      listing_ended = true;
      return std::nullopt;
    }
    return Listed{TRY(summary(listing)), std::nullopt};
  };

  auto messages = TRY(StoredMessages::prepare(conn, prefilter, folded, token));
  while (results.size() < kMaxResults) {
    TRY(check_cancelled(token));
    std::optional<Listed> listed = TRY(next());
    if (!listed) break;
    SessionSummary s = std::move(listed->summary);
    std::optional<Hit> found = TRY(messages.first_hit(s.id));
    if (found) {
      s.snippet = std::move(found->snippet);
      s.match_item_id = std::move(found->item_id);
    } else if (!(listed->title ? *listed->title : title_match(s, folded))) {
      continue;
    }
    if (on_batch && seen.insert(s.id).second) pending.push_back(results.size());
    results.push_back(std::move(s));
    if (pending.size() == kBatchSize) TRY(emit());
  }
  TRY(emit());
  return results;
}

}  // namespace tovira_app_server::session_store::search
