// Unicode text helpers over UTF-8 strings: case mapping, white space, character counts
// and safe cuts. Invalid UTF-8 input is treated byte-wise as U+FFFD where a code point
// is needed; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::platform::text {

// Full Unicode lower-casing (context-free, like str::to_lowercase) and default full case folding.
std::string to_lower(std::string_view s);
std::string case_fold(std::string_view s);
// True when `c` folds to itself and no other character's folding yields it (the CJK
// ideographs, most punctuation, the digits): such a character stands in a folded text exactly
// where it stands in the original, so a run of them can be looked for in the unfolded text.
bool folds_only_from_itself(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// A letter (the Alphabetic property) or a number (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);

// Number of Unicode scalar values; UTF-16 code units.
std::size_t char_count(std::string_view s);
std::size_t utf16_length(std::string_view s);
// The first `max_chars` characters (whole string when shorter).
std::string_view take_chars(std::string_view s, std::size_t max_chars);
// Largest index <= `index` that falls on a character boundary (index clamped to size).
std::size_t floor_char_boundary(std::string_view s, std::size_t index);
// Longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view take_bytes(std::string_view s, std::size_t max_bytes);

bool valid_utf8(std::string_view s);
// Whether the text holds a C0 or C1 control character or DEL (U+0000..U+001F,
// U+007F..U+009F), looked for byte-wise: in UTF-8 the C1 controls are C2 80..C2 9F.
bool has_control(std::string_view s);

// ASCII-only case handling, for protocol words (header names, schemes, hosts, enum texts)
// where Unicode rules must not apply.
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool ascii_iequal(std::string_view a, std::string_view b);

// Replaces each "{}" of `pattern` in turn with the next value; placeholders left over
// once the values run out stay as they are.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);
inline std::string fill(std::string_view pattern, std::string_view value) { return fill(pattern, {value}); }

// The rough token count of a text that context budgets use: four ASCII bytes count as
// one, every other character as one.
uint64_t text_count(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Code points of a UTF-8 string (invalid bytes become U+FFFD) and back.
std::u32string decode(std::string_view s);
std::string encode(char32_t c);
std::string encode(std::u32string_view s);

}  // namespace tovira::platform::text
