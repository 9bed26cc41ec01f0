// Answers of an OAuth service over the flow's size cap, from a real loopback server: each
// step that reads a 2xx body reports the size, whether the body comes with a length that
// is already too large or in chunks that only grow past it.
#include <gtest/gtest.h>

#include <string>

#include "agent_server/mcp/oauth_flow.hpp"
#include "agent_server/mcp/oauth_texts.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {

namespace async = tovira::platform::async;
namespace oauth = tovira_app_server::mcp::oauth;
namespace flow = oauth::flow;
namespace texts = oauth::texts;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;

// A JSON document just over the cap.
std::string oversized() { return R"({"pad":")" + std::string(flow::kMaxBody, 'x') + R"("})"; }

Reply big(bool chunked) {
  // The padding alone fills kMaxBody and the JSON around it adds 10 characters, so the body is 10
  // bytes over. Without a chunk size the reply states its length up front.
  Reply r = Reply::json(200, oversized());
  if (chunked) r.chunk_size = 64 * 1024;  // no length: only the pieces tell the size
  return r;
}

TEST(OAuthLimits, AnswersOverTheCapAreReportedAsTooLargeAtEveryStep) {
  enum class Step { resource_metadata, server_metadata, token };
  struct Case {
    const char* name;
    Step step;
    bool chunked;
  };
  const Case cases[] = {
      {"protected-resource metadata with a length", Step::resource_metadata, false},
      {"protected-resource metadata in chunks", Step::resource_metadata, true},
      {"authorization-server metadata with a length", Step::server_metadata, false},
      {"authorization-server metadata in chunks", Step::server_metadata, true},
      {"token answer with a length", Step::token, false},
      {"token answer in chunks", Step::token, true},
  };
  async::Runtime rt(2, 2);
  auto client = flow::http_client().value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, so the routes and the port belong to that case alone; the
    // runtime and the client serve all of them.
    LoopbackHttpServer server;
    const std::string base = server.base_url();
    // The bare 401 names no metadata address, so discovery has to go to the well-known place that
    // ends in the endpoint's path.
    server.route("GET", "/mcp", [](const RecordedRequest&) { return Reply::text(401, ""); });
    // Sends the large body only in its own step. Otherwise a valid document names this same server
    // as the authorization server, so that discovery goes on to the next request.
    server.route("GET", "/.well-known/oauth-protected-resource/mcp", [&](const RecordedRequest&) {
      if (c.step == Step::resource_metadata) return big(c.chunked);
      return Reply::json(200, R"({"resource":")" + base + R"(/mcp","authorization_servers":[")" + base + R"("]})");
    });
    server.route("GET", "/.well-known/oauth-authorization-server", [&](const RecordedRequest&) {
      if (c.step == Step::server_metadata) return big(c.chunked);
      return Reply::json(200, R"({"issuer":")" + base + R"(","authorization_endpoint":")" + base +
                                  R"(/authorize","token_endpoint":")" + base +
                                  R"(/token","code_challenge_methods_supported":["S256"]})");
    });
    server.route("POST", "/token", [&](const RecordedRequest&) { return big(c.chunked); });

    std::string error;
    // The token step skips discovery: the endpoint, resource, method and client that exchange()
    // works from are set by hand.
    if (c.step == Step::token) {
      oauth::Record record;
      record.tokenEndpoint = base + "/token";
      record.resource = base + "/mcp";
      record.tokenAuth = "none";
      record.clientId = "client";
      auto done = rt.block_on(flow::exchange(*client, record, {{"grant_type", "refresh_token"}}));
      ASSERT_FALSE(done);
      // exchange() and discover() fail with different types, one holding `text` and the other
      // `message`, yet both must carry the same wording.
      error = done.error().text;
    } else {
      auto found = rt.block_on(flow::discover(*client, base + "/mcp"));
      ASSERT_FALSE(found);
      error = found.error().message;
    }
    EXPECT_EQ(error, texts::kTooLarge);
  }
  rt.shutdown();
}

}  // namespace
