/*
 * Checks the JSON readers, the number accessors, the printer and the field reader, mostly by
 * parsing a short text and comparing the printed result or the exact error message. The readers
 * differ in how they treat repeated keys: the loose one keeps the last value in the first
 * position, the strict one refuses a repeat at every depth, and a third refuses it only in the
 * outermost object. The field reader then takes a parsed object or array and looks up values by
 * name, alias or position. Error texts are compared word for word, so changing a message breaks
 * these tests.
 */
#include "platform/json/json.hpp"
#include "platform/json/unique_top.hpp"

#include <gtest/gtest.h>

namespace json = tovira::platform::json;
using json::Json;

// The repeated b takes the later value 3 but stays ahead of a, where it was first seen.
TEST(JsonParse, KeepsKeyOrderAndReplacesDuplicateInPlace) {
  auto v = json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), R"({"b":3,"a":2})");
}

TEST(JsonParse, StrictRefusesDuplicatesAtAnyDepth) {
  EXPECT_EQ(json::parse_strict(R"({"a":{"x":1,"x":2}})").error().message, "duplicate field `x`");
  EXPECT_EQ(json::parse_strict(R"([{"k":1},{"k":2,"k":3}])").error().message, "duplicate field `k`");
  // The same key in sibling objects is not a duplicate.
  EXPECT_EQ(json::dump(json::parse_strict(R"([{"k":1},{"k":2}])").value()), R"([{"k":1},{"k":2}])");
  // A second value after the first is refused, even though both are valid by themselves.
  EXPECT_FALSE(json::parse_strict(R"({"a":1} {})").has_value());
}

// Objects of many keys are read through an index of their keys: the same rules hold at every
// width, on both sides of the width where the index starts, and with objects nested in them.
TEST(JsonParse, WideObjectsKeepOrderAndDuplicateRules) {
  // The inner object adds one key to the outer one, so width 31 tests an object of 31 keys inside
  // one of 32.
  for (std::size_t width : {std::size_t{5}, std::size_t{31}, std::size_t{32}, std::size_t{33}, std::size_t{5000}}) {
    SCOPED_TRACE(width);
    std::string body;
    for (std::size_t i = 0; i < width; ++i)
      body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    std::string nested = ",\"inner\":{" + body + "}";
    std::string text = "{" + body + nested + "}";
    auto read = json::parse_strict(text);
    ASSERT_TRUE(read) << read.error().message;
    // The text is built without spaces and in key order, so printing must return it unchanged; a
    // lost or reordered key would show.
    EXPECT_EQ(json::dump(*read), text);
    EXPECT_EQ((*read)["k" + std::to_string(width - 1)], width - 1);
    // A key given again after all the others: refused when strict, in its first place when not.
    std::string again = "{" + body + nested + ",\"k0\":\"last\"}";
    EXPECT_EQ(json::parse_strict(again).error().message, "duplicate field `k0`");
    auto loose = json::parse(again);
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->begin().key(), "k0");
    EXPECT_EQ(loose->front(), "last");
    // The repeated k0 replaces a value and adds no entry: the width keys plus "inner" remain.
    EXPECT_EQ(loose->size(), width + 1);
    // A repeat inside the nested object is found there too, and only there.
    EXPECT_EQ(json::parse_strict("{" + body + ",\"inner\":{" + body + ",\"k1\":0}}").error().message,
              "duplicate field `k1`");
  }
}

// Repeated keys refused only in the outermost object: any key, or the named ones.
TEST(JsonParse, UniqueTopKeys) {
  EXPECT_EQ(json::parse_unique_top(R"({"a":1,"b":{"x":1,"x":2},"a":3})").error().message, "duplicate field `a`");
  // The repeat of x lies one level down, so it is accepted and the last value, 2, is kept.
  EXPECT_EQ(json::dump(json::parse_unique_top(R"({"a":1,"b":{"x":1,"x":2}})").value()), R"({"a":1,"b":{"x":2}})");
  EXPECT_EQ(json::parse_unique_top(R"({"ret":0,"ret":1})", {"ret"}).error().message, "duplicate field `ret`");
  // With names given, a repeat of another key is not refused: "other" ends up as 1 in its first
  // place.
  EXPECT_EQ(json::dump(json::parse_unique_top(R"({"other":0,"other":1,"ret":0})", {"ret"}).value()),
            R"({"other":1,"ret":0})");
  // The outermost value is an array here, so the object inside it is not the top one and may
  // repeat its keys.
  EXPECT_EQ(json::dump(json::parse_unique_top(R"([{"a":1,"a":2}])").value()), R"([{"a":2}])");
}

TEST(JsonParse, OnlyWhiteSpaceAfterTheValue) {
  EXPECT_TRUE(json::parse(" {\"a\":1}\n\t ").has_value());
  EXPECT_FALSE(json::parse(R"({"a":1}x)").has_value());
  EXPECT_FALSE(json::parse("").has_value());
  EXPECT_FALSE(json::parse("[1,]").has_value());
}

struct NumberCase {
  const char* text;
  bool integer;
  // Empty when the value is not an integer or does not fit the type; the same goes for the
  // unsigned field below.
  std::optional<int64_t> i64;
  std::optional<uint64_t> u64;
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, IntegersAndFloatsStayApart) {
  Json v = json::parse(GetParam().text).value();
  EXPECT_EQ(json::is_integer(v), GetParam().integer);
  EXPECT_EQ(json::as_i64(v), GetParam().i64);
  EXPECT_EQ(json::as_u64(v), GetParam().u64);
}

// The rows sit on the edges of the types: 9223372036854775808 is one too large for int64 and fits
// only uint64, and 18446744073709551616 is one too large for both and is read as a float. A point
// or an exponent makes a float even when the value is whole, so 3.0 and 3e0 give no integer.
INSTANTIATE_TEST_SUITE_P(Table, Numbers,
                         ::testing::Values(NumberCase{"3", true, 3, 3u},
                                           NumberCase{"3.0", false, std::nullopt, std::nullopt},
                                           NumberCase{"3e0", false, std::nullopt, std::nullopt},
                                           NumberCase{"-0", true, 0, 0u}, NumberCase{"-1", true, -1, std::nullopt},
                                           NumberCase{"9223372036854775807", true, INT64_MAX, 9223372036854775807u},
                                           NumberCase{"9223372036854775808", true, std::nullopt, 9223372036854775808u},
                                           NumberCase{"18446744073709551615", true, std::nullopt, UINT64_MAX},
                                           NumberCase{"18446744073709551616", false, std::nullopt, std::nullopt},
                                           NumberCase{"-9223372036854775808", true, INT64_MIN, std::nullopt},
                                           NumberCase{"\"7\"", false, std::nullopt, std::nullopt}));

TEST(JsonDump, CompactAndFloatsKeepTheirPoint) {
  EXPECT_EQ(json::dump(json::parse(R"({ "a" : [1, 2.0, "x\u00e9\n"], "b": null })").value()),
            "{\"a\":[1,2.0,\"x\xC3\xA9\\n\"],\"b\":null}");
  // Invalid UTF-8 inside a string never throws.
  EXPECT_EQ(json::dump(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(Fields, ReadsObjectsAliasesAndPositions) {
  Json obj = json::parse(R"({"ID":"s_1","title":"T","extra":1})").value();
  auto f = json::Fields::of(obj, "struct Reference").value();
  EXPECT_EQ(f.string("id", {"ID"}).value(), "s_1");
  EXPECT_EQ(f.opt_string("title", {"Title"}).value(), "T");
  // The accepted names are the caller's list and are repeated in the message in that order.
  EXPECT_EQ(f.deny_unknown({"ID", "title"}).error().message, "unknown field `extra`, expected one of `ID`, `title`");

  Json both = json::parse(R"({"id":"a","ID":"b"})").value();
  // A name and its alias are the same field, so giving both counts as a duplicate even though the
  // keys differ.
  EXPECT_EQ(json::Fields::of(both, "x").value().get("id", {"ID"}).error().message, "duplicate field `id`");
  Json none = json::parse(R"({"title":"t"})").value();
  EXPECT_EQ(json::Fields::of(none, "x").value().string("id", {"ID"}).error().message, "missing field `id`");
  Json wrong = json::parse(R"({"id":3})").value();
  EXPECT_EQ(json::Fields::of(wrong, "x").value().string("id").error().message,
            "invalid type: integer `3`, expected a string");

  Json arr = json::parse(R"(["s_2"])").value();
  // With names given, an array is read by position: element 0 is id and element 1 is title. A
  // missing last element is an absent optional, but a third element is refused below because it
  // has no name.
  auto p = json::Fields::of(arr, "struct Reference", {"id", "title"}).value();
  EXPECT_EQ(p.string("id").value(), "s_2");
  EXPECT_EQ(p.opt_string("title").value(), std::nullopt);
  EXPECT_FALSE(json::Fields::of(json::parse(R"(["a","b","c"])").value(), "x", {"id", "title"}).has_value());
  EXPECT_EQ(json::Fields::of(Json(1.5), "struct X").error().message,
            "invalid type: floating point `1.5`, expected struct X");
}

TEST(JsonParse, NestingIsBoundedForBothReaders) {
  auto deep = [](std::size_t n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  // Both readers have the same signature, so one loop can hold them to the same limit.
  for (auto* reader : {&json::parse, &json::parse_strict}) {
    // The limit itself is still accepted; one more level is refused.
    EXPECT_TRUE((*reader)(deep(json::kMaxDepth, '[', ']')));
    EXPECT_EQ((*reader)(deep(json::kMaxDepth + 1, '[', ']')).error().message, json::kTooDeep);
    EXPECT_EQ((*reader)(deep(100000, '[', ']')).error().message, json::kTooDeep);
    std::string objects;
    // Objects count towards the depth just as arrays do, and the message is the same.
    for (int i = 0; i < 5000; ++i) objects += R"({"a":)";
    objects += "1" + std::string(5000, '}');
    EXPECT_EQ((*reader)(objects).error().message, json::kTooDeep);
    // Depth counts containers that are open at once, not their number.
    std::string wide = "[";
    // There are 5000 siblings, but no more than three arrays are open at once.
    for (int i = 0; i < 5000; ++i) wide += (i ? ",[[1]]" : "[[1]]");
    EXPECT_TRUE((*reader)(wide + "]"));
  }
}

TEST(JsonParse, ANulByteIsNeverTheEndOfTheText) {
  for (auto* reader : {&json::parse, &json::parse_strict}) {
    // The length is passed explicitly, because a string made from the literal alone would stop at
    // the nul and hold just the two braces.
    EXPECT_FALSE((*reader)(std::string("{}\0 garbage", 11)));
    EXPECT_FALSE((*reader)(std::string("{}\0", 3)));
    // A raw nul inside a string is refused too; only the escaped form on the next line is
    // accepted.
    EXPECT_FALSE((*reader)(std::string("\"a\0b\"", 5)));
    EXPECT_TRUE((*reader)("\"a\\u0000b\""));
  }
}
