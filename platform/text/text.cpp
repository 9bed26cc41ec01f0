#include "platform/text/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>

namespace tovira::platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One step of the UTF-8 decoder. `len` is the number of bytes a well-formed sequence
// occupies; for an ill-formed one it is the length of its maximal subpart (the longest
// prefix that could still have begun a well-formed sequence), always at least 1.
struct Step {
  char32_t cp;
  std::size_t len;
  bool valid;
};

inline Step step(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 < 0xC2) {
    return {kReplacement, 1, false};  // stray continuation byte or overlong C0/C1 lead
  } else if (b0 < 0xE0) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 < 0xF5) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t k = 1;
  if (k < n && p[k] >= lo && p[k] <= hi) {
    cp = (cp << 6) | (p[k] & 0x3F);
    ++k;
    while (k < need && k < n && is_continuation(p[k])) {
      cp = (cp << 6) | (p[k] & 0x3F);
      ++k;
    }
  }
  if (k == need) return {cp, need, true};
  return {kReplacement, k, false};
}

// The code point at `i` under the byte-wise rule: an ill-formed byte is one U+FFFD.
inline Step next(std::string_view s, std::size_t i) {
  Step st = step(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
  if (!st.valid) st.len = 1;
  return st;
}

template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    Step st = next(s, i);
    f(st.cp);
    i += st.len;
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](char32_t c) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
  });
  return out;
}

std::string from_utf16(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);  // a lone surrogate cannot come out of ICU here, but would become U+FFFD
  }
  return out;
}

// Runs an ICU UTF-16 case operation with the usual grow-and-retry on overflow.
template <typename Op>
std::string icu_case_map(std::string_view s, Op&& op) {
  const std::u16string src = to_utf16(s);
  std::u16string dst(src.size() + src.size() / 2 + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = op(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                         reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      dst.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(err)) break;
    dst.resize(static_cast<std::size_t>(n));
    return from_utf16(dst);
  }
  // ICU only fails here on allocation trouble; an unmapped copy is the least surprising result.
  return from_utf16(src);
}

}  // namespace

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  // The root locale gives the language-independent full mappings; Final_Sigma is the only
  // context ICU applies there, matching what Rust's to_lowercase does.
  return icu_case_map(s, [](UChar* d, int32_t dc, const UChar* src, int32_t sl, UErrorCode* e) {
    return u_strToLower(d, dc, src, sl, "", e);
  });
}

std::string case_fold(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  return icu_case_map(s, [](UChar* d, int32_t dc, const UChar* src, int32_t sl, UErrorCode* e) {
    return u_strFoldCase(d, dc, src, sl, U_FOLD_CASE_DEFAULT, e);
  });
}

bool folds_only_from_itself(char32_t c) {
  // Built once: every character that folding changes, and every character that a changed
  // one folds to. A character that changes under folding changes under case mapping or
  // simple folding or is marked as changing when folded, so only those are folded here.
  static const std::vector<bool> touched = [] {
    std::vector<bool> out(kMaxCodePoint + 1, false);
    for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      auto u = static_cast<UChar32>(cp);
      if (!u_hasBinaryProperty(u, UCHAR_CHANGES_WHEN_CASEFOLDED) &&
          !u_hasBinaryProperty(u, UCHAR_CHANGES_WHEN_CASEMAPPED) && u_foldCase(u, U_FOLD_CASE_DEFAULT) == u)
        continue;
      std::string self = encode(cp);
      std::string folded = case_fold(self);
      if (folded == self) continue;
      out[cp] = true;
      for (char32_t t : decode(folded)) out[t] = true;
    }
    return out;
  }();
  // Ill-formed input folds to the replacement character, so it too comes from elsewhere.
  if (c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF) || c == kReplacement) return false;
  if (touched[c]) return false;
  std::string self = encode(c);
  return case_fold(self) == self;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  if (c > kMaxCodePoint) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c > kMaxCodePoint) return false;
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Step st = next(s, i);
    if (!is_white_space(st.cp)) break;
    i += st.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = floor_char_boundary(s, end - 1);
    if (!is_white_space(next(s, start).cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t piece_start = std::string_view::npos;
  while (i < s.size()) {
    Step st = next(s, i);
    if (is_white_space(st.cp)) {
      if (piece_start != std::string_view::npos) {
        pieces.push_back(s.substr(piece_start, i - piece_start));
        piece_start = std::string_view::npos;
      }
    } else if (piece_start == std::string_view::npos) {
      piece_start = i;
    }
    i += st.len;
  }
  if (piece_start != std::string_view::npos) pieces.push_back(s.substr(piece_start));
  return pieces;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += next(s, i).len;
  return n;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for_each_code_point(s, [&](char32_t c) { n += c >= 0x10000 ? 2 : 1; });
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < max_chars && i < s.size(); ++taken) i += next(s, i).len;
  return s.substr(0, i);
}

std::size_t floor_char_boundary(std::string_view s, std::size_t index) {
  if (index >= s.size()) return s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (!is_continuation(p[index])) return index;
  // A continuation byte lies inside a character only when the nearest lead byte before it
  // (at most three back) starts a well-formed sequence reaching past it; otherwise the
  // byte is itself an ill-formed character and so a boundary.
  const std::size_t lowest = index >= 3 ? index - 3 : 0;
  for (std::size_t j = index; j-- > lowest;) {
    if (is_continuation(p[j])) continue;
    Step st = step(p + j, s.size() - j);
    return st.valid && j + st.len > index ? j : index;
  }
  return index;
}

std::string_view take_bytes(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    Step st = step(p + i, s.size() - i);
    if (!st.valid) return false;
    i += st.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  // One U+FFFD per maximal subpart, the Unicode-recommended practice that other UTF-8
  // decoders (browsers, Rust, Python) follow, so output matches theirs.
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    Step st = step(p + i, s.size() - i);
    if (st.valid)
      out.append(s.data() + i, st.len);
    else
      append_utf8(out, kReplacement);
    i += st.len;
  }
  return out;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](char32_t c) { out.push_back(c); });
  return out;
}

std::string encode(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

uint64_t text_count(std::string_view s) {
  uint64_t ascii = 0, other = 0;
  for (unsigned char c : s) {
    if (c < 0x80)
      ++ascii;
    else if ((c & 0xC0) != 0x80)
      ++other;  // the lead byte of a multi-byte character
  }
  return (ascii + 3) / 4 + other;
}

}  // namespace tovira::platform::text
