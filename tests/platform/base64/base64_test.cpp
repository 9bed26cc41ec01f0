#include "platform/base64/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace b64 = tovira::platform::base64;
using b64::Padding;

namespace {

struct Vector {
  std::string bytes, padded, unpadded;
};

// RFC 4648 section 10.
const Vector kRfcVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

}  // namespace

TEST(Base64, Rfc4648VectorsInEveryForm) {
  for (const auto& v : kRfcVectors) {
    EXPECT_EQ(b64::encode(v.bytes), v.padded);
    EXPECT_EQ(b64::encode_url(v.bytes, true), v.padded);
    EXPECT_EQ(b64::encode_url(v.bytes, false), v.unpadded);
    EXPECT_EQ(b64::decode(v.padded), v.bytes) << v.padded;
    EXPECT_EQ(b64::decode_url(v.padded, Padding::Required), v.bytes) << v.padded;
    EXPECT_EQ(b64::decode_url(v.padded, Padding::Indifferent), v.bytes) << v.padded;
    EXPECT_EQ(b64::decode_url(v.unpadded, Padding::Indifferent), v.bytes) << v.unpadded;
    EXPECT_EQ(b64::decode_url(v.unpadded, Padding::Forbidden), v.bytes) << v.unpadded;
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(b64::encode(bytes), "+/+/");
  EXPECT_EQ(b64::encode_url(bytes, false), "-_-_");
  EXPECT_EQ(b64::decode("+/+/"), bytes);
  EXPECT_EQ(b64::decode_url("-_-_", Padding::Forbidden), bytes);
  const std::string all = all_bytes();
  EXPECT_EQ(b64::decode(b64::encode(all)), all);
  EXPECT_EQ(b64::decode_url(b64::encode_url(all, true), Padding::Required), all);
  EXPECT_EQ(b64::decode_url(b64::encode_url(all, false), Padding::Forbidden), all);
}

TEST(Base64, RoundTripsEveryLengthUpToThreeBlocks) {
  const std::string all = all_bytes();
  for (std::size_t n = 0; n <= 12; ++n) {
    for (std::size_t start = 0; start + n <= all.size(); start += 37) {
      std::string bytes = all.substr(start, n);
      EXPECT_EQ(b64::decode(b64::encode(bytes)), bytes);
      EXPECT_EQ(b64::decode_url(b64::encode_url(bytes, false), Padding::Indifferent), bytes);
    }
  }
}

// Every accepted final group is the encoder's own output: no two texts give the same bytes.
TEST(Base64, AcceptedFinalGroupsAreExactlyTheCanonicalOnes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int accepted_two = 0, accepted_three = 0;
  for (int a = 0; a < 64; ++a) {
    for (int b = 0; b < 64; ++b) {
      std::string two = {kAlphabet[a], kAlphabet[b], '=', '='};
      if (auto r = b64::decode(two)) {
        ++accepted_two;
        EXPECT_EQ(b64::encode(*r), two);
      }
      for (int c = 0; c < 64; ++c) {
        std::string three = {kAlphabet[a], kAlphabet[b], kAlphabet[c], '='};
        if (auto r = b64::decode(three)) {
          ++accepted_three;
          ASSERT_EQ(b64::encode(*r), three);
        }
      }
    }
  }
  EXPECT_EQ(accepted_two, 256);
  EXPECT_EQ(accepted_three, 65536);
}

enum class Decoder { Standard, UrlRequired, UrlForbidden, UrlIndifferent };

struct Refusal {
  const char* why;
  Decoder decoder;
  std::string text;
  const char* error_part;
};

class Base64Refuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(Base64Refuses, WithAShortEnglishReason) {
  const auto& c = GetParam();
  tovira::platform::Result<std::string> r;
  switch (c.decoder) {
    case Decoder::Standard: r = b64::decode(c.text); break;
    case Decoder::UrlRequired: r = b64::decode_url(c.text, Padding::Required); break;
    case Decoder::UrlForbidden: r = b64::decode_url(c.text, Padding::Forbidden); break;
    case Decoder::UrlIndifferent: r = b64::decode_url(c.text, Padding::Indifferent); break;
  }
  ASSERT_FALSE(r) << c.why << ": accepted, gave " << r->size() << " bytes";
  EXPECT_EQ(r.error().text().rfind("invalid base64: ", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << c.why << ": " << r.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Base64Refuses,
    ::testing::Values(
        // Length and padding, standard form.
        Refusal{"unpadded", Decoder::Standard, "Zg", "multiple of 4"},
        Refusal{"unpadded three", Decoder::Standard, "Zm8", "multiple of 4"},
        Refusal{"single symbol", Decoder::Standard, "Z", "multiple of 4"},
        Refusal{"one pad short", Decoder::Standard, "Zg=", "padding"},
        Refusal{"one pad too many", Decoder::Standard, "Zm8==", "padding"},
        Refusal{"three pads", Decoder::Standard, "Zg===", "padding"},
        Refusal{"symbol and three pads", Decoder::Standard, "Z===", "padding"},
        Refusal{"padding only", Decoder::Standard, "====", "padding"},
        Refusal{"lone pad", Decoder::Standard, "=", "padding"},
        Refusal{"pad after full group", Decoder::Standard, "Zm9v=", "padding"},
        Refusal{"pad after full group, aligned", Decoder::Standard, "Zm9vYmFy====", "padding"},
        Refusal{"padding in the middle", Decoder::Standard, "Zg==Zg==", "padding before the end"},
        Refusal{"pad inside a group", Decoder::Standard, "Zm=v", "padding before the end"},
        Refusal{"pad first", Decoder::Standard, "=m9v", "padding before the end"},
        // Foreign bytes.
        Refusal{"space", Decoder::Standard, "Zm9vY g=", "0x20 at offset 5"},
        Refusal{"newline", Decoder::Standard, "Zm9v\nYg=", "0x0a at offset 4"},
        Refusal{"carriage return", Decoder::Standard, "Zm9vYg=\r", "padding before the end"},
        Refusal{"tab", Decoder::Standard, "\tm9v", "0x09 at offset 0"},
        Refusal{"NUL", Decoder::Standard, std::string("Zm9v\0Yg=", 8), "0x00 at offset 4"},
        Refusal{"non-ASCII", Decoder::Standard,
                "\xc3\xa9"
                "AA",
                "0xc3 at offset 0"},
        Refusal{"URL symbol in standard", Decoder::Standard, "Zm9-", "'-' at offset 3"},
        Refusal{"URL symbol _ in standard", Decoder::Standard, "_m9v", "'_' at offset 0"},
        Refusal{"dot", Decoder::Standard, "Zm.v", "'.' at offset 2"},
        // Non-zero spare bits in the last symbol.
        Refusal{"QR== (spare bits of 8)", Decoder::Standard, "QR==", "trailing bits"},
        Refusal{"Zh==", Decoder::Standard, "Zh==", "trailing bits"},
        Refusal{"Zm9= (spare bits of 16)", Decoder::Standard, "Zm9=", "trailing bits"},
        Refusal{"trailing bits after a full group", Decoder::Standard, "Zm9vZm/=", "trailing bits"},
        // URL-safe alphabet.
        Refusal{"standard symbol in URL", Decoder::UrlIndifferent, "+/8=", "'+' at offset 0"},
        Refusal{"slash in URL", Decoder::UrlForbidden, "ab/c", "'/' at offset 2"},
        Refusal{"required padding missing", Decoder::UrlRequired, "Zg", "multiple of 4"},
        Refusal{"required padding short", Decoder::UrlRequired, "Zg=", "padding"},
        Refusal{"forbidden padding present", Decoder::UrlForbidden, "Zg==", "padding is not allowed"},
        Refusal{"forbidden single pad", Decoder::UrlForbidden, "Zm8=", "padding is not allowed"},
        Refusal{"forbidden, dangling symbol", Decoder::UrlForbidden, "Zm9vY", "truncated"},
        Refusal{"indifferent, dangling symbol", Decoder::UrlIndifferent, "Z", "truncated"},
        Refusal{"indifferent, half padding", Decoder::UrlIndifferent, "Zg=", "padding"},
        Refusal{"indifferent, extra padding", Decoder::UrlIndifferent, "Zm8==", "padding"},
        Refusal{"indifferent, pad in middle", Decoder::UrlIndifferent, "Zg==Zg", "padding before the end"},
        Refusal{"forbidden, trailing bits", Decoder::UrlForbidden, "QR", "trailing bits"},
        Refusal{"indifferent, trailing bits", Decoder::UrlIndifferent, "Zm9", "trailing bits"},
        Refusal{"required, trailing bits", Decoder::UrlRequired, "Zh==", "trailing bits"},
        Refusal{"URL, white space", Decoder::UrlIndifferent, "Zm9v Zg", "0x20 at offset 4"}));

TEST(Base64, NonCanonicalLookalikesThatAreFine) {
  // The zero-bit forms next to the refused ones decode normally.
  EXPECT_EQ(b64::decode("QQ=="), "A");
  EXPECT_EQ(b64::decode("Zm8="), "fo");
  EXPECT_EQ(b64::decode_url("QQ", Padding::Forbidden), "A");
  EXPECT_EQ(b64::decode(""), "");
  EXPECT_EQ(b64::decode_url("", Padding::Required), "");
  EXPECT_EQ(b64::decode_url("", Padding::Forbidden), "");
}
