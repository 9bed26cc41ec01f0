// The mail account every mail operation works with, and its normalisation: defaults from
// the address's domain and a check of every field before anything reaches a server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace tovira_app_server::mail {

using tovira::platform::Result;

struct Account {
  std::string address;
  std::string name;
  std::string username;
  std::string password;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;

  bool operator==(const Account&) const = default;

  // The text after the last at sign of the address as stored; empty when there is none.
  std::string domain() const;
  // Trimmed fields, defaults filled in from the domain, every field checked.
  static Result<Account> normalize(Account account);
};

namespace settings {

// The host to use: the configured one trimmed, else the default; brackets of an IPv6
// literal dropped; a valid DNS name or IP address, in ASCII lower case.
Result<std::string> host(std::string_view configured, std::string_view default_host);

// Whether `text` is a syntactically valid DNS host name (labels of letters, digits and
// hyphens, at most 253 bytes in all).
bool is_dns_name(std::string_view text);
// Whether `text` is an IPv4 or IPv6 address literal (without brackets).
bool is_ip_address(std::string_view text);
// A TLS server name: one of the two above.
bool is_server_name(std::string_view text);

}  // namespace settings

}  // namespace tovira_app_server::mail
