#include "platform/base64/base64.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace tovira::platform::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table make_table(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlTable = make_table(kUrl);

std::string encode_with(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string byte_at(unsigned char c, std::size_t offset) {
  char buf[64];
  if (c >= 0x21 && c < 0x7f)
    std::snprintf(buf, sizeof buf, "'%c' at offset %zu", c, offset);
  else
    std::snprintf(buf, sizeof buf, "byte 0x%02x at offset %zu", c, offset);
  return buf;
}

Result<std::string> decode_with(std::string_view text, const Table& table, Padding mode) {
  std::size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  std::string_view body = text.substr(0, text.size() - pads);
  std::size_t rem = body.size() % 4;

  if (pads > 0) {
    if (mode == Padding::Forbidden) return fail("invalid base64: padding is not allowed");
    if (pads > 2 || rem < 2 || pads != 4 - rem) return fail("invalid base64: wrong padding");
  } else if (rem != 0) {
    if (mode == Padding::Required) return fail("invalid base64: length is not a multiple of 4");
    if (rem == 1) return fail("invalid base64: truncated final group");
  }

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    int v = table[c];
    if (v < 0) {
      if (c == '=') return fail("invalid base64: padding before the end");
      return fail("invalid base64: unexpected " + byte_at(c, i));
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>(acc >> 16 & 0xff);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
    }
  }
  // A partial final group carries 12 or 18 bits for 8 or 16; the spare bits must be zero,
  // or several texts would decode to the same bytes.
  if (rem == 2) {
    if (acc & 0x0f) return fail("invalid base64: non-zero trailing bits");
    out += static_cast<char>(acc >> 4 & 0xff);
  } else if (rem == 3) {
    if (acc & 0x03) return fail("invalid base64: non-zero trailing bits");
    out += static_cast<char>(acc >> 10 & 0xff);
    out += static_cast<char>(acc >> 2 & 0xff);
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStandard, true); }

std::string encode_url(std::string_view bytes, bool pad) { return encode_with(bytes, kUrl, pad); }

Result<std::string> decode(std::string_view text) { return decode_with(text, kStandardTable, Padding::Required); }

Result<std::string> decode_url(std::string_view text, Padding mode) { return decode_with(text, kUrlTable, mode); }

}  // namespace tovira::platform::base64
