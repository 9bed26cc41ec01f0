// The desktop's built-in e-mail plugin: its fixed manifest, its one account kept as rows of
// the plugin settings table (the password sealed, answered to the page only as set or not
// set), its on/off row in the plugins table, the page's requests on it, and the account
// probe that tests the stored account against both servers.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent_server/mail/discovery.hpp"
#include "agent_server/mail/settings.hpp"
#include "agent_server/mail/stream.hpp"
#include "platform/json/json.hpp"

namespace tovira::platform::sqlite {
class Connection;
}

namespace tovira_app_server::mail::desktop {

using Json = tovira::platform::json::Json;

inline constexpr std::string_view kPluginUuid = "260c1267-f7d9-593c-b6bf-b29260fbb4d4";
inline constexpr std::string_view kPluginId = "tovira.email";

// The manifest, as stored in the plugins row.
const std::string& bundle_text();
const Json& bundle();

struct Saved {
  std::string uuid{kPluginUuid};
  std::map<std::string, std::string> fields;  // as stored, secrets opened
  bool enabled = false;

  Result<void> check_uuid(std::string_view uuid) const;
  std::string field(std::string_view name) const;  // trimmed; "" when absent
  Json fields_view() const;
  Json missing() const;
  // The account built from the stored fields; it must pass normalisation, but is returned
  // as built, so unset hosts and ports stay unset.
  Result<Account> account() const;
};

struct Input {
  std::string uuid;
  std::string connection_id;
  std::map<std::string, std::string> changes;
  bool enabled = false;
  static Result<Input> read(const Json& params);
};

class Desktop {
 public:
  explicit Desktop(std::filesystem::path database) : database_(std::move(database)) {}
  const std::filesystem::path& database() const { return database_; }

  Result<Saved> load() const;
  // The account a conversation bound to `address` uses now: refused when the uuid is not
  // the plugin's, the plugin is off, the stored account does not build or its address is
  // no longer `address`. Blocking.
  Result<Account> selected_account(std::string_view uuid, std::string_view address) const;
  // The plugin requests of the page and the cards: "plugin/list", "plugin/config",
  // "plugin/toggle" and "plugin/saveEmail". Blocking.
  enum class Operation { List, Config, Toggle, SaveEmail };
  Result<Json> request_checked(Operation op, const Json& params,
                               const std::optional<std::map<std::string, std::string>>& expected, bool from_card) const;
  // "plugin/emailTest": the stored account, completed and normalised, tested against
  // both servers. Blocking, at most the test's time limit.
  Result<Json> email_test(const Json& params) const;

  // Tests only: the TLS trust of the probe's connections and the DNS servers of discovery.
  std::shared_ptr<const TlsConfig> tls;
  discovery::Resolvers resolvers;

 private:
  std::filesystem::path database_;
};

// The probe report of one stored state.
Result<Json> probe(const Saved& saved, const std::shared_ptr<const TlsConfig>& tls,
                   const discovery::Resolvers& resolvers = {});

}  // namespace tovira_app_server::mail::desktop
