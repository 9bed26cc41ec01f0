// Routing of the page's sign-in requests to the OAuth manager.
#include "agent_server/mcp/oauth_requests.hpp"

#include "agent_server/mcp/oauth_texts.hpp"

namespace tovira_app_server::mcp::oauth {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;

bool is_oauth_method(std::string_view method) {
  return method == "mcp/oauth/login" || method == "mcp/oauth/status" || method == "mcp/oauth/logout";
}

async::Task<Outcome<Json>> oauth_request(Manager manager, std::string method, Json params, SavedServer saved) {
  if (method == "mcp/oauth/login") {
    auto login = Manager::parse_login(params);
    if (!login) co_return std::unexpected(login.error());
    auto key = flow::resource_key(login->url);
    if (!key) co_return std::unexpected(key.error());
    if (!saved || !saved(*key)) co_return std::unexpected(std::string(kNotSaved));
    Login given = std::move(*login);
    co_return co_await manager.begin(std::move(given));
  }
  auto url = json::get_str(params, "url");
  std::string address = url ? std::string(*url) : std::string();
  // The file is read at most once per manager, and then only under its lock: short work.
  if (method == "mcp/oauth/status") co_return manager.status(address);
  co_return manager.logout(address);
}

}  // namespace tovira_app_server::mcp::oauth
