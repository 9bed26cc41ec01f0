// Which mail account a conversation uses: the handle a turn carries. It keeps no password;
// every use reads the account again from where it is stored, so a changed or removed
// account takes effect on the next tool call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent_server/mail/discovery.hpp"
#include "agent_server/mail/settings.hpp"

namespace tovira_app_server::mail {

class Mailbox {
 public:
  Mailbox(std::string address, std::filesystem::path database)
      : address_(std::move(address)), database_(std::move(database)) {}
  // The desktop plugin's account when the plugin is on and its account is complete enough.
  // Blocking (SQLite).
  static std::optional<Mailbox> desktop(const std::filesystem::path& database);

  const std::string& address() const { return address_; }
  // The account as stored now (checked, but servers left unset stay unset); an account
  // that changed its address since the conversation was bound, or a plugin switched off,
  // is refused. Blocking.
  Result<Account> account() const;
  // The account ready for IMAP and SMTP: servers left unset are discovered from the
  // address's domain where possible, then the account is normalised. Blocking, at most
  // discovery's time limit.
  Result<Account> resolve(Account account) const;

  discovery::Resolvers resolvers;  // where discovery's queries go; tests name their own

 private:
  std::string address_;
  std::filesystem::path database_;
};

}  // namespace tovira_app_server::mail
