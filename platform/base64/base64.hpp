// Base64 (RFC 4648) in the standard and the URL-safe alphabet.
// Decoding is strict: only canonical text is accepted, so one byte string has exactly one
// accepted spelling (signatures and tokens compare their text form).
#pragma once

#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace tovira::platform::base64 {

// Standard alphabet (+ and /), always padded with '='.
std::string encode(std::string_view bytes);
// URL-safe alphabet (- and _), padded only when `pad` is set.
std::string encode_url(std::string_view bytes, bool pad);

// Standard alphabet; the length must be a multiple of 4 with exact padding, no white space,
// and the unused low bits of the last symbol must be zero.
Result<std::string> decode(std::string_view text);

enum class Padding {
  Required,     // exact '=' padding as in the standard form
  Forbidden,    // no '=' at all
  Indifferent,  // either exact padding or none
};
// URL-safe alphabet with the same canonical checks as decode.
Result<std::string> decode_url(std::string_view text, Padding mode);

}  // namespace tovira::platform::base64
