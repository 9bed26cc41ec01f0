// The compact printer gives exactly the library serializer's bytes (the oracle), for every
// kind of value and for strings of any bytes, broken UTF-8 included.
#include <gtest/gtest.h>

#include <random>

#include "platform/json/json.hpp"

namespace {

namespace json = tovira::platform::json;
using json::Json;

// The arguments ask for no indentation, for non-ASCII text to be kept as it is, and for invalid
// UTF-8 to become U+FFFD; the library's default error handler would throw on it.
std::string oracle(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

TEST(JsonDump, SameBytesAsTheLibrary) {
  const std::vector<Json> values = {
      Json(),
      Json(true),
      Json(false),
      Json(0),
      Json(-9223372036854775807LL - 1),
      Json(18446744073709551615ULL),
      Json(3.0),
      Json(-0.0),
      Json(1e300),
      Json(0.1),
      Json(""),
      Json("plain"),
      Json("quote \" backslash \\ slash /"),
      Json(std::string("nul \0 and \x01\x1f\x7f", 14)),
      Json("\b\t\n\f\r"),
      Json("中文 ✓ 😀 é"),
      Json("bad \xff byte"),
      Json("cut \xe4\xb8"),
      Json("overlong \xc0\xaf"),
      Json("surrogate \xed\xa0\x80"),
      Json("above \xf4\x90\x80\x80"),
      Json::object(),
      Json::array(),
      Json::object({{"b", 1}, {"a", Json::array({1, "two", nullptr, Json::object()})}, {"k\"ey\n", "v"}}),
      Json::binary({1, 2, 3}),
  };
  for (const auto& v : values) EXPECT_EQ(json::dump(v), oracle(v)) << oracle(v);
}

TEST(JsonDump, RandomStringsAndNesting) {
  // The seed is fixed, so each run tries the same strings and a failing index can be reproduced.
  std::mt19937 rng(7);
  auto random_string = [&] {
    std::string s(rng() % 24, '\0');
    for (auto& c : s) {
      // A quarter of the bytes can take any value, a quarter are lone continuation bytes (0x80 to
      // 0xBF), and half are printable ASCII, so valid and broken sequences meet often.
      switch (rng() % 4) {
        case 0: c = static_cast<char>(rng() % 256); break;
        case 1: c = static_cast<char>(0x80 + rng() % 64); break;
        default: c = static_cast<char>(0x20 + rng() % 95);
      }
    }
    return s;
  };
  for (int i = 0; i < 5000; ++i) {
    Json v = Json::object();
    v[random_string()] = random_string();
    v["list"] = Json::array({random_string(), static_cast<int64_t>(rng()), Json::object({{random_string(), i}})});
    ASSERT_EQ(json::dump(v), oracle(v)) << i;
  }
}

// A string escaped on its own, appended to text already there, is the printer's string.
TEST(JsonDump, QuotedStringIsThePrintersString) {
  // The length of 14 given for the nul string keeps its embedded nul and also takes in the
  // literal's own closing nul, since only 13 characters are written.
  const std::vector<std::string> strings = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("nul \0 and \x01\x1f\x7f", 14),
      "\b\t\n\f\r",
      "中文 ✓ 😀 é",
      "bad \xff byte",
      "cut \xe4\xb8",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "above \xf4\x90\x80\x80",
  };
  for (const auto& s : strings) {
    // Starting from text that is already there shows that the function appends and leaves the
    // earlier bytes alone.
    std::string out = "{\"k\":";
    json::append_quoted(out, s);
    EXPECT_EQ(out, "{\"k\":" + oracle(Json(s))) << oracle(Json(s));
  }
  Json value = Json::object({{"a", Json::array({1, "x\n"})}});
  std::string out = "[";
  json::dump_to(out, value);
  EXPECT_EQ(out, "[" + oracle(value));
}

TEST(JsonDump, DeepValueWithinTheReadersLimit) {
  // The nesting is one level below the reader's limit, and the text has no spaces, so printing the
  // parsed value must give the same text back.
  std::string text(json::kMaxDepth - 1, '[');
  text += std::string(json::kMaxDepth - 1, ']');
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), text);
}

}  // namespace
