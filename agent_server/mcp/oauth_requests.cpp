// The page's sign-in requests, answered by the OAuth manager.
#include "agent_server/mcp/oauth_requests.hpp"

#include "agent_server/mcp/oauth_texts.hpp"

namespace tovira_app_server::mcp::oauth {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using tovira::platform::Result;

bool has_oauth_row(const Json& rows, const std::string& key) {
  if (!rows.is_array()) return false;
  for (const Json& row : rows) {
    const Json* oauth = json::get(row, "oauth");
    auto transport = json::get_str(row, "transport");
    auto url = json::get_str(row, "url");
    if (!oauth || *oauth != Json(true) || transport != "http" || !url) continue;
    auto row_key = flow::resource_key(*url);
    if (row_key && *row_key == key) return true;
  }
  return false;
}

Result<std::string> server_address(const Json& params) {
  auto url = json::get_str(params, "url");
  // An empty address names no server, as a missing one does.
  if (!url || url->empty()) return std::unexpected(std::string(kNoUrl));
  return std::string(*url);
}

// The file is read at most once per manager, and then only under its lock: short work.
Result<Json> oauth_status(Manager& manager, const Json& params) { return manager.status(TRY(server_address(params))); }

Result<Json> oauth_logout(Manager& manager, const Json& params) { return manager.logout(TRY(server_address(params))); }

async::Task<Result<Json>> oauth_login(Manager manager, Json params, SavedServer saved) {
  auto address = server_address(params);
  if (!address) co_return std::unexpected(address.error());
  auto key = flow::resource_key(*address);
  if (!key) co_return std::unexpected(key.error());
  auto found = saved ? saved(*key) : Result<bool>(false);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(std::string(kNotSaved));
  auto login = Manager::parse_login(params);
  if (!login) co_return std::unexpected(login.error());
  Login given = std::move(*login);
  co_return co_await manager.begin(std::move(given));
}

}  // namespace tovira_app_server::mcp::oauth
