// The ChatGPT account record kept, sealed, in the api_key of a "chatgpt-plan" provider,
// its readers, the token update, and the accounts lock that serialises every
// read-modify-write of account records across threads and processes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent_server/providers/provider.hpp"
#include "platform/time/time.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::providers::chatgpt {

struct Account {
  std::string client_id;
  std::string subject;
  std::string label;
  std::string id_token;
  std::string access_token;
  std::string refresh_token;
  int64_t expires_at = 0;  // Unix seconds

  // Compact JSON, members in the order above.
  std::string to_text() const;
  // All seven members required, others skipped, a repeated member refused.
  static std::optional<Account> parse(std::string_view text);

  // Takes access token, refresh token and expiry from a token response; on failure the
  // account is unchanged.
  tovira::platform::Result<void> replace_tokens(
      const Json& response, bool require_scope,
      const tovira::platform::time::Clock& clock = tovira::platform::time::system_clock());

  friend bool operator==(const Account&, const Account&) = default;
};

inline constexpr std::string_view kRequiredScope = "chatgpt.tokens.use.direct";
inline constexpr std::size_t kMaxFieldBytes = 24576;
inline constexpr int64_t kMaxExpiresIn = 31536000;
inline constexpr const char* kLockFileName = "chatgpt-accounts.lock";

// A string member of 1 to 24576 bytes.
tovira::platform::Result<std::string> field(const Json& value, std::string_view name);

// The stored (sealed) api_key of a chatgpt-plan row; with `require_enabled`, of an
// enabled one only.
tovira::platform::Result<std::string> stored_account(const Path& database, int64_t provider_id, bool require_enabled);
// Opens the stored value and reads it as an Account.
tovira::platform::Result<Account> decode_account(const Path& database, std::string_view stored);

// The exclusive lock on chatgpt-accounts.lock beside the database; released when the
// value is destroyed. Blocks until the lock is free, so call it from the blocking pool.
class AccountsLock {
 public:
  AccountsLock(AccountsLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  AccountsLock& operator=(AccountsLock&&) = delete;
  ~AccountsLock();

 private:
  friend tovira::platform::Result<AccountsLock> lock_accounts(const Path& lock_file);
  explicit AccountsLock(int fd) : fd_(fd) {}
  int fd_;
};

Path accounts_lock_path(const Path& database);
tovira::platform::Result<AccountsLock> lock_accounts(const Path& lock_file);

}  // namespace tovira_app_server::providers::chatgpt
