#include "agent_server/session_store/search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "agent_server/history/message.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::session_store::search {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

namespace {

constexpr std::string_view kCut = "…";
constexpr std::size_t kBefore = 30;
constexpr std::size_t kAfter = 40;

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

// A JSON escape other than \u stands for one of these characters only; a text without them
// is found in a stored body that has no \u escape exactly where it is found in its strings.
bool escapable(char32_t c) { return c < 0x20 || c == '"' || c == '\\' || c == '/'; }

// What a stored body must hold for any of its texts to hold the folded query: the longest run
// of the query's characters that fold only from themselves and that no escape stands for
// (for a Chinese query, usually all of it), and, for an ASCII query, the query itself
// ignoring ASCII case when the body is plain ASCII. A body that lacks it cannot match and is
// passed over without being parsed.
struct Prefilter {
  std::string literal;
  std::string ascii;
  bool ascii_escapable = false;

  explicit Prefilter(std::string_view folded) {
    std::u32string chars = text::decode(folded);
    std::size_t best_from = 0, best_to = 0, from = 0;
    for (std::size_t i = 0; i <= chars.size(); ++i) {
      if (i < chars.size() && !escapable(chars[i]) && text::folds_only_from_itself(chars[i])) continue;
      if (text::encode(std::u32string_view(chars).substr(from, i - from)).size() >
          text::encode(std::u32string_view(chars).substr(best_from, best_to - best_from)).size()) {
        best_from = from;
        best_to = i;
      }
      from = i + 1;
    }
    literal = text::encode(std::u32string_view(chars).substr(best_from, best_to - best_from));
    if (std::all_of(folded.begin(), folded.end(), [](unsigned char c) { return c < 0x80; })) {
      ascii = folded;
      ascii_escapable = std::any_of(chars.begin(), chars.end(), escapable);
    }
  }

  bool cannot_match(std::string_view body) const {
    if (literal.empty() && ascii.empty()) return false;
    bool escapes = body.find('\\') != std::string_view::npos;
    if (escapes && body.find("\\u") != std::string_view::npos) return false;
    if (!literal.empty()) return ::memmem(body.data(), body.size(), literal.data(), literal.size()) == nullptr;
    if (escapes && ascii_escapable) return false;
    if (!plain_ascii(body)) return false;
    return !holds_ignoring_ascii_case(body, ascii);
  }

  static bool plain_ascii(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < s.size(); ++i)
      if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
  }

  // `lower` is ASCII lower case and not empty. Candidates are the places of its first byte in
  // either case, each found by memchr.
  static bool holds_ignoring_ascii_case(std::string_view s, std::string_view lower) {
    if (s.size() < lower.size()) return false;
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    const auto first = static_cast<unsigned char>(lower[0]);
    const unsigned char other = first >= 'a' && first <= 'z' ? static_cast<unsigned char>(first - 32) : first;
    const char* begin = s.data();
    const std::size_t last = s.size() - lower.size();  // the last place a match can start
    auto next = [&](unsigned char c, std::size_t from) -> std::size_t {
      if (from > last) return std::string_view::npos;
      const void* at = std::memchr(begin + from, c, last - from + 1);
      return at ? static_cast<std::size_t>(static_cast<const char*>(at) - begin) : std::string_view::npos;
    };
    std::size_t a = next(first, 0), b = other == first ? std::string_view::npos : next(other, 0);
    while (a != std::string_view::npos || b != std::string_view::npos) {
      std::size_t at = std::min(a, b);
      std::size_t k = 1;
      while (k < lower.size() && fold(static_cast<unsigned char>(s[at + k])) == static_cast<unsigned char>(lower[k]))
        ++k;
      if (k == lower.size()) return true;
      if (at == a) a = next(first, at + 1);
      if (at == b) b = next(other, at + 1);
    }
    return false;
  }
};

bool title_match(const SessionSummary& s, std::string_view folded) {
  return text::case_fold(s.title).find(folded) != std::string::npos ||
         text::case_fold(s.workdir).find(folded) != std::string::npos;
}

}  // namespace

DbResult<void> check_cancelled(const CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(sqlite::Error{SQLITE_INTERRUPT, ""});
  return {};
}

std::optional<Hit> hit(const Json& message, std::string_view folded, std::size_t position) {
  auto r = read_record(message);
  if (!r) return std::nullopt;
  std::string item;
  if (r->role == "assistant" || r->role == "user") {
    if (r->role == "user" && !r->has_shown && history::is_hidden_input(r->content)) return std::nullopt;
    item = !r->id.empty() ? std::string(r->id)
                          : std::string(r->role == "user" ? "user" : "msg") + "_h" + std::to_string(position);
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
  return Hit{snippet(searched, at, folded.size()), std::move(item)};
}

DbResult<std::vector<SessionSummary>> search_sessions(const Path& home, std::string_view keyword,
                                                      const CancellationToken& token, const Batch* on_batch) {
  TRY(check_cancelled(token));
  std::string_view trimmed = text::trim(keyword);
  if (trimmed.empty()) return list_sessions(home, false);
  auto opened = TRY(open_read(home));
  if (!opened) return std::vector<SessionSummary>();
  sqlite::Connection& conn = *opened;
  conn.set_progress_handler(1000, [token] { return token.is_cancelled(); });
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

  if (on_batch) {
    std::vector<SessionSummary> batch;
    auto st = TRY(conn.prepare(query));
    while (seen.size() < kMaxResults) {
      TRY(check_cancelled(token));
      if (!TRY(st.step())) break;
      SessionSummary s = TRY(summary(st));
      if (!title_match(s, folded)) continue;
      if (seen.insert(s.id).second) batch.push_back(std::move(s));
      if (batch.size() == kBatchSize) (*on_batch)(std::exchange(batch, {}));
    }
    if (!batch.empty()) (*on_batch)(std::move(batch));
  }

  std::optional<sqlite::Statement> transcript, legacy;
  auto has_transcript = history::has_table(conn, "transcript");
  if (!has_transcript)
    return std::unexpected(sqlite::Error{has_transcript.error().code, has_transcript.error().message});
  if (*has_transcript)
    transcript.emplace(TRY(conn.prepare("SELECT body FROM transcript WHERE session_id=? ORDER BY sequence")));
  if (TRY(has_column(conn, "messages"))) legacy.emplace(TRY(conn.prepare("SELECT messages FROM sessions WHERE id=?")));

  auto st = TRY(conn.prepare(query));
  while (results.size() < kMaxResults) {
    TRY(check_cancelled(token));
    if (!TRY(st.step())) break;
    SessionSummary s = TRY(summary(st));
    std::optional<Hit> found;
    bool any_row = false;
    if (transcript) {
      transcript->reset();
      TRY(transcript->bind(1, s.id));
      for (std::size_t position = 0; !found; ++position) {
        TRY(check_cancelled(token));
        if (!TRY(transcript->step())) break;
        any_row = true;
        // Read in SQLite's own buffer: most bodies are passed over without a copy.
        if (transcript->type(0) != sqlite::Type::Text) TRY(transcript->get_text(0));
        std::string_view body = transcript->text_view(0);
        if (prefilter.cannot_match(body)) continue;
        auto value = json::parse_strict(body);
        if (value) found = hit(*value, folded, position);
      }
    }
    if (!any_row && legacy) {
      legacy->reset();
      TRY(legacy->bind(1, s.id));
      if (TRY(legacy->step()) && !legacy->is_null(0)) {
        auto value = json::parse_strict(legacy->text(0));
        bool readable = value && value->is_array();
        if (readable)
          for (const Json& m : *value) readable = readable && read_record(m).has_value();
        if (readable)
          for (std::size_t i = 0; i < value->size() && !found; ++i) {
            TRY(check_cancelled(token));
            found = hit((*value)[i], folded, i);
          }
      }
    }
    if (found) {
      s.snippet = std::move(found->snippet);
      s.match_item_id = std::move(found->item_id);
    } else if (!title_match(s, folded)) {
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
