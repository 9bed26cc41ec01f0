// The MCP client's reading of a server's JSON-RPC messages over streamable HTTP: the server
// on loopback answers each POST with the next piece of the input (cut at "\xff\xfe"), as a
// JSON body or as server-sent events, and the client runs the handshake, lists the tools
// page by page and calls one, reading the result as the model would get it.
#include <memory>
#include <mutex>
#include <vector>

#include "agent_server/mcp/connection.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/redactor.hpp"
#include "agent_server/mcp/session.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http_server/http_server.hpp"
#include "tests/fuzz/support/target.hpp"

namespace async = tovira::platform::async;
namespace hs = tovira::platform::http_server;
namespace mcp = tovira_app_server::mcp;
using Json = tovira::platform::json::Json;
using namespace std::chrono_literals;

namespace {

struct Script {
  std::mutex mutex;
  std::vector<hs::Response> answers;
  std::size_t next = 0;

  hs::Response take() {
    std::lock_guard lock(mutex);
    if (next < answers.size()) return answers[next++];
    hs::Response none;
    none.status = 500;
    return none;
  }
};

struct Peer {
  async::Runtime rt{2, 2};
  hs::Listener listener;
  Script script;
  Peer() : listener(std::move(*hs::Listener::bind(rt.io_context().get_executor()))) { rt.spawn(accept_loop(this)); }

  static async::Task<void> serve(Peer* peer, hs::Connection connection) {
    for (;;) {
      auto request = co_await connection.read_request();
      if (!request) co_return;
      hs::Response answer;
      if (request->method == "POST") {
        answer = peer->script.take();
      } else {
        answer.status = 405;
      }
      if (!co_await connection.write(std::move(answer))) co_return;
    }
  }
  static async::Task<void> accept_loop(Peer* peer) {
    for (;;) {
      auto connection = co_await peer->listener.accept();
      if (!connection) co_return;
      peer->rt.spawn(serve(peer, std::move(*connection)));
    }
  }
};

Peer& peer() {
  static Peer* p = new Peer();  // left to the end of the process: its threads outlive main
  return *p;
}

hs::Response answer_of(std::string_view piece) {
  hs::Response r;
  tovira::fuzz::Bytes bytes(piece);
  std::uint8_t kind = bytes.byte();
  r.body = std::string(bytes.rest());
  // Mostly 200; now and then another status, which the client must take as a failure.
  r.status = (kind & 0x70) == 0x70 ? 200 + (kind & 0x0f) * 25 : 200;
  const char* type = (kind & 1) ? "text/event-stream" : "application/json";
  r.headers.emplace_back("Content-Type", type);
  if (kind & 2) r.headers.emplace_back("Mcp-Session-Id", "session-1");
  return r;
}

async::Task<void> client(async::Runtime& rt, mcp::Server server) {
  auto started = co_await mcp::Session::start(rt, server);
  if (!started) co_return;
  std::shared_ptr<mcp::Session> session = std::move(*started);
  (void)session->declares_tools();
  auto tools = co_await mcp::list_tools(*session, nullptr);
  if (tools) {
    mcp::Redactor redactor = mcp::Redactor::of({"sk-secret-value"});
    for (const auto& tool : *tools)
      if (auto name = tovira::platform::json::get_str(tool, "name"))
        (void)mcp::function_name(server.id, server.name(), std::string(*name), redactor);
    Json params = Json::object();
    params["name"] = "echo";
    params["arguments"] = Json::object();
    auto called = co_await session->request("tools/call", std::move(params));
    if (called) {
      (void)mcp::result_text(*called, false, redactor);
      (void)mcp::result_text(*called, true, redactor);
    }
  }
  session->cancel();
}

}  // namespace

TOVIRA_FUZZ_TARGET(mcp_rpc) {
  Peer& p = peer();
  {
    std::lock_guard lock(p.script.mutex);
    p.script.answers.clear();
    p.script.next = 0;
    tovira::fuzz::Bytes bytes(input);
    for (int i = 0; i < 24 && !bytes.empty(); ++i) p.script.answers.push_back(answer_of(bytes.piece("\xff\xfe")));
  }
  mcp::Server server;
  server.id = "fuzz";
  server.label = "Fuzz";
  server.transport = mcp::Transport::Http;
  server.enabled = true;
  server.url = "http://127.0.0.1:" + std::to_string(p.listener.port()) + "/mcp";
  p.rt.block_on(client(p.rt, std::move(server)));
}
