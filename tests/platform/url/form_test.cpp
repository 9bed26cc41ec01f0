// Form decoding: one name or value, and the pairs of a whole query.
#include <gtest/gtest.h>

#include "platform/url/url.hpp"

namespace url = tovira::platform::url;

TEST(FormDecode, DecodesEachComponent) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a+b", "a b"},
      {"%2B", "+"},         // an encoded plus is a plus, not a space
      {"%2b%2F", "+/"},     // either case of hexadecimal digits
      {"%e4%B8%AD", "中"},  // bytes, UTF-8 included
      {"%00", std::string_view("\0", 1)},
      {"100%", "100%"},  // a '%' without two digits after it stays
      {"%4", "%4"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      {"%+41", "% 41"},
      {"=&", "=&"},  // separators mean nothing inside a component
  };
  for (const auto& c : cases) EXPECT_EQ(url::form_decode_component(c.in), c.want) << c.in;
  // Without the form's '+' rule.
  EXPECT_EQ(url::percent_decode("a+b%20c"), "a+b c");
}

TEST(FormDecode, SplitsAQueryIntoPairs) {
  struct Case {
    std::string_view in;
    url::FormPairs want;
  };
  const Case cases[] = {
      {"", {}},
      {"q=a+b&num=10", {{"q", "a b"}, {"num", "10"}}},
      {"&&a=1&&", {{"a", "1"}}},               // empty sequences are skipped
      {"flag&=v", {{"flag", ""}, {"", "v"}}},  // no '=': an empty value
      {"k=a=b", {{"k", "a=b"}}},               // split at the first '='
      {"k%3D=%26v", {{"k=", "&v"}}},           // encoded separators decode after the split
      {"k=1&k=2", {{"k", "1"}, {"k", "2"}}},   // repeats are kept, in order
  };
  for (const auto& c : cases) EXPECT_EQ(url::form_decode(c.in), c.want) << c.in;
}

TEST(FormDecode, ReadsBackWhatFormEncodeWrote) {
  url::FormPairs pairs = {{"q", "a b+c&d=e"}, {"名", "值 %"}, {"", ""}};
  EXPECT_EQ(url::form_decode(url::form_encode(pairs)), pairs);
}
