#include "agent_server/session_store/search.hpp"

#include <sqlite3.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

#include "agent_server/history/message.hpp"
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
      block_ = wide() ? 32 : 16;
      reach_ = std::max<std::size_t>(block_ + 1, ascii.size() + block_ - 1);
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
    if (s.size() >= reach_) {
      if (may_hold(s.data(), s.size(), false, backslash)) return false;
    } else {
      // A short body from a copy padded with zero bytes, which are neither escapes nor longer
      // characters (a keyword holding one may be seen where it is not: the body is then read
      // and matched, never passed over wrongly).
      char buffer[256];
      char* copy = s.size() + reach_ <= sizeof buffer ? buffer : (tail_.resize(s.size() + reach_), tail_.data());
      std::memcpy(copy, s.data(), s.size());
      std::memset(copy + s.size(), 0, reach_);
      if (may_hold(copy, s.size(), true, backslash)) return false;
    }
#else
    for (std::size_t i = 0; i < s.size(); ++i)
      if (byte_may_hold(s, i, backslash)) return false;
#endif
    return !(backslash && ascii_escapable);
  }

  // The place `i` of `s` alone: whether it is a byte of a longer character, a \u escape or the
  // start of the keyword.
  bool byte_may_hold(std::string_view s, std::size_t i, bool& backslash) const {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) return true;
    if (c == '\\') {
      backslash = true;
      if (i + 1 < s.size() && s[i + 1] == 'u') return true;
    }
    return s.size() - i >= ascii.size() && holds_at(s.data() + i);
  }

  // Whether the keyword, ignoring ASCII case, starts at `p`.
  bool holds_at(const char* p) const {
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    for (std::size_t k = 0; k < ascii.size(); ++k)
      if (fold(static_cast<unsigned char>(p[k])) != static_cast<unsigned char>(ascii[k])) return false;
    return true;
  }

#if defined(__SSE2__)
  // Blocks of 32 places where the processor has AVX2, of 16 otherwise. A block reads from its
  // first place up to the byte after its last, and up to the end of a keyword starting there.
  std::size_t block_ = 16;
  std::size_t reach_ = 0;
  mutable std::string tail_;

  static bool wide() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
  }

  // Whether a place of the `size` bytes at `p` is a byte of a longer character, a \u escape or
  // the keyword, a block of places at a time. Keyword candidates are the places where its first
  // and last bytes both stand: one byte alone (an "e", an "n") is in most words of a text. A
  // lower-case letter is met in either case by setting the 0x20 bit first; any other byte
  // only by itself. A `padded` copy has reach_ zero bytes after the body, which say nothing;
  // in place (size >= reach_), the whole blocks are followed by one that ends with the last
  // place a keyword can start at, and the bytes after its places are looked at in blocks that
  // end with the body.
  bool may_hold(const char* p, std::size_t size, bool padded, bool& backslash) const {
    return block_ == 32 ? may_hold_32(p, size, padded, backslash) : may_hold_16(p, size, padded, backslash);
  }

  static char case_bit(unsigned char c) { return c >= 'a' && c <= 'z' ? 0x20 : 0; }

  // One block's lanes, as bit masks: bytes of longer characters or escapes (`special`), escapes,
  // 'u' bytes after each place, and places where the keyword's first and last bytes stand.
  bool block_may_hold(const char* p, std::size_t i, unsigned special, unsigned escapes, unsigned u_next, unsigned both,
                      bool& backslash) const {
    if (special & ~escapes) return true;  // a byte of a longer UTF-8 character
    if (escapes) {
      backslash = true;
      if (escapes & u_next) return true;
    }
    for (; both != 0; both &= both - 1)
      if (holds_at(p + i + static_cast<std::size_t>(__builtin_ctz(both)))) return true;
    return false;
  }

  bool may_hold_16(const char* p, std::size_t size, bool padded, bool& backslash) const {
    const std::size_t n = ascii.size();
    const auto first = static_cast<unsigned char>(ascii[0]), end = static_cast<unsigned char>(ascii[n - 1]);
    const __m128i first_byte = _mm_set1_epi8(static_cast<char>(first));
    const __m128i end_byte = _mm_set1_epi8(static_cast<char>(end));
    const __m128i first_case = _mm_set1_epi8(case_bit(first));
    const __m128i end_case = _mm_set1_epi8(case_bit(end));
    const __m128i escape = _mm_set1_epi8('\\');
    const __m128i u = _mm_set1_epi8('u');
    const std::size_t last = padded ? 0 : size - reach_;
    for (std::size_t i = 0;; i += 16) {
      if (padded ? i >= size : i > last) {
        if (padded || i == last + 16) break;
        i = last;
      }
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1));
      __m128i escapes = _mm_cmpeq_epi8(a, escape);
      __m128i special = _mm_or_si128(a, escapes);
      __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_case), first_byte),
                                   _mm_cmpeq_epi8(_mm_or_si128(b, end_case), end_byte));
      if (_mm_movemask_epi8(_mm_or_si128(special, both)) == 0) continue;
      __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      if (block_may_hold(p, i, static_cast<unsigned>(_mm_movemask_epi8(special)),
                         static_cast<unsigned>(_mm_movemask_epi8(escapes)),
                         static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(next, u))),
                         static_cast<unsigned>(_mm_movemask_epi8(both)), backslash))
        return true;
    }
    if (padded) return false;
    for (std::size_t k = last + 16; k < size; k += 16) {
      const std::size_t at = std::min(k, size - 16);
      __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at - 1));
      __m128i escapes = _mm_cmpeq_epi8(t, escape);
      if (_mm_movemask_epi8(t) != 0) return true;
      if (_mm_movemask_epi8(escapes) != 0) backslash = true;
      if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(before, escape), _mm_cmpeq_epi8(t, u))) != 0) return true;
    }
    return false;
  }

  // As may_hold_16, 32 places at a time.
  __attribute__((target("avx2"))) bool may_hold_32(const char* p, std::size_t size, bool padded,
                                                   bool& backslash) const {
    const std::size_t n = ascii.size();
    const auto first = static_cast<unsigned char>(ascii[0]), end = static_cast<unsigned char>(ascii[n - 1]);
    const __m256i first_byte = _mm256_set1_epi8(static_cast<char>(first));
    const __m256i end_byte = _mm256_set1_epi8(static_cast<char>(end));
    const __m256i first_case = _mm256_set1_epi8(case_bit(first));
    const __m256i end_case = _mm256_set1_epi8(case_bit(end));
    const __m256i escape = _mm256_set1_epi8('\\');
    const __m256i u = _mm256_set1_epi8('u');
    const std::size_t last = padded ? 0 : size - reach_;
    for (std::size_t i = 0;; i += 32) {
      if (padded ? i >= size : i > last) {
        if (padded || i == last + 32) break;
        i = last;
      }
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + n - 1));
      __m256i escapes = _mm256_cmpeq_epi8(a, escape);
      __m256i special = _mm256_or_si256(a, escapes);
      __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, first_case), first_byte),
                                      _mm256_cmpeq_epi8(_mm256_or_si256(b, end_case), end_byte));
      if (_mm256_movemask_epi8(_mm256_or_si256(special, both)) == 0) continue;
      __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
      if (block_may_hold(p, i, static_cast<unsigned>(_mm256_movemask_epi8(special)),
                         static_cast<unsigned>(_mm256_movemask_epi8(escapes)),
                         static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(next, u))),
                         static_cast<unsigned>(_mm256_movemask_epi8(both)), backslash))
        return true;
    }
    if (padded) return false;
    for (std::size_t k = last + 32; k < size; k += 32) {
      const std::size_t at = std::min(k, size - 32);
      __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
      __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at - 1));
      __m256i escapes = _mm256_cmpeq_epi8(t, escape);
      if (_mm256_movemask_epi8(t) != 0) return true;
      if (_mm256_movemask_epi8(escapes) != 0) backslash = true;
      if (_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(before, escape), _mm256_cmpeq_epi8(t, u))) != 0)
        return true;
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
    TRY(transcript_->bind(1, sqlite::Unowned{session_id}));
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
