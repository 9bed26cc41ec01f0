// TLS with the test CA, and secrets kept out of every error text.
#include <fstream>

#include "tests/support/certs/test_ca.hpp"
#include "tests/platform/http/fixture.hpp"

namespace tovira::testing::http_client {
namespace {

// Starts loopback servers with TLS on and connects clients that do or do not trust their CA, then
// checks the error kind and how many requests got through to the server. tls_client trusts the
// test CA; make_client with default options does not. The last suite makes requests fail in
// several ways with secrets in the URL and headers, and searches the error text for them. It
// reuses closed_port from request_test.cpp for the connect case.
LoopbackHttpServer::Options tls_on() {
  LoopbackHttpServer::Options o;
  o.tls = true;
  return o;
}

TEST(HttpTls, TrustsTheExtraCa) {
  LoopbackHttpServer server(tls_on());
  server.route("POST", "/v1/chat", [](const RecordedRequest& r) { return Reply::json(200, r.body); });
  auto client = tls_client();
  // The certificate is checked against the host in the URL too, so it has to cover the address as
  // well as the name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto req = get(std::string("https://") + host + ":" + std::to_string(server.port()) + "/v1/chat");
    req.method = "POST";
    req.body = R"({"hello":"tls"})";
    auto r = client.fetch(req);
    ASSERT_TRUE(r) << host << ": " << r.error().message;
    EXPECT_EQ(r->body, req.body);
  }
}

TEST(HttpTls, RefusesTheServerWithoutTheCa) {
  LoopbackHttpServer server(tls_on());
  http::ClientOptions other;
  other.extra_ca_file = other_test_certificates().ca_file;
  // First no extra CA at all, then one that did not sign the server's certificate.
  for (auto options : {http::ClientOptions{}, other}) {
    auto client = make_client(options);
    auto r = client.fetch(get(server.url("/")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::tls);
    EXPECT_TRUE(r.error().message.starts_with("TLS failure with 127.0.0.1:" + std::to_string(server.port()) + ": "))
        << r.error().message;
    EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  }
  // The handshake fails before any HTTP is written, so the server has no request to record.
  EXPECT_EQ(server.request_count(), 0u);
}

// The store a client keeps for its new connections is the same trust for each of them: every
// connection is verified against it, a server of another CA is still refused after many good
// ones, and a client that does not trust the test CA never gains it from one that does.
TEST(HttpTls, EveryNewConnectionIsVerifiedAgainstTheStoreTheClientKeeps) {
  LoopbackHttpServer trusted(tls_on());
  trusted.route("GET", "/", [](const RecordedRequest&) { return Reply::text(200, "ok"); });
  LoopbackHttpServer::Options other_ca = tls_on();
  other_ca.other_ca = true;
  LoopbackHttpServer stranger(other_ca);
  auto client = tls_client();
  auto fresh = [](const LoopbackHttpServer& server) {
    auto req = get(server.url("/"));
    // Ends the connection after the response. Otherwise the next fetch could reuse it and skip the
    // handshake under test.
    req.headers.push_back({"Connection", "close"});
    return req;
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      auto r = client.fetch(fresh(trusted));
      ASSERT_TRUE(r) << round << "/" << i << ": " << r.error().message;
      EXPECT_EQ(r->body, "ok");
    }
    auto refused = client.fetch(fresh(stranger));
    ASSERT_FALSE(refused) << round;
    EXPECT_EQ(refused.error().kind, http::ErrorKind::tls) << refused.error().message;
    EXPECT_NE(refused.error().message.find("certificate"), std::string::npos) << refused.error().message;
  }
  // 3 rounds of 3 requests, each on its own connection.
  EXPECT_EQ(trusted.connections_accepted(), 9u);
  EXPECT_EQ(stranger.request_count(), 0u);

  auto untrusting = make_client();
  auto r = untrusting.fetch(fresh(trusted));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::tls) << r.error().message;
  // Still the 9 from the trusting client: this one gave up in the handshake.
  EXPECT_EQ(trusted.request_count(), 9u);
}

TEST(HttpTls, PlainClientToTlsServerAndBack) {
  LoopbackHttpServer tls_server(tls_on());
  LoopbackHttpServer plain;
  auto client = tls_client();
  // http to a TLS port: the server cannot read a request from it.
  auto a = client.fetch(get("http://127.0.0.1:" + std::to_string(tls_server.port()) + "/"));
  EXPECT_FALSE(a);
  // https to a plain port: the handshake fails.
  auto b = client.fetch(get("https://127.0.0.1:" + std::to_string(plain.port()) + "/"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, http::ErrorKind::tls);
}

TEST(HttpTls, BadCaFileFailsAtCreation) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("tovira-http-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream is destroyed at the end of the statement, which closes the file before
  // create reads it.
  std::ofstream(dir / "empty.pem") << "not a certificate\n";
  for (auto path : {dir / "missing.pem", dir / "empty.pem"}) {
    auto c = http::Client::create({.extra_ca_file = path});
    ASSERT_FALSE(c) << path;
    EXPECT_EQ(c.error().kind, http::ErrorKind::tls);
  }
  std::filesystem::remove_all(dir);
}

// Every way a request can fail, each carrying secrets in headers and in the URL.
struct SecretCase {
  // Names the test and also picks the route when kind is other: redirect_loop goes to /loop,
  // anything else to /cut.
  const char* name;
  http::ErrorKind kind;
};

class HttpSecrets : public ::testing::TestWithParam<SecretCase> {};

TEST_P(HttpSecrets, NeverInErrorTexts) {
  const auto& c = GetParam();
  // Both secrets contain SECRET, so a search for that word also finds a shortened copy that still
  // holds it.
  const std::string bearer = "sk-live-SECRET-0123456789";
  const std::string api_key = "AIzaSECRETKEY987";
  LoopbackHttpServer server(c.kind == http::ErrorKind::tls ? tls_on() : LoopbackHttpServer::Options{});
  server.route("GET", "/big", [](const RecordedRequest&) { return Reply::text(200, pattern(5000)); });
  server.route("GET", "/stall", [](const RecordedRequest&) {
    Reply r;
    r.stall_before_head = true;
    return r;
  });
  // Location is the request's own target, query included, so the client is sent round until
  // max_redirects (2) runs out.
  server.route("GET", "/loop",
               [](const RecordedRequest& r) { return Reply::text(302, "").header("Location", r.target); });
  server.route("GET", "/cut", [](const RecordedRequest&) {
    Reply r = Reply::text(200, pattern(100));
    r.close_after = 10;
    return r;
  });

  std::string path = "/big";
  std::string base = server.base_url();
  auto client = make_client();
  http::Request req;
  switch (c.kind) {
    // Leaves the server unused, so its request count stays 0 in this case.
    case http::ErrorKind::connect: base = "http://127.0.0.1:" + std::to_string(closed_port()); break;
    case http::ErrorKind::timeout:
      path = "/stall";
      req.total_timeout = 200ms;
      break;
    case http::ErrorKind::tls: break;
    // The /big body has 5000 bytes, well over this limit.
    case http::ErrorKind::too_large: req.max_response_bytes = 100; break;
    case http::ErrorKind::cancelled: path = "/stall"; break;
    case http::ErrorKind::other: path = std::string(c.name) == "redirect_loop" ? "/loop" : "/cut"; break;
  }
  req.url = base + path + "?key=" + api_key;
  req.max_redirects = 2;
  req.headers = {{"Authorization", "Bearer " + bearer, true}, {"x-goog-api-key", api_key, true}};
  if (c.kind == http::ErrorKind::cancelled) {
    std::thread canceller([&] {
      // Waits until the server has the request, so the cancel meets a transfer under way and not
      // one yet to start.
      server.wait_for_requests(1, 10s);
      req.cancel.cancel();
    });
    auto r = client.fetch(req);
    // Joined before the checks, since a failing ASSERT returns from the function and the thread
    // must not still be joinable then.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << r.error().message;
    return;
  }
  auto r = client.fetch(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  // key= is the start of the query, so the query as a whole must be absent from the text, not just
  // its value.
  for (const auto& secret : {bearer, api_key, std::string("SECRET"), std::string("key=")}) {
    EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
  }
  // The secrets were sent where the request reached the server.
  if (server.request_count() > 0) {
    // Entry 0 is the first request; in the redirect loop more follow it. The connect and tls cases
    // record none and skip this.
    EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer " + bearer);
    EXPECT_EQ(server.requests().at(0).query, "key=" + api_key);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpSecrets,
                         ::testing::Values(SecretCase{"connect", http::ErrorKind::connect},
                                           SecretCase{"timeout", http::ErrorKind::timeout},
                                           SecretCase{"tls", http::ErrorKind::tls},
                                           SecretCase{"too_large", http::ErrorKind::too_large},
                                           SecretCase{"cancelled", http::ErrorKind::cancelled},
                                           SecretCase{"redirect_loop", http::ErrorKind::other},
                                           SecretCase{"cut_body", http::ErrorKind::other}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovira::testing::http_client
