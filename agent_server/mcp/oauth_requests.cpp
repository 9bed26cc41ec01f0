// Routing of the page's sign-in requests to the OAuth manager.
#include "agent_server/mcp/oauth_requests.hpp"

#include "agent_server/mcp/oauth_texts.hpp"

namespace tovira_app_server::mcp::oauth {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;

bool is_oauth_method(std::string_view method) {
  return method == "mcp/oauth/login" || method == "mcp/oauth/status" || method == "mcp/oauth/logout";
}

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

async::Task<Outcome<Json>> oauth_request(Manager manager, std::string method, Json params, SavedServer saved) {
  auto url = json::get_str(params, "url");
  if (!url) co_return std::unexpected(std::string(kNoUrl));
  std::string address(*url);
  // The file is read at most once per manager, and then only under its lock: short work.
  if (method == "mcp/oauth/status") co_return manager.status(address);
  if (method == "mcp/oauth/logout") co_return manager.logout(address);
  if (method != "mcp/oauth/login") co_return std::unexpected(std::string(kUnknownMethod));
  auto key = flow::resource_key(address);
  if (!key) co_return std::unexpected(key.error());
  auto found = saved ? saved(*key) : Outcome<bool>(false);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(std::string(kNotSaved));
  auto login = Manager::parse_login(params);
  if (!login) co_return std::unexpected(login.error());
  Login given = std::move(*login);
  co_return co_await manager.begin(std::move(given));
}

}  // namespace tovira_app_server::mcp::oauth
