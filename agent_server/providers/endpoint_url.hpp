// The parts of a provider endpoint URL this module decides on, taken from the WHATWG URL
// parser of the url layer, and the host rules built on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace tovira_app_server::providers {

struct EndpointUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  // False for a URL of a scheme the url layer does not take ("ftp://h", "mailto:x"): it
  // is a URL, but not one a provider can use.
  bool has_host = false;
  std::string host;  // serialised: lower-case domain, dotted IPv4, bracketed IPv6
  // The narrow rule of local endpoints: "localhost", 10/8, 172.16/12, 192.168/16, 127/8,
  // ::1, fc00::/7 and the IPv4-mapped forms of those IPv4 ranges.
  bool local_network = false;
  // The url layer's classification, which decides where a credential may go.
  tovira::platform::url::HostKind kind = tovira::platform::url::HostKind::Public;
  std::optional<uint16_t> port;  // explicit and not the scheme's default
  std::string path;              // serialised, "/" at least
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// nullopt when the text is not a URL at all.
std::optional<EndpointUrl> parse_endpoint(std::string_view text);

// Whether a credential may travel to this URL: over https always; over plain http only to
// a loopback host, or to a private one for the local provider types.
bool credential_transport_allowed(const EndpointUrl& url, bool local);

}  // namespace tovira_app_server::providers
