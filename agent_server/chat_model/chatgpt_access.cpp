#include "agent_server/chat_model/chatgpt_access.hpp"

#include "agent_server/chat_model/texts.hpp"
#include "agent_server/credentials/credentials.hpp"
#include "agent_server/providers/chatgpt.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/url/url.hpp"
#include "agent_server/common/stores.hpp"

#include <map>
#include <mutex>

namespace tovira_app_server::chat_model {

namespace chatgpt = providers::chatgpt;
namespace http = tovira::platform::http;
namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The refresh at the sign-in service; the account takes the new tokens on success.
Result<void> refresh(chatgpt::Account& account, const ChatgptSettings& settings) {
  http::ClientOptions options;
  options.extra_ca_file = settings.extra_ca_file;
  auto client = http::shared_client(options);
  if (!client) return failure(providers::texts::kAuthClient);

  http::Request request;
  request.method = "POST";
  std::string base = settings.auth_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  request.url = base + "/api/accounts/oauth/token";
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded", false});
  request.body = tovira::platform::url::form_encode({{"grant_type", "refresh_token"},
                                                     {"client_id", account.client_id},
                                                     {"refresh_token", account.refresh_token},
                                                     {"resource", settings.api_base}});
  request.total_timeout = kAuthRequestLimit;
  request.max_redirects = 0;

  bool head = false, too_large = false;
  int status = 0;
  std::string answer;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& h) {
    head = true;
    status = h.status;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // An answer outside 2xx is reported by its status; none of its body is read.
    if (status < 200 || status > 299) return false;
    if (answer.size() + chunk.size() > kMaxTokenAnswer) {
      too_large = true;
      return false;
    }
    answer.append(chunk);
    return true;
  };
  auto sent = (*client)->send(std::move(request), std::move(handlers));
  if (head && (status < 200 || status > 299))
    return failure(texts::fill(texts::kChatgptAuthStatus, std::to_string(status)));
  if (too_large) return failure(texts::kChatgptAuthTooLarge);
  if (!sent) return failure(head ? texts::kChatgptAuthRead : texts::kChatgptAuthConnect);
  if (sent->status < 200 || sent->status > 299)
    return failure(texts::fill(texts::kChatgptAuthStatus, std::to_string(sent->status)));
  auto parsed = json::parse(answer);
  if (!parsed) return failure(texts::kChatgptAuthFormat);
  auto replaced = account.replace_tokens(*parsed, false, *settings.clock);
  if (!replaced) return std::unexpected(replaced.error());
  return {};
}

}  // namespace

// Refreshed accounts whose write-back failed, by database and provider, with the stored
// value they replace. A rotating refresh token is spent at the service once used, so the
// renewed record is kept for this process and written again on the next request instead
// of being dropped.
namespace {
struct Unsaved {
  std::string replaces;
  chatgpt::Account account;
};
std::mutex unsaved_mutex;
std::map<std::pair<std::string, int64_t>, Unsaved> unsaved;
}  // namespace

Result<std::string> chatgpt_access_token(const std::filesystem::path& database, int64_t provider_id,
                                         const ChatgptSettings& settings) {
  // Held until the end of this call, whatever the outcome, so a refresh and its write-back
  // are never interleaved with another one (in this process or another).
  auto lock = chatgpt::lock_accounts(chatgpt::accounts_lock_path(database));
  if (!lock) return std::unexpected(lock.error());
  auto stored = chatgpt::stored_account(database, provider_id, true);
  if (!stored) return std::unexpected(stored.error());
  const std::pair<std::string, int64_t> slot{database.string(), provider_id};
  std::optional<chatgpt::Account> pending;
  {
    std::lock_guard guard(unsaved_mutex);
    if (auto it = unsaved.find(slot); it != unsaved.end()) {
      // Another writer replaced the row since: its record wins.
      if (it->second.replaces == *stored)
        pending = it->second.account;
      else
        unsaved.erase(it);
    }
  }
  auto account = pending ? Result<chatgpt::Account>(*pending) : chatgpt::decode_account(database, *stored);
  if (!account) return std::unexpected(account.error());
  if (account->access_token.empty() || account->refresh_token.empty()) return failure(texts::kChatgptSignedOut);

  int64_t now_ms = settings.clock->now_ms();
  int64_t now = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
  bool needs_refresh = account->expires_at <= now + kRefreshMargin;
  if (!needs_refresh && !pending) return account->access_token;

  if (needs_refresh) {
    auto refreshed = refresh(*account, settings);
    if (!refreshed) return std::unexpected(refreshed.error());
  }

  auto keep = [&] {
    std::lock_guard guard(unsaved_mutex);
    unsaved[slot] = Unsaved{*stored, *account};
  };
  std::string text = account->to_text();
  if (text.empty()) {
    keep();
    return account->access_token;
  }
  auto sealed = credentials::seal_credential(database, text, false);
  if (!sealed) {
    keep();
    return account->access_token;
  }
  auto conn = sqlite::open_store(common::stores::kApplication, database, sqlite::Open::ReadWrite);
  if (!conn) {
    keep();
    return account->access_token;
  }
  auto changed = conn->execute(
      "UPDATE providers SET api_key=?1, revision=COALESCE(revision,1)+1\n"
      "             WHERE id=?2 AND type='chatgpt-plan' AND enabled=1 AND api_key=?3",
      *sealed, provider_id, *stored);
  if (!changed) {
    keep();
    return account->access_token;
  }
  {
    std::lock_guard guard(unsaved_mutex);
    unsaved.erase(slot);
  }
  if (*changed != 1) return failure(texts::kChatgptChanged);
  return account->access_token;
}

}  // namespace tovira_app_server::chat_model
