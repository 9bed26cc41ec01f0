#include "agent_server/mail/mailbox.hpp"

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/mail/desktop.hpp"
#include "agent_server/mail/texts.hpp"
#include "platform/sqlite/stamp.hpp"

namespace tovira_app_server::mail {

using tovira::platform::fail;

std::optional<Mailbox> Mailbox::desktop(const std::filesystem::path& database) {
  // Asked by every turn of a conversation: the answer is kept until something is committed
  // to the database or the key that opens the account changes. A failed read is not kept.
  static tovira::platform::sqlite::ReadCache<std::optional<std::string>> kept(8);
  auto address = kept.get(database.native(), credentials::store_version(database),
                          [&]() -> std::optional<std::optional<std::string>> {
                            auto saved = desktop::Desktop(database).load();
                            if (!saved) return std::nullopt;
                            if (!saved->enabled) return std::optional<std::string>();
                            auto account = saved->account();
                            if (!account) return std::optional<std::string>();
                            return std::optional<std::string>(account->address);
                          });
  if (!address || !*address) return std::nullopt;
  return Mailbox(std::move(**address), database);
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
