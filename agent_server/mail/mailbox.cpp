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
  return Mailbox(account->address, DesktopPlugin{database, saved->uuid});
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
