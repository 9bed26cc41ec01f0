// The page's MCP sign-in requests, served off the request tables: a login waits for the
// authorization server's discovery and registration, which must not hold a table thread.
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/mcp_oauth.hpp"

#include "agent_server/app_config/texts.hpp"
#include "agent_server/app_server/server.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/oauth_manager.hpp"
#include "agent_server/mcp/oauth_requests.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace oauth = mcp::oauth;

namespace {

inline constexpr const char* kNoConfig = app_config::texts::kNoMcp;

// Whether the configuration's saved rows name the server.
oauth::Outcome<bool> saved_oauth_server(const mcp::Config& config, const std::string& key) {
  auto rows = config.read();
  if (!rows) return std::unexpected(rows.error());
  Json list = Json::array();
  for (auto& row : *rows) list.push_back(std::move(row));
  return oauth::has_oauth_row(list, key);
}

Json response(const Json& id, oauth::Outcome<Json> result) {
  if (!result) return rpc::failure(id, rpc::ErrorCode::Internal, result.error());
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(*result);
  return out;
}

async::Task<Json> answer(std::shared_ptr<oauth::Manager> manager, std::shared_ptr<mcp::Config> config, Json id,
                         std::string method, Json params) {
  // The rows are read on the blocking pool only for a login, which needs them.
  oauth::SavedServer saved = [config](const std::string& key) { return saved_oauth_server(*config, key); };
  auto result = co_await oauth::oauth_request(*manager, std::move(method), std::move(params), std::move(saved));
  co_return response(id, std::move(result));
}

async::Task<Json> unavailable(Json id) { co_return rpc::failure(id, rpc::ErrorCode::InvalidParams, kNoConfig); }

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

std::optional<async::Task<Json>> SignIn::mcp_oauth_request(const rpc::Frame& frame) const {
  if (frame.kind != rpc::FrameKind::Request || !frame.request) return std::nullopt;
  const rpc::Request& request = *frame.request;
  if (!oauth::is_oauth_method(request.method)) return std::nullopt;
  if (!shared_->mcp_oauth || !shared_->mcp) return unavailable(request.id_json());
  return answer(shared_->mcp_oauth, shared_->mcp, request.id_json(), std::string(request.method), request.params);
}

void SignIn::cancel_mcp_oauth(std::string_view url) const {
  if (shared_->mcp_oauth) shared_->mcp_oauth->cancel(url);
}

}  // namespace tovira_app_server::runtime
