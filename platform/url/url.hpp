// URLs for the schemes we talk to (http, https, ws, wss), parsed and serialised the way
// browsers do it (the WHATWG URL Standard's basic URL parser), so a URL typed into a
// setting, received from a peer or built from parts means the same thing here as it does
// in the page and in node. Other schemes are refused. Also host classification
// (loopback / private / public) for the rules that depend on where a request goes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result/result.hpp"

namespace tovira::platform::url {

// Error texts (every parse failure starts with "invalid URL: ").
inline constexpr std::string_view kErrUnsupportedScheme = "invalid URL: unsupported scheme";
inline constexpr std::string_view kErrMissingScheme = "invalid URL: missing scheme";
inline constexpr std::string_view kErrNotUtf8 = "invalid URL: not valid UTF-8";
inline constexpr std::string_view kErrMissingHost = "invalid URL: missing host";
inline constexpr std::string_view kErrInvalidHost = "invalid URL: invalid host";
inline constexpr std::string_view kErrInvalidIpv4 = "invalid URL: invalid IPv4 address";
inline constexpr std::string_view kErrInvalidIpv6 = "invalid URL: invalid IPv6 address";
inline constexpr std::string_view kErrInvalidPort = "invalid URL: invalid port";

enum class HostType { Domain, Ipv4, Ipv6 };
using Ipv6Address = std::array<std::uint16_t, 8>;

class Url;
Result<Url> parse(std::string_view input);
// `input` resolved against `base` (relative references such as "../x", "?q", "//h/p").
Result<Url> parse(std::string_view input, const Url& base);

// A parsed URL. A default-constructed Url is empty (no scheme, no host); only parse() and
// join() give a usable one.
class Url {
 public:
  // "http", "https", "ws" or "wss" (no colon).
  const std::string& scheme() const { return scheme_; }
  // Percent-encoded, as they appear in href; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // The serialised host: a lower-case ASCII domain ("xn--" labels for IDNs), dotted IPv4,
  // or bracketed compressed IPv6 ("[::1]"). hostname() is the same string under the
  // name the page's URL object uses.
  const std::string& host() const { return host_; }
  const std::string& hostname() const { return host_; }
  // Host plus ":port" when the port is not the scheme's default (the page's `url.host`).
  std::string host_port() const;
  // The host as a socket or TLS layer wants it: IPv6 without brackets.
  std::string bare_host() const;
  HostType host_type() const { return host_type_; }
  // Valid for Ipv4 / Ipv6 hosts only (0 / all zero otherwise).
  std::uint32_t ipv4() const { return ipv4_; }
  const Ipv6Address& ipv6() const { return ipv6_; }

  // Absent when the URL gave none or gave the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::uint16_t port_or_default() const;

  // "/a/b" ("/" at least); the segments are percent-encoded.
  std::string pathname() const;
  const std::vector<std::string>& path_segments() const { return path_; }
  // "?query" or "" (also "" for a present but empty query, as the page does).
  std::string search() const;
  // "#fragment" or "".
  std::string hash() const;
  // Raw components: absent differs from empty ("http://a/?" keeps its "?" in href).
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The full serialisation.
  std::string href() const;
  // href without the fragment.
  std::string href_without_fragment() const;
  // What an HTTP request line carries: path plus "?query" when a query is present.
  std::string request_target() const;
  // scheme://host[:port]
  std::string origin() const;

  bool operator==(const Url&) const = default;

 private:
  friend struct Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  HostType host_type_ = HostType::Domain;
  std::uint32_t ipv4_ = 0;
  Ipv6Address ipv6_{};
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Resolves `relative` against `base`; the same as parse(relative, base).
Result<Url> join(const Url& base, std::string_view relative);

// 80 for http and ws, 443 for https and wss; nullopt for anything else.
std::optional<std::uint16_t> default_port(std::string_view scheme);

enum class HostKind { Loopback, Private, Public };

// Where the host points, from the URL alone (no DNS lookup):
//   Loopback: "localhost", "*.localhost" (also with a final root dot), 127.0.0.0/8, ::1,
//             and IPv4-mapped IPv6 forms of 127.0.0.0/8.
//   Private:  10/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10, 0.0.0.0/8, ::, fc00::/7,
//             fe80::/10, and IPv4-mapped IPv6 forms of the private IPv4 ranges.
//   Public:   everything else, every other domain name included.
HostKind classify(const Url& url);
HostKind classify_ipv4(std::uint32_t address);
HostKind classify_ipv6(const Ipv6Address& address);

// application/x-www-form-urlencoded: name=value pairs joined by '&', spaces as '+', every
// byte but ASCII letters, digits and "-._*" percent-encoded.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
std::string form_encode(const FormPairs& pairs);
// The pairs of a form body or query: split at '&' (empty sequences skipped), each at its
// first '=' (none: an empty value), both sides form-decoded.
FormPairs form_decode(std::string_view query);
// One name or value: '+' is a space, then percent-decoded.
std::string form_decode_component(std::string_view text);
// "%XX" (hexadecimal digits of either case) is byte XX; a '%' not followed by two of them
// stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tovira::platform::url
