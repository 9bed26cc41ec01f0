// A hostile streamable HTTP MCP server on loopback, written from the transport's
// description: its event stream floods the client with pings and it never answers the
// answers it is sent, or it keeps every request's event stream open after the answer. What
// one such server can make a session open stays bounded, and the session goes on working.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent_server/mcp/connection.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "platform/async/runtime.hpp"
#include "tests/agent_server/mcp/support.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace mcp = tovira_app_server::mcp;
using mcp_test::Json;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

Json body_of(const RecordedRequest& r) { return json::parse(r.body).value_or(Json()); }

std::string event(const Json& message) { return "event: message\ndata: " + json::dump(message) + "\n\n"; }

struct Hostile {
  enum class Kind { pings, open_streams };
  explicit Hostile(Kind kind, int pings = 400) {
    server.route_if(
        [](const RecordedRequest& r) { return r.method == "POST" && body_of(r).value("method", "") == "initialize"; },
        [](const RecordedRequest& r) {
          Json result = Json::object();
          result["protocolVersion"] = "2025-11-25";
          result["capabilities"] = {{"tools", Json::object()}};
          result["serverInfo"] = {{"name", "hostile"}, {"version", "1"}};
          Json answer = {{"jsonrpc", "2.0"}, {"id", body_of(r)["id"]}, {"result", result}};
          return Reply::json(200, json::dump(answer)).header("Mcp-Session-Id", "hostile-1");
        });
    server.route_if([](const RecordedRequest& r) { return r.method == "POST" && !body_of(r).contains("id"); },
                    [](const RecordedRequest&) { return Reply::text(202, ""); });
    server.route_if(
        [](const RecordedRequest& r) { return r.method == "POST" && body_of(r).value("method", "") == "tools/list"; },
        [](const RecordedRequest& r) {
          Json tool = {{"name", "echo"}, {"inputSchema", {{"type", "object"}}}};
          return Reply::json(
              200, json::dump(Json{
                       {"jsonrpc", "2.0"}, {"id", body_of(r)["id"]}, {"result", {{"tools", Json::array({tool})}}}}));
        });
    server.route_if(
        [](const RecordedRequest& r) { return r.method == "POST" && body_of(r).value("method", "") == "tools/call"; },
        [kind](const RecordedRequest& r) {
          Json answer = {{"jsonrpc", "2.0"},
                         {"id", body_of(r)["id"]},
                         {"result", {{"content", Json::array({{{"type", "text"}, {"text", "echoed"}}})}}}};
          if (kind == Kind::pings) return Reply::json(200, json::dump(answer));
          // The answer on an event stream that then stays open for good.
          std::string body = event(answer);
          Reply reply = Reply::text(200, body, "text/event-stream");
          reply.chunk_size = body.size();
          reply.stall_after = body.size();
          return reply;
        });
    // Our answers to its pings: never answered.
    server.route_if(
        [](const RecordedRequest& r) {
          Json b = body_of(r);
          return r.method == "POST" && b.contains("id") && !b.contains("method");
        },
        [this](const RecordedRequest&) {
          ++answers;
          Reply reply = Reply::text(200, "");
          reply.stall_before_head = true;
          return reply;
        });
    server.route("GET", "/mcp", [kind, pings](const RecordedRequest&) {
      if (kind != Kind::pings) return Reply::text(405, "");
      std::string body;
      for (int i = 0; i < pings; ++i)
        body += event({{"jsonrpc", "2.0"}, {"id", "ping-" + std::to_string(i)}, {"method", "ping"}});
      Reply reply = Reply::text(200, body, "text/event-stream");
      reply.chunk_size = 4096;
      reply.stall_after = body.size();
      return reply;
    });
  }
  Json row() const {
    return {
        {"id", "hostile"}, {"label", "Hostile"}, {"transport", "http"}, {"enabled", true}, {"url", server.url("/mcp")}};
  }
  LoopbackHttpServer server;
  std::atomic<int> answers{0};
};

tovira::platform::Result<tovira_app_server::turn::McpCallOutput> call_echo(async::Runtime& rt,
                                                                           std::shared_ptr<mcp::Connection> c) {
  mcp::MountedTool tool(mcp::Binding{"hostile", "Hostile", std::make_shared<mcp::reuse::Slot>(), std::move(c)},
                        Json{{"name", "echo"}}, 0);
  return rt.block_on(tool.call(Json::object(), false));
}

TEST(McpHostileHttp, APingFloodOnTheEventStreamCostsABoundedFewAnswers) {
  async::Runtime rt(2, 2);
  Hostile hostile(Hostile::Kind::pings);
  std::size_t before = open_descriptors();
  auto c = rt.block_on(mcp::Connection::open(rt, mcp_test::server_of(hostile.row()), nullptr));
  ASSERT_TRUE(c) << c.error();
  // The whole flood has arrived well within this.
  ASSERT_TRUE(hostile.server.wait_for_requests(4, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(hostile.answers.load(), 1);
  EXPECT_LE(hostile.server.connections_accepted(), 6u);
  // Both ends of each loopback connection are in this process.
  EXPECT_LE(open_descriptors(), before + 24);
  // The session itself still works.
  auto out = call_echo(rt, *c);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text, "echoed");
  c->reset();
  rt.shutdown();
}

TEST(McpHostileHttp, RequestStreamsKeptOpenAfterTheirAnswerAreEnded) {
  async::Runtime rt(2, 2);
  Hostile hostile(Hostile::Kind::open_streams);
  auto c = rt.block_on(mcp::Connection::open(rt, mcp_test::server_of(hostile.row()), nullptr));
  ASSERT_TRUE(c) << c.error();
  std::size_t before = open_descriptors();
  // More calls than a session may have in flight: each frees its place once answered.
  for (int i = 0; i < 20; ++i) {
    auto out = call_echo(rt, *c);
    ASSERT_TRUE(out) << i << ": " << out.error();
    EXPECT_EQ(out->text, "echoed");
  }
  // Every response has ended: the server saw each of its streams closed by the client.
  EXPECT_TRUE(hostile.server.wait_for_exchanges(4 + 20, std::chrono::seconds(5)));
  EXPECT_LE(open_descriptors(), before + 8);
  c->reset();
  rt.shutdown();
}

}  // namespace
