// Internal to the url layer: host parsing (domains through IDNA, IPv4 number forms, IPv6)
// and the percent-encode sets the parser shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"
#include "platform/url/url.hpp"

namespace tovira::platform::url::detail {

struct ParsedHost {
  HostType type = HostType::Domain;
  std::string serialized;
  std::uint32_t ipv4 = 0;
  Ipv6Address ipv6{};
};

// The host parser for special schemes; `input` is the raw authority host text.
Result<ParsedHost> parse_host(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const Ipv6Address& address);

enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

// Whether byte `b` of UTF-8 text is percent-encoded in `set`; bytes of non-ASCII code
// points always are, so encoding byte-wise equals encoding the code point's UTF-8 form.
bool in_encode_set(unsigned char b, EncodeSet set);
void append_encoded(std::string& out, unsigned char b, EncodeSet set);

}  // namespace tovira::platform::url::detail
