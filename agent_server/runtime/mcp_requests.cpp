// The page's MCP requests, served off the request tables: they read and write the server
// file on the blocking pool and a test talks to the server itself.
#include "agent_server/app_server/server.hpp"
#include "agent_server/common/texts.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/requests.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;

namespace {

async::Task<Json> refuse(Json id) {
  co_return rpc::failure(id, rpc::ErrorCode::InvalidParams, common::texts::kNoMcpConfig);
}

async::Task<Json> answer(std::shared_ptr<mcp::Config> config, Json id, std::string method, Json params) {
  auto result = co_await mcp::page_request(std::move(config), std::move(method), std::move(params));
  if (!result) co_return rpc::failure(id, rpc::ErrorCode::InvalidParams, result.error());
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = std::move(id);
  response["result"] = std::move(*result);
  co_return response;
}

}  // namespace

// A chat's turns mount no MCP servers.
std::shared_ptr<mcp::Config> Runtime::mcp_config() const { return channel_mark_ ? nullptr : shared_->mcp; }

std::optional<async::Task<Json>> HostRequests::mcp_request(const rpc::Frame& frame) const {
  if (frame.kind != rpc::FrameKind::Request || !frame.request) return std::nullopt;
  const rpc::Request& request = *frame.request;
  if (!mcp::is_page_method(request.method)) return std::nullopt;
  // A runtime the host gave no server file knows no MCP servers to read, write or test.
  if (!shared_->mcp) return refuse(request.id_json());
  return answer(shared_->mcp, request.id_json(), request.method, request.params);
}

}  // namespace tovira_app_server::runtime
