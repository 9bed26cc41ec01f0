#include "agent_server/providers/endpoint_url.hpp"

namespace tovira_app_server::providers {
namespace {

namespace url = tovira::platform::url;

bool local_ipv4(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168) || (a >> 24) == 127;
}

bool local_host(const url::Url& u) {
  switch (u.host_type()) {
    case url::HostType::Domain: return u.host() == "localhost";
    case url::HostType::Ipv4: return local_ipv4(u.ipv4());
    case url::HostType::Ipv6: {
      const auto& a = u.ipv6();
      bool loopback =
          a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0 && a[5] == 0 && a[6] == 0 && a[7] == 1;
      bool unique_local = (a[0] & 0xfe00) == 0xfc00;
      bool mapped = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0 && a[5] == 0xffff;
      return loopback || unique_local || (mapped && local_ipv4((uint32_t(a[6]) << 16) | a[7]));
    }
  }
  return false;
}

// The URL parser ignores C0 controls and spaces around the input.
std::string_view strip_c0(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// The scheme of a text the url layer refused for its scheme alone.
std::optional<std::string> foreign_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return scheme;
}

}  // namespace

std::optional<EndpointUrl> parse_endpoint(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) {
    if (parsed.error().message != url::kErrUnsupportedScheme) return std::nullopt;
    auto scheme = foreign_scheme(strip_c0(text));
    if (!scheme) return std::nullopt;
    EndpointUrl out;
    out.scheme = std::move(*scheme);
    return out;
  }
  EndpointUrl out;
  out.scheme = parsed->scheme();
  out.username = parsed->username();
  out.password = parsed->password();
  out.has_host = !parsed->host().empty();
  out.host = parsed->host();
  out.local_network = local_host(*parsed);
  out.kind = url::classify(*parsed);
  out.port = parsed->port();
  out.path = parsed->pathname();
  out.query = parsed->query();
  out.fragment = parsed->fragment();
  return out;
}

bool credential_transport_allowed(const EndpointUrl& u, bool local) {
  if (u.scheme == "https" || u.scheme == "wss") return true;
  if (u.kind == url::HostKind::Loopback) return true;
  return local && u.kind == url::HostKind::Private;
}

}  // namespace tovira_app_server::providers
