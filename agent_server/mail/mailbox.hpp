// Which mail account a conversation uses: the handle a turn carries. It keeps no password;
// every use reads the account again from where it is stored (the desktop's e-mail plugin,
// or the mail settings the phone side saved), so a changed or removed account takes effect
// on the next tool call, and a conversation never moves to another account on its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "agent_server/mail/discovery.hpp"
#include "agent_server/mail/phone_settings.hpp"
#include "agent_server/mail/settings.hpp"

namespace tovira_app_server::mail {

class Mailbox {
 public:
  // The desktop plugin's account when the plugin is on and its account is complete enough.
  // Blocking (SQLite).
  static std::optional<Mailbox> desktop(const std::filesystem::path& database);
  // The account selected on the phone side, when one is selected and has a password.
  // Blocking (SQLite).
  static std::optional<Mailbox> phone(const Settings& settings);

  const std::string& address() const { return address_; }
  // The account as stored now (for the desktop checked, but servers left unset stay unset);
  // an account that changed its address, or a selection that moved, since the
  // conversation was bound is refused, and so is a desktop plugin switched off. Blocking.
  Result<Account> account() const;
  // The account ready for IMAP and SMTP. A desktop account has its unset servers
  // discovered from the address's domain where possible and is then normalised (blocking,
  // at most discovery's time limit); a phone-side account is used as the phone saved it.
  Result<Account> resolve(Account account) const;

  discovery::Resolvers resolvers;  // where discovery's queries go; tests name their own

 private:
  struct DesktopPlugin {
    std::filesystem::path database;
    std::string uuid;
  };
  Mailbox(std::string address, std::variant<DesktopPlugin, Settings> source)
      : address_(std::move(address)), source_(std::move(source)) {}

  std::string address_;
  std::variant<DesktopPlugin, Settings> source_;
};

}  // namespace tovira_app_server::mail
