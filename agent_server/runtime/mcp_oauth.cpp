// The page's MCP sign-in requests, served off the request tables: a login waits for the
// authorization server's discovery and registration, which must not hold a table thread.
#include "agent_server/runtime/internal/methods.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/params.hpp"
#include "agent_server/runtime/mcp_oauth.hpp"

#include "agent_server/app_config/texts.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/oauth_manager.hpp"
#include "agent_server/mcp/oauth_requests.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace oauth = mcp::oauth;
using tovira::platform::Result;

namespace {

inline constexpr const char* kNoConfig = app_config::texts::kNoMcp;

// Whether the configuration's saved rows name the server.
Result<bool> saved_oauth_server(const mcp::Config& config, const std::string& key) {
  auto rows = config.read();
  if (!rows) return std::unexpected(rows.error());
  Json list = Json::array();
  for (auto& row : *rows) list.push_back(std::move(row));
  return oauth::has_oauth_row(list, key);
}

rpc::Answer<Json> answered(Result<Json> result) {
  if (!result) return std::unexpected(rpc::Error::internal(result.error().message));
  return std::move(*result);
}

async::Task<rpc::Answer<Json>> login(std::shared_ptr<oauth::Manager> manager, std::shared_ptr<mcp::Config> config,
                                     Json params) {
  // The rows are read on the blocking pool only for a login, which needs them.
  oauth::SavedServer saved = [config](const std::string& key) { return saved_oauth_server(*config, key); };
  auto result = co_await oauth::oauth_login(*manager, std::move(params), std::move(saved));
  co_return answered(std::move(result));
}

async::Task<rpc::Answer<Json>> status(std::shared_ptr<oauth::Manager> manager, Json params) {
  co_return answered(oauth::oauth_status(*manager, params));
}

async::Task<rpc::Answer<Json>> logout(std::shared_ptr<oauth::Manager> manager, Json params) {
  co_return answered(oauth::oauth_logout(*manager, params));
}

// The sign-in's own params, checked by the OAuth manager's readers before anything is asked
// of the server: the server's address and, for a login, the client's registration. Params
// they cannot read are the page's to mend.
template <bool login>
struct OAuthParams {
  Json params;
  static rpc::Answer<OAuthParams> read(rpc::Reader& r) {
    OAuthParams out{r.whole(Shape::object({
        rpc::required("url", Shape::of(kString)),
        rpc::optional("clientId", Shape::of(kString | kNull)),
        rpc::optional("clientSecret", Shape::of(kString | kNull)),
        rpc::optional("scope", Shape::of(kString | kNull)),
        rpc::optional("redirectPort", Shape::of(kInteger | kNull)),
    }))};
    if (r.describing()) return out;
    TRY(rpc::readable(oauth::server_address(out.params)));
    if (login) TRY(rpc::readable(oauth::Manager::parse_login(out.params)));
    return out;
  }
};
using LoginParams = OAuthParams<true>;
using ServerParams = OAuthParams<false>;

std::optional<rpc::Error> without_manager(const Call& c) {
  const auto& shared = shared_state(c.rt);
  if (shared.mcp_oauth && shared.mcp) return std::nullopt;
  return rpc::Error::invalid_params(kNoConfig);
}

}  // namespace

std::shared_ptr<oauth::Manager> make_mcp_oauth(const Path& home, const std::optional<Path>& database,
                                               async::Runtime& executor) {
  oauth::Settings settings;
  settings.database = database;
  Path file = database ? oauth::credential_path(*database) : home / "mcp-oauth.enc";
  return std::make_shared<oauth::Manager>(std::move(file), executor, std::move(settings));
}

void stop_mcp_oauth(const std::shared_ptr<oauth::Manager>& manager) {
  if (manager) manager->shutdown();
}

std::shared_ptr<oauth::Manager> SignIn::mcp_oauth() const { return shared_->mcp_oauth; }

void bind_mcp_oauth_methods(Rows& rows) {
  rows.bind<LoginParams, Json>("mcp/oauth/login",
                               [](const Call& c, LoginParams&& p) {
                                 const auto& shared = shared_state(c.rt);
                                 return deferred(login(shared.mcp_oauth, shared.mcp, std::move(p.params)));
                               })
      .refuses(without_manager)
      .answers(Shape::open_object({rpc::required("state", Shape::of(kString))}));
  rows.bind<ServerParams, Json>("mcp/oauth/status",
                                [](const Call& c, ServerParams&& p) {
                                  return deferred(status(shared_state(c.rt).mcp_oauth, std::move(p.params)));
                                })
      .refuses(without_manager)
      .answers(
          Shape::object({rpc::required("state", Shape::of(kString)), rpc::required("error", Shape::of(kString | kNull)),
                         rpc::required("expiresAt", Shape::of(kInteger | kNull))}));
  rows.bind<ServerParams, Json>("mcp/oauth/logout",
                                [](const Call& c, ServerParams&& p) {
                                  return deferred(logout(shared_state(c.rt).mcp_oauth, std::move(p.params)));
                                })
      .refuses(without_manager)
      .answers(Shape::object({rpc::required("disconnected", Shape::of(kBoolean))}));
}

void SignIn::cancel_mcp_oauth(std::string_view url) const {
  if (shared_->mcp_oauth) shared_->mcp_oauth->cancel(url);
}

}  // namespace tovira_app_server::runtime
