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
  struct Found {
    std::string address;
    std::string uuid;
  };
  static tovira::platform::sqlite::ReadCache<std::optional<Found>> kept(8);
  auto found =
      kept.get(database.native(), credentials::store_version(database), [&]() -> std::optional<std::optional<Found>> {
        auto saved = desktop::Desktop(database).load();
        if (!saved) return std::nullopt;
        if (!saved->enabled) return std::optional<Found>();
        auto account = saved->account();
        if (!account) return std::optional<Found>();
        return std::optional<Found>(Found{account->address, saved->uuid});
      });
  if (!found || !*found) return std::nullopt;
  return Mailbox(std::move((*found)->address), DesktopPlugin{database, std::move((*found)->uuid)});
}

std::optional<Mailbox> Mailbox::phone(const Settings& settings) {
  auto state = settings.load();
  if (!state) return std::nullopt;
  auto selected = state->selected_account();
  if (!selected) return std::nullopt;
  return Mailbox(selected->address, settings);
}

Result<Account> Mailbox::account() const {
  if (const auto* plugin = std::get_if<DesktopPlugin>(&source_))
    return desktop::Desktop(plugin->database).selected_account(plugin->uuid, address_);
  auto state = TRY(std::get<Settings>(source_).load());
  if (state.selected != address_) return fail(std::string(texts::kMailboxChanged));
  auto selected = state.selected_account();
  if (!selected) return fail(std::string(texts::kSelectMailbox));
  return std::move(*selected);
}

Result<Account> Mailbox::resolve(Account account) const {
  if (std::holds_alternative<Settings>(source_)) return account;
  return discovery::resolve(std::move(account), resolvers);
}

}  // namespace tovira_app_server::mail
