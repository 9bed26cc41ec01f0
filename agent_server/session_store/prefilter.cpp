#include "agent_server/session_store/prefilter.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "platform/text/text.hpp"

namespace tovira_app_server::session_store::search {

namespace text = tovira::platform::text;

namespace {

// A JSON escape other than \u stands for one of these characters only; a text without them
// is found in a stored body that has no \u escape exactly where it is found in its strings.
bool escapable(char32_t c) { return c < 0x20 || c == '"' || c == '\\' || c == '/'; }

constexpr std::size_t kBlock = 16;

}  // namespace

Prefilter::Prefilter(std::string_view folded) {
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
  literal_ = text::encode(std::u32string_view(chars).substr(best_from, best_to - best_from));
  if (std::all_of(folded.begin(), folded.end(), [](unsigned char c) { return c < 0x80; })) {
    ascii_ = folded;
    ascii_escapable_ = std::any_of(chars.begin(), chars.end(), escapable);
    reach_ = std::max<std::size_t>(kBlock + 1, ascii_.size() + kBlock - 1);
  }
}

bool Prefilter::cannot_match(std::string_view body) const {
  if (!literal_.empty()) {
    if (body.find("\\u") != std::string_view::npos) return false;
    return ::memmem(body.data(), body.size(), literal_.data(), literal_.size()) == nullptr;
  }
  if (ascii_.empty()) return false;
  return ascii_lacks(body);
}

// For an ASCII keyword: whether `s` is plain ASCII without a \u escape and lacks the keyword
// ignoring ASCII case (and, when the keyword holds a character an escape stands for, has no
// escape at all). One pass that stops at the first byte saying otherwise.
bool Prefilter::ascii_lacks(std::string_view s) const {
  bool backslash = false;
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
  return !(backslash && ascii_escapable_);
}

// Whether the keyword, ignoring ASCII case, starts at `p`.
bool Prefilter::holds_at(const char* p) const {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (std::size_t k = 0; k < ascii_.size(); ++k)
    if (fold(static_cast<unsigned char>(p[k])) != static_cast<unsigned char>(ascii_[k])) return false;
  return true;
}

#if defined(__SSE2__)

namespace {

char case_bit(unsigned char c) { return c >= 'a' && c <= 'z' ? 0x20 : 0; }

unsigned mask(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }

}  // namespace

// Whether a place of the `size` bytes at `p` is a byte of a longer character, a \u escape or
// the keyword, a block of 16 places at a time. Keyword candidates are the places where its
// first and last bytes both stand: one byte alone (an "e", an "n") is in most words of a text.
// A lower-case letter is met in either case by setting the 0x20 bit first; any other byte only
// by itself. A `padded` copy has reach_ zero bytes after the body, which say nothing. In place
// (size >= reach_), the whole blocks are followed by one that ends a byte before the body does
// (its places read the byte after them); the places after it where a keyword can still start
// (the last one, for a keyword of one byte) are looked at one by one, and the bytes after the
// blocks' places in blocks that end with the body.
bool Prefilter::may_hold(const char* p, std::size_t size, bool padded, bool& backslash) const {
  const std::size_t n = ascii_.size();
  const auto first = static_cast<unsigned char>(ascii_[0]), end = static_cast<unsigned char>(ascii_[n - 1]);
  const __m128i first_byte = _mm_set1_epi8(static_cast<char>(first));
  const __m128i end_byte = _mm_set1_epi8(static_cast<char>(end));
  const __m128i first_case = _mm_set1_epi8(case_bit(first));
  const __m128i end_case = _mm_set1_epi8(case_bit(end));
  const __m128i escape = _mm_set1_epi8('\\');
  const __m128i u = _mm_set1_epi8('u');
  const std::size_t last = padded ? 0 : size - reach_;
  for (std::size_t i = 0;; i += kBlock) {
    if (padded ? i >= size : i > last) {
      if (padded || i == last + kBlock) break;
      i = last;
    }
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1));
    __m128i escapes = _mm_cmpeq_epi8(a, escape);
    __m128i special = _mm_or_si128(a, escapes);
    __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_case), first_byte),
                                 _mm_cmpeq_epi8(_mm_or_si128(b, end_case), end_byte));
    if (mask(_mm_or_si128(special, both)) == 0) continue;
    if (mask(special) & ~mask(escapes)) return true;  // a byte of a longer UTF-8 character
    if (unsigned e = mask(escapes)) {
      backslash = true;
      __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      if (e & mask(_mm_cmpeq_epi8(next, u))) return true;
    }
    for (unsigned at = mask(both); at != 0; at &= at - 1)
      if (holds_at(p + i + static_cast<std::size_t>(__builtin_ctz(at)))) return true;
  }
  if (padded) return false;
  for (std::size_t k = last + kBlock; k + n <= size; ++k)
    if (holds_at(p + k)) return true;
  for (std::size_t k = last + kBlock; k < size; k += kBlock) {
    const std::size_t at = std::min(k, size - kBlock);
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at - 1));
    __m128i escapes = _mm_cmpeq_epi8(t, escape);
    if (mask(t) != 0) return true;
    if (mask(escapes) != 0) backslash = true;
    if (mask(_mm_and_si128(_mm_cmpeq_epi8(before, escape), _mm_cmpeq_epi8(t, u))) != 0) return true;
  }
  return false;
}

#else

// Without vector registers: the places one by one.
bool Prefilter::may_hold(const char* p, std::size_t size, bool, bool& backslash) const {
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) return true;
    if (c == '\\') {
      backslash = true;
      if (i + 1 < size && p[i + 1] == 'u') return true;
    }
    if (size - i >= ascii_.size() && holds_at(p + i)) return true;
  }
  return false;
}

#endif

}  // namespace tovira_app_server::session_store::search
