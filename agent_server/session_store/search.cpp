#include "agent_server/session_store/search.hpp"

#include <sqlite3.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
#if defined(__SSE2__)
      reach_ = std::max<std::size_t>(17, ascii.size() + 15);
#endif
    }
  }

  bool cannot_match(std::string_view body) const {
    if (!literal.empty()) {
      if (body.find("\\u") != std::string_view::npos) return false;
      return ::memmem(body.data(), body.size(), literal.data(), literal.size()) == nullptr;
    }
    if (ascii.empty()) return false;
    return ascii_lacks(body);
  }

  // For an ASCII keyword: whether `s` is plain ASCII without a \u escape and lacks the keyword
  // ignoring ASCII case (and, when the keyword holds a character an escape stands for, has no
  // escape at all). One pass that stops at the first byte saying otherwise.
  bool ascii_lacks(std::string_view s) const {
    bool backslash = false;
#if defined(__SSE2__)
    // Whole blocks in place; the last places from a copy padded with zero bytes, which are
    // neither escapes nor longer characters (a keyword holding one may be seen where it is not:
    // the body is then read and matched, never passed over wrongly).
    const std::size_t in_place = s.size() >= reach_ ? (s.size() - reach_) / 16 * 16 + 16 : 0;
    if (in_place && may_hold(s.data(), in_place, backslash)) return false;
    if (const std::size_t rest = s.size() - in_place; rest > 0) {
      char buffer[128];
      char* copy = rest + reach_ <= sizeof buffer ? buffer : (tail_.resize(rest + reach_), tail_.data());
      std::memcpy(copy, s.data() + in_place, rest);
      std::memset(copy + rest, 0, reach_);
      if (may_hold(copy, rest, backslash)) return false;
    }
#else
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) return false;
      if (c == '\\') {
        backslash = true;
        if (i + 1 < s.size() && s[i + 1] == 'u') return false;
      }
      if (s.size() - i >= ascii.size() && holds_at(s.data() + i)) return false;
    }
#endif
    return !(backslash && ascii_escapable);
  }

  // Whether the keyword, ignoring ASCII case, starts at `p`.
  bool holds_at(const char* p) const {
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    for (std::size_t k = 0; k < ascii.size(); ++k)
      if (fold(static_cast<unsigned char>(p[k])) != static_cast<unsigned char>(ascii[k])) return false;
    return true;
  }

#if defined(__SSE2__)
  // A block of sixteen places reads from its first place up to the byte after its last, and up
  // to the end of a keyword starting there.
  std::size_t reach_ = 0;
  mutable std::string tail_;

  // The places [0, places) of `p`, sixteen at a time (`p` holds reach_ - 16 bytes more than
  // the blocks cover): whether one is a byte of a longer character, a \u escape or the
  // keyword. Keyword candidates are the places where its first and last bytes both stand: one
  // byte alone (an "e", an "n") is in most words of a text.
  bool may_hold(const char* p, std::size_t places, bool& backslash) const {
    const std::size_t n = ascii.size();
    // A lower-case letter is met in either case by setting the 0x20 bit first; any other byte
    // only by itself.
    auto letter = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
    const auto first = static_cast<unsigned char>(ascii[0]), end = static_cast<unsigned char>(ascii[n - 1]);
    const __m128i first_byte = _mm_set1_epi8(static_cast<char>(first));
    const __m128i end_byte = _mm_set1_epi8(static_cast<char>(end));
    const __m128i first_case = _mm_set1_epi8(letter(first) ? 0x20 : 0);
    const __m128i end_case = _mm_set1_epi8(letter(end) ? 0x20 : 0);
    const __m128i escape = _mm_set1_epi8('\\');
    const __m128i u = _mm_set1_epi8('u');
    auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
    for (std::size_t i = 0; i < places; i += 16) {
      __m128i a = load(i);
      // Places past `places` in a last block are the zero bytes of a padded copy: nothing.
      if (_mm_movemask_epi8(a) != 0) return true;  // a byte of a longer UTF-8 character
      __m128i escapes = _mm_cmpeq_epi8(a, escape);
      if (_mm_movemask_epi8(escapes) != 0) {
        backslash = true;
        if (_mm_movemask_epi8(_mm_and_si128(escapes, _mm_cmpeq_epi8(load(i + 1), u))) != 0) return true;
      }
      __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_case), first_byte),
                                   _mm_cmpeq_epi8(_mm_or_si128(load(i + n - 1), end_case), end_byte));
      for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(both)); mask != 0; mask &= mask - 1)
        if (holds_at(p + i + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
    }
    return false;
  }
#endif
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
          "SELECT sequence, body FROM transcript WHERE session_id=? AND tovira_keep(body, ?) ORDER BY sequence")));
      m.before_.emplace(TRY(conn.prepare("SELECT count(*) FROM transcript WHERE session_id=? AND sequence<?")));
      m.any_.emplace(TRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM transcript WHERE session_id=?)")));
    }
    if (TRY(has_column(conn, "messages")))
      m.legacy_.emplace(TRY(conn.prepare("SELECT messages FROM sessions WHERE id=?")));
    return m;
  }

  DbResult<std::optional<Hit>> first_hit(const std::string& session_id) {
    if (transcript_) {
      bool any_row = false;
      auto found = TRY(transcript_hit(session_id, any_row));
      if (found || !legacy_) return found;
      if (!any_row) {
        any_->reset();
        TRY(any_->bind(1, session_id));
        TRY(any_->step());
        any_row = TRY(any_->get_i64(0)) != 0;
      }
      if (any_row) return std::nullopt;
    }
    if (!legacy_) return std::nullopt;
    return legacy_hit(session_id);
  }

 private:
  StoredMessages(const Prefilter& prefilter, std::string_view folded, const CancellationToken& token)
      : may_match_([&prefilter](std::string_view body) { return !prefilter.cannot_match(body); }),
        folded_(folded),
        token_(token) {}

  DbResult<std::optional<Hit>> transcript_hit(const std::string& session_id, bool& any_row) {
    transcript_->reset();
    TRY(transcript_->bind(1, session_id));
    TRY(transcript_->bind_test(2, may_match_));
    for (;;) {
      TRY(check_cancelled(token_));
      if (!TRY(transcript_->step())) return std::nullopt;
      any_row = true;
      int64_t sequence = transcript_->i64(0);
      // Read in SQLite's own buffer; a body that is not text fails the search as it always did.
      if (transcript_->type(1) != sqlite::Type::Text) TRY(transcript_->get_text(1));
      auto value = json::parse_strict(transcript_->text_view(1));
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
  std::optional<sqlite::Statement> transcript_, before_, any_, legacy_;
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

  auto messages = TRY(StoredMessages::prepare(conn, prefilter, folded, token));
  auto st = TRY(conn.prepare(query));
  while (results.size() < kMaxResults) {
    TRY(check_cancelled(token));
    if (!TRY(st.step())) break;
    SessionSummary s = TRY(summary(st));
    std::optional<Hit> found = TRY(messages.first_hit(s.id));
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
