// Streamable HTTP against the SDK's own server on loopback: headers sent and their echo
// masked, a 401 naming its resource metadata, a redirect not followed, header rules.
#include <gtest/gtest.h>

#include <thread>

#include "agent_server/mcp/connection.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process/process.hpp"
#include "tests/agent_server/mcp/support.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace async = tovira::platform::async;
namespace process = tovira::platform::process;
namespace mcp = tovira_app_server::mcp;
namespace texts = tovira_app_server::mcp::texts;
using mcp_test::Json;

// Runs the MCP client against a Node server process started in a chosen behaviour and checks what
// comes back: the tool's output or the exact error text. A test takes an address from serve(),
// turns it into a server configuration with row() and connects with open(), which blocks on the
// fixture's runtime until the coroutine ends. The port travels through a file in the temporary
// home, because the child's output is discarded. Tests that need a token source or an access
// object call Connection or Session directly.
class McpHttp : public ::testing::Test {
 protected:
  McpHttp() : rt_(2, 2) {}
  ~McpHttp() override {
    // Drops the child handles while the runtime they were spawned on still runs; left to member
    // destruction they would go only after shutdown().
    servers_.clear();
    rt_.shutdown();
  }

  // Starts the SDK server with `behaviour` and gives its address.
  std::string serve(const std::string& behaviour) {
    // Named after the behaviour, so two servers in one test keep apart, as port-unauthorized and
    // port-redirect do. Starting the same behaviour twice in one test would find the first file
    // and return the old port.
    auto port_file = home_.path() / ("port-" + behaviour);
    process::SpawnOptions o;
    o.program = "node";
    o.args = {(mcp_test::servers_dir() / "sdk_server.mjs").string(), "http", port_file.string(), behaviour};
    o.env = process::Environment::inherit();
    o.stdout_mode = process::Stdio::Null;
    o.stderr_mode = process::Stdio::Null;
    auto child = process::Child::spawn(rt_.io_context().get_executor(), std::move(o));
    EXPECT_TRUE(child);
    servers_.push_back(std::move(*child));
    // Waits at most 500 × 20 ms = 10 s for the file to appear.
    for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A file can exist before its content is written, so the port is read a moment after the file
    // is first seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return "http://127.0.0.1:" + mcp_test::read_file(port_file) + "/mcp";
  }
  Json row(const std::string& url, Json headers = Json::object()) {
    return Json::object({{"id", "h"},
                         {"label", "Remote"},
                         {"transport", "http"},
                         {"enabled", true},
                         {"url", url},
                         {"headers", headers}});
  }
  // The null argument is where RefusedTokenIsRejectedAndTriedOnceMore passes its token source, so
  // rows opened here have none.
  tovira::platform::Result<std::shared_ptr<mcp::Connection>> open(const Json& r) {
    return rt_.block_on(mcp::Connection::open(rt_, mcp_test::server_of(r), nullptr));
  }

  async::Runtime rt_;
  tovira::testing::TempHome home_;
  std::vector<process::Child> servers_;
};

TEST_F(McpHttp, ListsAndCallsWithHeaderSecretMasked) {
  for (const char* behaviour : {"events", "json"}) {
    std::string url = serve(behaviour);
    auto c = open(row(url, Json::object({{"X-Api-Key", "hdr-secret-4242"}})));
    ASSERT_TRUE(c) << behaviour << ": " << c.error();
    auto [generation, tools] = (*c)->catalog();
    ASSERT_EQ(tools.size(), 2u);
    mcp::Binding binding{"h", "Remote", std::make_shared<mcp::reuse::Slot>(), *c};
    mcp::MountedTool reveal(binding, Json::object({{"name", "reveal"}}), generation);
    auto out = rt_.block_on(reveal.call(Json::object(), false));
    ASSERT_TRUE(out) << out.error();
    // The tool's text would carry the header value as the server received it, so the mask must be
    // applied to the result on its way back.
    EXPECT_EQ(out->text, "env= header=[REDACTED]") << behaviour;
  }
}

TEST_F(McpHttp, RefusalsOfTheServer) {
  std::string url = serve("unauthorized");
  auto started = rt_.block_on(mcp::Session::start(rt_, mcp_test::server_of(row(url))));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), texts::kAuthRequired);
  EXPECT_EQ(open(row(serve("redirect"))).error(), texts::kHttpHandshake);
}

TEST_F(McpHttp, UnauthorizedNamesItsResourceMetadata) {
  std::string url = serve("unauthorized");
  mcp::HttpAccess access;
  access.bearer_token = "old-token";
  // The test keeps its own hold on this cell, so it can read what the session wrote after the
  // start has failed.
  access.challenge = std::make_shared<std::optional<std::string>>();
  auto session = rt_.block_on(mcp::Session::start(rt_, mcp_test::server_of(row(url)), access));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), texts::kAuthRequired);
  auto origin = url.substr(0, url.size() - 4);
  EXPECT_EQ(*access.challenge, origin + "/.well-known/oauth-protected-resource");
}

// A sign-in stand-in: hands out numbered tokens and remembers which were refused.
class Tokens : public mcp::BearerSource {
 public:
  // Shares the refused list with the source that made it, so a reject() shows up in Tokens, and
  // is_current() turns false as soon as the token's own text is listed.
  struct Token : mcp::Bearer {
    std::string text;
    std::shared_ptr<std::vector<std::string>> refused;
    std::string access_token() const override { return text; }
    void reject() override { refused->push_back(text); }
    bool is_current() const override { return std::find(refused->begin(), refused->end(), text) == refused->end(); }
  };
  async::Task<tovira::platform::Result<std::shared_ptr<mcp::Bearer>>> bearer(std::string) override {
    auto t = std::make_shared<Token>();
    // Counted before use: the first token is token-1, and `handed` equals the number given out so
    // far.
    t->text = "token-" + std::to_string(++handed);
    t->refused = refused;
    co_return t;
  }
  int handed = 0;
  std::shared_ptr<std::vector<std::string>> refused = std::make_shared<std::vector<std::string>>();
};

TEST_F(McpHttp, RefusedTokenIsRejectedAndTriedOnceMore) {
  Json r = row(serve("unauthorized"));
  r["oauth"] = true;
  Tokens tokens;
  auto c = rt_.block_on(mcp::Connection::open(rt_, mcp_test::server_of(r), &tokens));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), texts::kAuthRequired);
  EXPECT_EQ(tokens.handed, 2);  // never a third attempt
  // The second refusal is reported as well, although no further attempt follows it.
  EXPECT_EQ(*tokens.refused, (std::vector<std::string>{"token-1", "token-2"}));
}

TEST_F(McpHttp, HeaderRules) {
  struct Case {
    Json headers;
    const char* error;
  };
  // Names are compared without regard to case: content-TYPE is reserved and X-Key clashes with
  // x-key. A blank in a name, and a line break or a character like 中 in a value, have error texts
  // of their own.
  const Case cases[] = {
      {Json::object({{"Mcp-Session-Id", "x"}}), texts::kHeaderReserved},
      {Json::object({{"content-TYPE", "x"}}), texts::kHeaderReserved},
      {Json::object({{"X-Key", "a"}, {"x-key", "b"}}), texts::kHeaderDuplicate},
      {Json::object({{"X Bad", "a"}}), texts::kHeaderName},
      {Json::object({{"X-Value", "中"}}), texts::kHeaderValue},
      {Json::object({{"X-Value", "a\nb"}}), texts::kHeaderValue},
  };
  for (const Case& k : cases) {
    // The error has to be the header rule's and not a failed connection, so no server is started
    // for this address.
    auto c = open(row("http://127.0.0.1:9/mcp", k.headers));
    ASSERT_FALSE(c) << k.headers.dump();
    EXPECT_EQ(c.error(), k.error) << k.headers.dump();
  }
}

}  // namespace
