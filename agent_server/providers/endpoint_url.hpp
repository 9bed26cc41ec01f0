// The parts of a provider endpoint URL this module decides on, taken from the WHATWG URL
// parser of the url layer, and the host rules built on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovira_app_server::providers {

enum class HostClass { Loopback, Private, Public };

struct EndpointUrl {
  std::string scheme;     // lower case, without ":"
  std::string username;
  std::string password;
  bool has_host = false;
  std::string host;       // serialised: IPv6 in brackets
  HostClass host_class = HostClass::Public;
  std::optional<uint16_t> port;  // explicit and not the scheme's default
  std::string path;       // serialised, "/" for an empty http(s) path
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // scheme://host[:port]path[?query][#fragment]; userinfo is never written back.
  std::string href() const;
};

// An absolute URL, or nullopt when it does not parse.
std::optional<EndpointUrl> parse_endpoint(std::string_view text);

// Whether a credential may travel to this URL: always over https (and wss); over plain
// http only to a loopback host, or to a private one when `local` is set.
bool credential_transport_allowed(const EndpointUrl& url, bool local);

}  // namespace tovira_app_server::providers
