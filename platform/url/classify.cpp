// Host classification from the parsed host alone. Domain names are never resolved here:
// only the localhost names are known to be loopback, every other name counts as public.
#include "platform/url/url.hpp"

namespace tovira::platform::url {
namespace {

bool in_block(uint32_t address, uint32_t network, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

bool is_localhost_name(std::string_view domain) {
  // The absolute form with a final root dot names the same host.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain == "localhost") return true;
  constexpr std::string_view kSuffix = ".localhost";
  return domain.size() > kSuffix.size() && domain.ends_with(kSuffix);
}

}  // namespace

HostKind classify_ipv4(uint32_t a) {
  if (in_block(a, 0x7F000000, 8)) return HostKind::Loopback;  // 127/8
  if (in_block(a, 0x0A000000, 8) ||                           // 10/8
      in_block(a, 0xAC100000, 12) ||                          // 172.16/12
      in_block(a, 0xC0A80000, 16) ||                          // 192.168/16
      in_block(a, 0xA9FE0000, 16) ||                          // 169.254/16 link-local
      in_block(a, 0x64400000, 10) ||                          // 100.64/10 CGNAT
      in_block(a, 0x00000000, 8))                             // 0/8 "this network"
    return HostKind::Private;
  return HostKind::Public;
}

HostKind classify_ipv6(const Ipv6Address& a) {
  bool first_five_zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
  if (first_five_zero && a[5] == 0 && a[6] == 0) {
    if (a[7] == 1) return HostKind::Loopback;  // ::1
    if (a[7] == 0) return HostKind::Private;   // :: unspecified
  }
  if (first_five_zero && a[5] == 0xFFFF)  // ::ffff:a.b.c.d reaches the IPv4 host
    return classify_ipv4((uint32_t{a[6]} << 16) | a[7]);
  if ((a[0] & 0xFE00) == 0xFC00) return HostKind::Private;  // fc00::/7 unique local
  if ((a[0] & 0xFFC0) == 0xFE80) return HostKind::Private;  // fe80::/10 link-local
  return HostKind::Public;
}

HostKind classify(const Url& url) {
  switch (url.host_type()) {
    case HostType::Ipv4: return classify_ipv4(url.ipv4());
    case HostType::Ipv6: return classify_ipv6(url.ipv6());
    case HostType::Domain: return is_localhost_name(url.host()) ? HostKind::Loopback : HostKind::Public;
  }
  return HostKind::Public;
}

}  // namespace tovira::platform::url
