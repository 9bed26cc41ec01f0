// Finding an account's servers from its address's domain before normalisation: "imap." and
// "smtp." aliases of the domain first (accepted only when both point under a known mail
// provider's domains), then the domain's mail exchangers matched against known hosting
// providers. Nothing found, a failure or the time limit leaves the servers to the
// normalisation; discovery never reports an error of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/mail/settings.hpp"

namespace tovira_app_server::mail::discovery {

struct Servers {
  std::string imap_host;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  bool operator==(const Servers&) const = default;
};

// Where the queries go. The system resolver reads the host's configuration unless a test
// names its servers; the public resolver is one recursive server on port 53.
struct Resolvers {
  std::optional<std::vector<std::string>> system_servers;  // "ip:port"; nullopt: the host's own
  bool system_available = true;
  std::string public_server = "223.5.5.5";
};

inline constexpr std::chrono::seconds kDiscoveryLimit{6};

// The servers of a recognised exchanger host, or none.
std::optional<Servers> from_mx(std::string_view host);
// Whether an address domain is a large provider's, for which no query is made.
bool known_address_domain(std::string_view domain);
// Whether an alias target lies under a known mail provider's domains.
bool trusted_alias_target(std::string_view host);

std::optional<Servers> discover(const std::string& domain, const Resolvers& resolvers,
                                std::chrono::milliseconds limit = kDiscoveryLimit);

// Discovery when both hosts are empty, then normalisation.
Result<Account> resolve(Account account, const Resolvers& resolvers = {});

}  // namespace tovira_app_server::mail::discovery
