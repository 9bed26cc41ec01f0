#include "agent_server/mail/mailbox.hpp"

#include "agent_server/mail/desktop.hpp"
#include "agent_server/mail/texts.hpp"

namespace tovira_app_server::mail {

using tovira::platform::fail;

std::optional<Mailbox> Mailbox::desktop(const std::filesystem::path& database) {
  auto saved = desktop::Desktop(database).load();
  if (!saved || !saved->enabled) return std::nullopt;
  auto account = saved->account();
  if (!account) return std::nullopt;
  return Mailbox(account->address, database);
}

Result<Account> Mailbox::account() const {
  auto saved = TRY(desktop::Desktop(database_).load());
  if (!saved.enabled) return fail(std::string(texts::kPluginSwitchedOff));
  auto stored = TRY(saved.account());
  if (stored.address != address_) return fail(std::string(texts::kMailboxChanged));
  return stored;
}

Result<Account> Mailbox::resolve(Account account) const { return discovery::resolve(std::move(account), resolvers); }

}  // namespace tovira_app_server::mail
