// The mail settings saved from the phone side: a list of accounts and the address of the
// selected one, one JSON text in the plugin settings table (possibly sealed as a whole).
// Only read here, never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/mail/settings.hpp"

namespace tovira_app_server::mail {

struct State {
  std::vector<Account> accounts;
  std::string selected;

  // The first account whose address is `selected` byte for byte and whose password is set.
  std::optional<Account> selected_account() const;
  // The stored text as a State; any error is the one settings text.
  static Result<State> parse(std::string_view text);
};

class Settings {
 public:
  explicit Settings(std::filesystem::path database) : database_(std::move(database)) {}
  // The empty state without the database, its table or the row. Blocking.
  Result<State> load() const;

 private:
  std::filesystem::path database_;
};

}  // namespace tovira_app_server::mail
