/*
 * Reads, updates and locks the account records kept in provider rows. stored_account fetches the
 * sealed text, decode_account opens and parses it, replace_tokens changes the record in memory,
 * and to_text turns it back into JSON; sealing and writing are left to the caller. None of these
 * steps takes the accounts lock, so a caller that rewrites a record must get it from lock_accounts
 * before the read and keep it until the write is done. Parsing and token updates either succeed
 * whole or change nothing.
 */
#include "agent_server/providers/chatgpt.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/providers/texts.hpp"

namespace tovira_app_server::providers::chatgpt {

using tovira::platform::Result;
namespace {

namespace json = tovira::platform::json;

std::unexpected<std::string> failure(const char* message) { return std::unexpected(std::string(message)); }

// Looks for the required scope as a whole word in a list split at white space. A longer name that
// merely begins with it does not count, which a plain substring search would let through.
bool scope_grants(const Json& scope) {
  if (!scope.is_string()) return false;
  std::string_view rest = scope.get_ref<const std::string&>();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && space(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !space(rest[i])) ++i;
    if (i > start && rest.substr(start, i - start) == kRequiredScope) return true;
  }
  return false;
}

}  // namespace

std::string Account::to_text() const {
  Json out = Json::object();
  out["client_id"] = client_id;
  out["subject"] = subject;
  out["label"] = label;
  out["id_token"] = id_token;
  out["access_token"] = access_token;
  out["refresh_token"] = refresh_token;
  out["expires_at"] = expires_at;
  return json::dump(out);
}

std::optional<Account> Account::parse(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  Account a;
  // Pairs each member name with the field it fills, and one missing or non-string member drops the
  // whole record. Empty strings pass, which is needed to read back a signed-out record whose
  // tokens were cleared.
  for (auto [name, slot] : {std::pair<const char*, std::string*>{"client_id", &a.client_id},
                            {"subject", &a.subject},
                            {"label", &a.label},
                            {"id_token", &a.id_token},
                            {"access_token", &a.access_token},
                            {"refresh_token", &a.refresh_token}}) {
    auto s = json::get_str(*value, name);
    if (!s) return std::nullopt;
    *slot = std::string(*s);
  }
  const Json* expires = json::get(*value, "expires_at");
  auto at = expires ? json::as_i64(*expires) : std::nullopt;
  if (!at) return std::nullopt;
  a.expires_at = *at;
  return a;
}

Result<void> Account::replace_tokens(const Json& response, bool require_scope,
                                     const tovira::platform::time::Clock& clock) {
  // A scope that is present is checked even when none is required; only its absence is then
  // forgiven.
  const Json* scope = json::get(response, "scope");
  if (require_scope || scope) {
    if (!scope || !scope_grants(*scope)) return failure(texts::kNoScope);
  }
  // Both tokens and the lifetime are checked into locals before the first assignment. Assigning
  // earlier could leave a new access token beside an old refresh token.
  std::string access = TRY(field(response, "access_token"));
  const Json* expires_in = json::get(response, "expires_in");
  auto seconds = expires_in ? json::as_i64(*expires_in) : std::nullopt;
  if (!seconds || *seconds < 1 || *seconds > kMaxExpiresIn) return failure(texts::kBadExpiry);
  std::string refresh = TRY(field(response, "refresh_token"));
  access_token = std::move(access);
  refresh_token = std::move(refresh);
  int64_t now_ms = clock.now_ms();
  // Rounds down to whole seconds on both sides of zero: 1500 ms gives 1, and -1 ms gives -1 where
  // plain division would give 0.
  int64_t now = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
  expires_at = now + *seconds;
  return {};
}

Result<std::string> field(const Json& value, std::string_view name) {
  auto s = json::get_str(value, name);
  if (!s || s->empty() || s->size() > kMaxFieldBytes) return failure(texts::kMissingData);
  return std::string(*s);
}

Result<std::string> stored_account(const Path& database, int64_t provider_id, bool require_enabled) {
  auto conn = TRY(providers::open(database));
  // With ?2 bound to 0 the last condition holds for every row, so a disabled provider is found
  // too.
  auto st = conn.prepare("SELECT api_key FROM providers WHERE id=?1 AND type='chatgpt-plan' AND (?2=0 OR enabled=1)");
  if (!st || !st->bind(1, provider_id) || !st->bind(2, require_enabled ? 1 : 0)) return failure(texts::kNoAccountRow);
  auto row = st->step();
  // No such row, a failed step and a key that is not text, such as NULL, all end in the same
  // message.
  if (!row || !*row || st->type(0) != tovira::platform::sqlite::Type::Text) return failure(texts::kNoAccountRow);
  return st->text(0);
}

Result<Account> decode_account(const Path& database, std::string_view stored) {
  std::string opened = TRY(credentials::open_credential(database, stored));
  auto account = Account::parse(opened);
  if (!account) return failure(texts::kReconnectChatgpt);
  return std::move(*account);
}

AccountsLock::~AccountsLock() {
  // Closing the descriptor releases the flock. A moved-from value holds -1 and closes nothing, so
  // the lock is released once.
  if (fd_ >= 0) ::close(fd_);
}

// A bare file name has no parent, so the lock file then lies in the working directory;
// "/data/app.db" gives "/data/chatgpt-accounts.lock".
Path accounts_lock_path(const Path& database) {
  Path parent = database.parent_path();
  return parent.empty() ? Path(kLockFileName) : parent / kLockFileName;
}

Result<AccountsLock> lock_accounts(const Path& lock_file) {
  // A flock belongs to the open file description, so opening the file anew on each call makes two
  // threads of one process exclude each other as well. O_CLOEXEC keeps a spawned program from
  // inheriting the descriptor and holding the lock on.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failure(texts::kLockOpen);
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) break;
    // A signal can interrupt the wait; that is no failure, so the wait starts over.
    if (errno == EINTR) continue;
    ::close(fd);
    return failure(texts::kLockTake);
  }
  return AccountsLock(fd);
}

}  // namespace tovira_app_server::providers::chatgpt
