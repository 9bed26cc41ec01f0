// The MCP configuration file as it is found on disk: read whole, narrowed to the servers a
// turn may mount, each row read, its endpoint checked and its fingerprint taken.
#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/server.hpp"
#include "platform/async/runtime.hpp"
#include "tests/fuzz/support/peer.hpp"
#include "tests/fuzz/support/target.hpp"

namespace async = tovira::platform::async;
namespace mcp = tovira_app_server::mcp;

TOVIRA_FUZZ_TARGET(mcp_config) {
  static async::Runtime* rt = new async::Runtime(1, 1, 1);  // left to the end of the process
  auto file = tovira::fuzz::scratch() / "mcp-servers.json";
  tovira::fuzz::write_file(file, input);
  mcp::Config config(file, *rt);
  auto rows = config.read();
  if (!rows) return;
  auto enabled = mcp::enabled_servers(*rows);
  for (const auto& [server, fingerprint] : enabled.servers) {
    (void)server.name();
    if (server.transport == mcp::Transport::Http) (void)mcp::endpoint(server.url);
  }
  for (const auto& row : *rows) {
    (void)mcp::fingerprint(row);
    if (auto server = mcp::Server::parse(row)) (void)mcp::endpoint(server->url);
  }
}
