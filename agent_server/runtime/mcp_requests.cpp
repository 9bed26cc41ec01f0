// The page's MCP requests, served off the request tables: they read and write the server
// file on the blocking pool and a test talks to the server itself.
#include "agent_server/common/texts.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/requests.hpp"
#include "agent_server/runtime/internal/methods.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/params.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;
using tovira::platform::Result;

namespace {

using rpc::optional;
using rpc::required;

// One server row as the page edits it; stored credential values come and go as a marker.
Shape server_row() {
  return Shape::open_object({required("id", Shape::of(kString)), required("label", Shape::of(kString)),
                             required("transport", Shape::of(kString)), required("enabled", Shape::of(kBoolean))});
}

struct WriteParams {
  Json servers;                  // null when missing
  std::optional<Json> expected;  // the rows as the page read them; none: replaced whatever they are
  static rpc::Answer<WriteParams> read(rpc::Reader& r) {
    const Json* servers = r.member("servers", Shape::array_of(server_row()), true);
    const Json* expected = r.member("expectedServers", Shape::array_of(server_row()));
    return WriteParams{servers ? *servers : Json(),
                       expected && expected->is_array() ? std::optional<Json>(*expected) : std::nullopt};
  }
};

struct ProbeParams {
  std::optional<Json> server;
  // The whole params: with a paired phone, a test may name one of the phone's connections.
  Json params;
  static rpc::Answer<ProbeParams> read(rpc::Reader& r) {
    const Json* server = r.member("server", server_row(), true);
    return ProbeParams{server ? std::optional<Json>(*server) : std::nullopt, r.describing() ? Json() : r.value()};
  }
};

async::Task<rpc::Answer<Json>> answered(async::Task<Result<Json>> task) {
  auto result = co_await std::move(task);
  if (!result) co_return std::unexpected(rpc::Error::invalid_params(result.error().message));
  co_return std::move(*result);
}

// A runtime the host gave no server file knows no MCP servers to read, write or test.
std::optional<rpc::Error> without_config(const Call& c) {
  if (shared_state(c.rt).mcp) return std::nullopt;
  return rpc::Error::invalid_params(common::texts::kNoMcpConfig);
}

Shape servers() { return Shape::object({required("servers", Shape::array_of(server_row()))}); }

}  // namespace

// A chat's turns mount no MCP servers.
std::shared_ptr<mcp::Config> Stores::mcp_config() const { return rt_.channel_mark_ ? nullptr : rt_.shared_->mcp; }

void bind_mcp_methods(Rows& rows) {
  rows.bind<rpc::NoParams, Json>("mcp/read",
                                 [](const Call& c, const rpc::NoParams&) {
                                   return deferred(answered(mcp::page_read(shared_state(c.rt).mcp)));
                                 })
      .refuses(without_config)
      .answers(servers());
  rows.bind<WriteParams, Json>("mcp/write",
                               [](const Call& c, WriteParams&& p) {
                                 return deferred(answered(mcp::page_write(shared_state(c.rt).mcp, std::move(p.servers),
                                                                          std::move(p.expected))));
                               })
      .refuses(without_config)
      .answers(servers());
  rows.bind<ProbeParams, Json>("mcp/probe",
                               [](const Call& c, ProbeParams&& p) {
                                 return deferred(answered(mcp::page_probe(shared_state(c.rt).mcp, std::move(p.server),
                                                                          std::move(p.params))));
                               })
      .refuses(without_config)
      .answers(Shape::open_object({required("ok", Shape::of(kBoolean)), optional("error", Shape::of(kString)),
                                   required("durationMs", Shape::of(kInteger))}));
}

}  // namespace tovira_app_server::runtime
