#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace text = tovira::platform::text;
using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// 200 distinct-looking CJK characters, three bytes each.
std::string chinese_text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += text::encode(static_cast<char32_t>(0x4E00 + i));
  return s;
}

struct MapCase {
  const char* name;
  std::string input;
  std::string expected;
};

}  // namespace

TEST(TextCase, ToLowerUsesFullContextFreeMappings) {
  const std::vector<MapCase> cases = {
      {"ascii", "Hello, World 123", "hello, world 123"},
      {"empty", "", ""},
      {"latin1", "ÀÉÎÕÜ Ÿ", "àéîõü ÿ"},
      {"sharp s stays", "STRAßE", "straße"},
      {"capital sharp s", "ẞ", "ß"},
      // Dotted capital I lower-cases to i + combining dot above in the root locale,
      // not to the Turkish dotless form.
      {"dotted I", "İstanbul", "i\u0307stanbul"},
      {"plain I is not Turkish", "I", "i"},
      {"dotless i untouched", "ı", "ı"},
      {"cyrillic", "МОСКВА", "москва"},
      {"armenian ligature untouched", "\u0587", "\u0587"},
      {"deseret (4-byte)", "\U00010400", "\U00010428"},
      {"titlecase digraph", "ǅ", "ǆ"},
      {"cjk untouched", "中文ABC", "中文abc"},
      {"invalid bytes become U+FFFD",
       "A\xFF"s
       "B",
       "a\uFFFDb"},
      {"truncated sequence", "\xC3", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.input), c.expected) << c.name;
}

TEST(TextCase, ToLowerFinalSigmaOnlyAtWordEnd) {
  const std::vector<MapCase> cases = {
      {"word final", "ΣΑΣ", "σας"},
      {"lone sigma", "Σ", "σ"},
      {"sigma before letter", "ΣΑ", "σα"},
      {"inside word", "ΑΣΑ", "ασα"},
      {"final before punctuation", "ΟΔΟΣ.", "οδος."},
      {"final before space", "ΟΔΟΣ ΚΑΙ", "οδος και"},
      {"case-ignorable between cased and sigma", "Α'Σ", "α'ς"},
      {"case-ignorable after sigma then letter", "ΑΣ'Α", "ασ'α"},
      {"preceded by space only", " Σ", " σ"},
      {"already lower final untouched", "σ", "σ"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.input), c.expected) << c.name;
}

TEST(TextCase, CaseFoldIsFullDefaultFolding) {
  const std::vector<MapCase> cases = {
      {"ascii", "MiXeD", "mixed"},
      {"sharp s expands", "Straße", "strasse"},
      {"capital sharp s", "ẞ", "ss"},
      {"all sigmas fold alike", "ΣΑΣ", "σασ"},
      {"final sigma folds to sigma", "ς", "σ"},
      {"dotted I full fold", "İ", "i\u0307"},
      {"ligature", "ﬁ", "fi"},
      {"micro sign", "µ", "μ"},
      {"kelvin sign", "\u212A", "k"},
      {"cherokee folds to upper", "\uAB70", "\u13A0"},
      {"invalid byte", "\x80"s, "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::case_fold(c.input), c.expected) << c.name;
}

TEST(TextCase, CharactersThatFoldOnlyFromThemselves) {
  struct Case {
    const char* name;
    char32_t c;
    bool isolated;
  };
  const std::vector<Case> cases = {
      {"ideograph", U'天', true},
      {"fullwidth comma", U'，', true},
      {"digit", U'7', true},
      {"space", U' ', true},
      {"lower ascii letter", U'a', false},
      {"k, also the kelvin sign's folding", U'k', false},
      {"s, also the long s's folding", U's', false},
      {"upper ascii letter", U'A', false},
      {"combining dot, part of the dotted I's folding", U'\u0307', false},
      {"sharp s folds to ss", U'ß', false},
      {"sigma, the final sigma's folding", U'σ', false},
      {"final sigma", U'ς', false},
      {"fullwidth lower letter", U'ａ', false},
      {"replacement character, the folding of ill-formed bytes", U'\uFFFD', false},
      {"hiragana", U'あ', true},
  };
  for (const auto& c : cases) EXPECT_EQ(text::folds_only_from_itself(c.c), c.isolated) << c.name;
}

TEST(TextCase, FoldedFormsCompareEqualWhereLowerDoesNot) {
  EXPECT_EQ(text::case_fold("STRASSE"), text::case_fold("straße"));
  EXPECT_NE(text::to_lower("STRASSE"), text::to_lower("straße"));
  EXPECT_EQ(text::case_fold("ΟΔΟΣ"), text::case_fold("οδοσ"));
}

TEST(TextWhiteSpace, FollowsTheWhiteSpaceProperty) {
  struct Case {
    char32_t c;
    bool white;
  };
  const std::vector<Case> cases = {
      {U' ', true},
      {U'\t', true},
      {U'\n', true},
      {U'\v', true},
      {U'\f', true},
      {U'\r', true},
      {U'\u0085', true},
      {U'\u00A0', true},
      {U'\u1680', true},
      {U'\u2000', true},
      {U'\u200A', true},
      {U'\u2028', true},
      {U'\u2029', true},
      {U'\u202F', true},
      {U'\u205F', true},
      {U'\u3000', true},
      // Look-alikes that are not White_Space.
      {U'\u200B', false},
      {U'\u200D', false},
      {U'\uFEFF', false},
      {U'\u180E', false},
      {U'\x1C', false},
      {U'\x1F', false},
      {U'\0', false},
      {U'a', false},
      {U'\uFFFD', false},
      {0x110000, false},
      {0xFFFFFFFF, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::is_white_space(c.c), c.white) << "U+" << std::hex << static_cast<uint32_t>(c.c);
}

TEST(TextAlphanumeric, LettersAndNumbersOfEveryScript) {
  const std::pair<char32_t, bool> cases[] = {
      {U'a', true},           {U'Z', true},      {U'7', true},      {U'\u00E9', true},  {U'\u4E2D', true},
      {U'\u0661', true},      {U'\u2162', true}, {U'\u00BD', true}, {U'\u05D0', true},  {U'-', false},
      {U'_', false},          {U'.', false},     {U' ', false},     {U'\u3002', false}, {U'\uFF0C', false},
      {U'\U0001F600', false}, {0x110000, false},
  };
  for (const auto& [c, alnum] : cases)
    EXPECT_EQ(text::is_alphanumeric(c), alnum) << "U+" << std::hex << static_cast<uint32_t>(c);
}

TEST(TextWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string input, both, start, end;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\n ", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\u3000全角\u3000", "全角", "全角\u3000", "\u3000全角"},
      {"\u00A0x\u00A0", "x", "x\u00A0", "\u00A0x"},
      {"\u2028\u2029x\u0085", "x", "x\u0085", "\u2028\u2029x"},
      // ZWSP is not white space, so it stays on both sides.
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      // Invalid bytes are characters, not white space.
      {" \xFF "s, "\xFF"s, "\xFF "s, " \xFF"s},
      {"\x80  "s, "\x80"s, "\x80  "s, "\x80"s},
      // A truncated sequence right before trailing spaces is kept whole.
      {"a\xE4\xB8 "s, "a\xE4\xB8"s, "a\xE4\xB8 "s, "a\xE4\xB8"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.input), c.both) << c.input;
    EXPECT_EQ(text::trim_start(c.input), c.start) << c.input;
    EXPECT_EQ(text::trim_end(c.input), c.end) << c.input;
  }
}

TEST(TextWhiteSpace, TrimReturnsViewsIntoTheInput) {
  const std::string s = "  abc  ";
  auto t = text::trim(s);
  EXPECT_EQ(t.data(), s.data() + 2);
  EXPECT_EQ(t.size(), 3u);
}

TEST(TextWhiteSpace, SplitWhitespaceDropsEmptyPieces) {
  struct Case {
    std::string input;
    std::vector<std::string_view> pieces;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"one", {"one"}},
      {"  one  two\t\tthree\n", {"one", "two", "three"}},
      {"中\u3000文\u00A0字", {"中", "文", "字"}},
      {"a\u200Bb c", {"a\u200Bb", "c"}},
      {"x\xFF y"s, {"x\xFF"sv, "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::split_whitespace(c.input), c.pieces) << c.input;
}

TEST(TextLength, CountsScalarValuesAndUtf16Units) {
  struct Case {
    std::string input;
    std::size_t chars, utf16;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"é", 1, 1},
      {"中文", 2, 2},
      {"😀", 1, 2},
      {"a😀b", 3, 4},
      {"e\u0301", 2, 2},  // a combining mark counts as its own scalar value
      // Each invalid byte counts as one U+FFFD.
      {"\xFF\xFE"s, 2, 2},
      {"\xE4\xB8"s, 2, 2},
      {"\xED\xA0\x80"s, 3, 3},      // an encoded surrogate is three bad bytes
      {"\xC0\xAF"s, 2, 2},          // overlong '/'
      {"\xF4\x90\x80\x80"s, 4, 4},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::char_count(c.input), c.chars) << c.input;
    EXPECT_EQ(text::utf16_length(c.input), c.utf16) << c.input;
  }
  EXPECT_EQ(text::char_count(chinese_text(200)), 200u);
}

TEST(TextCut, TakeCharsStopsOnWholeCharacters) {
  const std::string zh = chinese_text(200);
  ASSERT_EQ(zh.size(), 600u);
  EXPECT_EQ(text::take_chars(zh, 200), zh);
  EXPECT_EQ(text::take_chars(zh, 500), zh);
  EXPECT_EQ(text::take_chars(zh, 100).size(), 300u);
  EXPECT_EQ(text::take_chars(zh, 1), "一");
  EXPECT_EQ(text::take_chars(zh, 0), "");
  EXPECT_EQ(text::take_chars("a😀b", 2), "a😀");
  EXPECT_EQ(text::take_chars("\xFF\xFE"s
                             "x",
                             1),
            "\xFF"s);
  EXPECT_EQ(text::take_chars("", 3), "");
}

TEST(TextCut, FloorCharBoundaryNeverSplitsACharacter) {
  const std::string s = "a中😀b";  // bytes: a | E4 B8 AD | F0 9F 98 80 | b
  ASSERT_EQ(s.size(), 9u);
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 8}, {9, 9}, {100, 9},
  };
  for (auto [in, out] : cases) EXPECT_EQ(text::floor_char_boundary(s, in), out) << in;
  EXPECT_EQ(text::floor_char_boundary("", 5), 0u);
}

TEST(TextCut, FloorCharBoundaryTreatsStrayBytesAsCharacters) {
  struct Case {
    std::string s;
    std::size_t index, expected;
  };
  const std::vector<Case> cases = {
      {"\x80\x80\x80"s, 1, 1},                               // stray continuation bytes are each a character
      {"\x80\x80\x80"s, 2, 2},         {"\xE4\xB8"s, 1, 1},  // truncated sequence: its bytes stand alone
      {"a\xE4\xB8\xAD\x80"s, 4, 4},                          // extra continuation after a full character
      {"a\xE4\xB8\xAD\x80"s, 3, 1},    {"\xC0\xAF"s, 1, 1},  // overlong lead is not a real lead
      {"\xED\xA0\x80"s, 2, 2},                               // surrogate encoding is not a character
      {"\x80\x80\x80\x80\x80"s, 4, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(text::floor_char_boundary(c.s, c.index), c.expected) << c.index;
}

TEST(TextCut, TakeBytesEndsOnABoundary) {
  const std::string zh = chinese_text(200);
  EXPECT_EQ(text::take_bytes(zh, 600), zh);
  EXPECT_EQ(text::take_bytes(zh, 1000), zh);
  EXPECT_EQ(text::take_bytes(zh, 599).size(), 597u);
  EXPECT_EQ(text::take_bytes(zh, 301).size(), 300u);
  EXPECT_EQ(text::take_bytes(zh, 2), "");
  EXPECT_EQ(text::take_bytes("ab😀", 5), "ab");
  EXPECT_EQ(text::take_bytes("ab😀", 6), "ab😀");
  for (std::size_t n = 0; n <= zh.size(); ++n) EXPECT_TRUE(text::valid_utf8(text::take_bytes(zh, n))) << n;
}

TEST(TextUtf8, ValidatesStrictly) {
  struct Case {
    std::string s;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"中文😀", true},
      {"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF", true},
      {"\x80"s, false},
      {"\xC2"s, false},
      {"\xC0\x80"s, false},          // overlong NUL
      {"\xE0\x9F\xBF"s, false},      // overlong three-byte
      {"\xED\xBF\xBF"s, false},      // surrogate
      {"\xF0\x8F\xBF\xBF"s, false},  // overlong four-byte
      {"\xF4\x90\x80\x80"s, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80"s, false},
      {"\xFF"s, false},
      {"ok\xE4\xB8"s, false},
      {"a\0b"s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(text::valid_utf8(c.s), c.valid) << c.s;
}

TEST(TextUtf8, LossyReplacesEachMaximalSubpart) {
  const std::vector<MapCase> cases = {
      {"valid untouched", "héllo 中", "héllo 中"},
      {"single bad byte",
       "a\xFF"s
       "b",
       "a\uFFFDb"},
      {"truncated three-byte is one",
       "a\xE4\xB8"s
       "b",
       "a\uFFFDb"},
      {"truncated four-byte is one", "\xF0\x9F\x98"s, "\uFFFD"},
      {"two stray continuations", "\x80\x80"s, "\uFFFD\uFFFD"},
      {"overlong is per byte", "\xC0\xAF"s, "\uFFFD\uFFFD"},
      {"surrogate is per byte", "\xED\xA0\x80"s, "\uFFFD\uFFFD\uFFFD"},
      {"lead then ascii",
       "\xE4"s
       "A",
       "\uFFFDA"},
      {"lead then lead", "\xE4\xE4\xB8\xAD"s, "\uFFFD中"},
  };
  for (const auto& c : cases) {
    const std::string out = text::lossy_utf8(c.input);
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_TRUE(text::valid_utf8(out)) << c.name;
  }
}

TEST(TextUtf8, DecodeAndEncodeRoundTrip) {
  const std::u32string cps = U"a\u00E9\u4E2D\U0001F600";
  EXPECT_EQ(text::decode("aé中😀"), cps);
  EXPECT_EQ(text::encode(cps), "aé中😀");
  EXPECT_EQ(text::decode("\xE4\xB8"s
                         "x"),
            U"\uFFFD\uFFFDx");
  EXPECT_EQ(text::decode(""), U"");
  EXPECT_EQ(text::encode(U'\0'), "\0"s);
  EXPECT_EQ(text::encode(U'\U0010FFFF'), "\xF4\x8F\xBF\xBF"s);
  // Values that are not scalar values cannot be written as UTF-8.
  EXPECT_EQ(text::encode(static_cast<char32_t>(0xD800)), "\uFFFD");
  EXPECT_EQ(text::encode(static_cast<char32_t>(0x110000)), "\uFFFD");
  EXPECT_EQ(text::encode(std::u32string{0xDFFF, U'a'}), "\uFFFDa");
}

// Every function must survive arbitrary bytes and give well-formed output.
TEST(TextUtf8, EveryBytePairIsHandled) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; b += 7) {
      std::string s{static_cast<char>(a), static_cast<char>(b), '\xE4'};
      EXPECT_TRUE(text::valid_utf8(text::to_lower(s)));
      EXPECT_TRUE(text::valid_utf8(text::case_fold(s)));
      EXPECT_TRUE(text::valid_utf8(text::lossy_utf8(s)));
      EXPECT_EQ(text::char_count(s), text::decode(s).size());
      EXPECT_LE(text::floor_char_boundary(s, 2), 2u);
      const auto t = text::trim(s);
      EXPECT_GE(t.data(), s.data());
      EXPECT_LE(t.data() + t.size(), s.data() + s.size());
    }
  }
}

// The one placeholder filler every message template goes through. A template without a
// placeholder, or with fewer than the values given, must come back whole: the hand-written
// find-and-replace it stands for threw std::out_of_range on a template without "{}".
TEST(TextFill, FillsPlaceholdersInOrderAndNeverFailsOnTheTemplate) {
  struct Case {
    const char* name;
    std::string_view pattern;
    std::vector<std::string> values;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one", "记忆不能超过 {} 字节", {"4096"}, "记忆不能超过 4096 字节"},
      {"two in order", "output_id={}]\n{}", {"o1", "summary"}, "output_id=o1]\nsummary"},
      {"no placeholder", "failed to persist", {"EACCES"}, "failed to persist"},
      {"empty template", "", {"x"}, ""},
      {"fewer values", "{} and {}", {"a"}, "a and {}"},
      {"a value holding a placeholder is not filled again", "{}: {}", {"{}", "b"}, "{}: b"},
      {"a lone brace", "{ {}", {"v"}, "{ v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    if (c.values.size() == 1) {
      out = text::fill(c.pattern, c.values[0]);
    } else {
      out = text::fill(c.pattern, {c.values[0], c.values[1]});
    }
    EXPECT_EQ(out, c.expected);
  }
}
