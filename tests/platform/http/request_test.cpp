// Requests and responses against a real loopback server: methods, headers, bodies,
// statuses, and what goes on the wire.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/platform/http/fixture.hpp"

namespace tovira::testing::http_client {

// Runs a real client against a LoopbackHttpServer in the same process and compares both ends: what
// fetch returned, and what the server recorded. Two table-driven suites cover the methods and the
// requests refused before sending; the rest are single tests. A route must be registered before
// the fetch that needs it, and the recorded requests are read after that fetch. Connection
// failures need a port where nothing listens: closed_port binds to one the kernel picks, reads its
// number and closes the socket again.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port stays 0 and bind lets the kernel pick a free port; getsockname then writes
  // the chosen one back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

TEST(HttpRequest, GetReturnsStatusHeadersAndBody) {
  LoopbackHttpServer server;
  server.route("GET", "/v1/items", [](const RecordedRequest&) {
    return Reply::json(200, R"({"ok":true})").header("X-Trace", "t1").header("X-Trace", "t2");
  });
  auto client = make_client();
  auto req = get(server.url("/v1/items?limit=2&q=a%20b"));
  req.headers.push_back({"Accept", "application/json"});
  req.headers.push_back({"X-Empty", ""});
  auto r = client.fetch(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->headers.get("content-type"), "application/json");
  EXPECT_EQ(r->headers.get("CONTENT-LENGTH"), "11");
  EXPECT_EQ(r->headers.get_all("x-trace"), (std::vector<std::string_view>{"t1", "t2"}));
  EXPECT_FALSE(r->headers.get("x-missing"));
  EXPECT_EQ(r->url, req.url);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/items");
  // The escape %20 goes out as written, neither decoded nor escaped again to %2520.
  EXPECT_EQ(seen[0].query, "limit=2&q=a%20b");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  // A missing header would not compare equal to an empty string, so this proves the header was
  // sent. libcurl drops a header handed over as a bare "Name:", so an empty value needs its own
  // handling.
  EXPECT_EQ(seen[0].header("x-empty"), "");
  EXPECT_EQ(seen[0].body, "");
  // Nothing we did not ask for: no user agent, no compression, no proxy headers.
  EXPECT_FALSE(seen[0].header("user-agent"));
  EXPECT_FALSE(seen[0].header("accept-encoding"));
}

struct MethodCase {
  const char* method;
  std::string body;
  std::string expect_body_at_server;
};

class HttpMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(HttpMethods, MethodAndBodyReachTheServer) {
  const auto& c = GetParam();
  LoopbackHttpServer server;
  server.route("*", "/m", [](const RecordedRequest& r) { return Reply::text(201, "echo:" + r.body); });
  auto client = make_client();
  http::Request req = get(server.url("/m"));
  req.method = c.method;
  req.body = c.body;
  auto r = client.fetch(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  // A HEAD response has no body even though the handler returns "echo:". For POST with {"a":1} the
  // client must get echo:{"a":1}, and for a POST with an empty body just "echo:".
  EXPECT_EQ(r->body, std::string(c.method) == "HEAD" ? "" : "echo:" + c.expect_body_at_server);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, c.method);
  EXPECT_EQ(seen[0].body, c.expect_body_at_server);
  // curl's form content type is never added on our behalf.
  EXPECT_FALSE(seen[0].header("content-type"));
}

INSTANTIATE_TEST_SUITE_P(Table, HttpMethods,
                         ::testing::Values(MethodCase{"GET", "", ""}, MethodCase{"POST", R"({"a":1})", R"({"a":1})"},
                                           MethodCase{"POST", "", ""}, MethodCase{"PUT", "put-body", "put-body"},
                                           MethodCase{"PATCH", "p", "p"}, MethodCase{"DELETE", "", ""},
                                           MethodCase{"DELETE", "why", "why"}, MethodCase{"OPTIONS", "", ""},
                                           MethodCase{"HEAD", "", ""}),
                         [](const auto& info) {
                           // POST and DELETE each appear with and without a body, and the names in
                           // a suite must be unique: the POST rows become POST_with_body and POST.
                           return std::string(info.param.method) + (info.param.body.empty() ? "" : "_with_body");
                         });

// Bodies of every size, large ones through a larger upload buffer, one after the other on the
// client's reused transfers: each arrives whole, and none waits for a "100 Continue".
TEST(HttpRequest, LargePostGoesOutWithoutExpectContinue) {
  LoopbackHttpServer server;
  server.route("POST", "/up", [](const RecordedRequest& r) { return Reply::text(200, std::to_string(r.body.size())); });
  auto client = make_client();
  // Large and small bodies are mixed so that settings left on a reused transfer by one size would
  // spoil the next. The last two, 65537 and 65536 bytes, sit at the edge of 64 KiB, libcurl's
  // default upload buffer.
  const std::size_t sizes[] = {3 * 1024 * 1024, 100 * 1024, 10, 600 * 1024, 64 * 1024 + 1, 64 * 1024};
  for (std::size_t size : sizes) {
    http::Request req = get(server.url("/up"));
    req.method = "POST";
    req.body = pattern(size);
    req.headers.push_back({"Content-Type", "application/octet-stream"});
    auto r = client.fetch(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, std::to_string(req.body.size()));
    auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().body, req.body) << size;
    EXPECT_EQ(seen.back().header("content-type"), "application/octet-stream");
    // libcurl adds Expect: 100-continue to large HTTP/1.1 uploads unless told not to, and then
    // waits for the server's go-ahead.
    EXPECT_FALSE(seen.back().header("expect"));
  }
}

TEST(HttpRequest, ErrorStatusesAreResponses) {
  LoopbackHttpServer server;
  server.route("GET", "/busy", [](const RecordedRequest&) {
    return Reply::json(429, R"({"error":"slow down"})").header("Retry-After", "7");
  });
  auto client = make_client();
  // An HTTP error status still makes a successful fetch; only the status tells. /nowhere has no
  // route, so the server itself answers 404.
  for (const char* path : {"/busy", "/nowhere"}) {
    auto r = client.fetch(get(server.url(path)));
    ASSERT_TRUE(r) << r.error().message;
    if (std::string(path) == "/busy") {
      EXPECT_EQ(r->status, 429);
      EXPECT_EQ(r->headers.get("retry-after"), "7");
      EXPECT_EQ(r->body, R"({"error":"slow down"})");
    } else {
      EXPECT_EQ(r->status, 404);
    }
  }
}

TEST(HttpRequest, ConnectionsAreReused) {
  LoopbackHttpServer server;
  server.route("GET", "/x", [](const RecordedRequest&) { return Reply::text(200, "x"); });
  auto client = make_client();
  // fetch returns only once the response is complete, so each request finds the connection of the
  // one before idle and can reuse it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.fetch(get(server.url("/x"))));
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpRequest, UserAgentFromOptions) {
  LoopbackHttpServer server;
  auto client = make_client({.user_agent = "tovira-test/1"});
  ASSERT_TRUE(client.fetch(get(server.url("/"))));
  EXPECT_EQ(server.requests().at(0).header("user-agent"), "tovira-test/1");
}

struct RefusedCase {
  const char* name;
  http::Request request;
  // Compared as a whole, so a URL, query or header value that slipped into the text would fail the
  // case.
  const char* message;
};

class HttpRefused : public ::testing::TestWithParam<RefusedCase> {};

// No server runs here: kind other, not connect, shows that the request was refused by a check
// rather than by a failed connection.
TEST_P(HttpRefused, BeforeAnythingIsSent) {
  auto client = make_client();
  auto r = client.fetch(GetParam().request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::other);
  EXPECT_EQ(r.error().message, GetParam().message);
}

http::Request with(std::string url, std::string method = "GET", std::vector<http::Header> headers = {}) {
  http::Request r;
  r.url = std::move(url);
  r.method = std::move(method);
  r.headers = std::move(headers);
  return r;
}

// A line break in a header value would start a header of its own on the wire, so it is refused.
// The error names X-A but not its value; for a header marked secret (the third field, true) it
// leaves out the name as well.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpRefused,
    ::testing::Values(
        RefusedCase{"not_a_url", with("not a url?key=hidden"), "invalid URL"},
        RefusedCase{"ftp", with("ftp://127.0.0.1/file?key=hidden"), "unsupported URL scheme (only http and https)"},
        RefusedCase{"file", with("file:///etc/passwd"), "invalid URL"},
        RefusedCase{"bad_method", with("http://127.0.0.1:1/", "GE T"), "invalid request method"},
        RefusedCase{"header_injection", with("http://127.0.0.1:1/", "GET", {{"X-A", "v\r\nX-Injected: 1"}}),
                    "invalid value for request header X-A"},
        RefusedCase{"secret_header_injection",
                    with("http://127.0.0.1:1/", "GET", {{"Authorization", "Bearer k\nX: y", true}}),
                    "invalid value for a secret request header"},
        RefusedCase{"bad_header_name", with("http://127.0.0.1:1/", "GET", {{"X A", "v"}}),
                    "invalid request header name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpRequest, ConnectionRefusedIsAConnectError) {
  auto client = make_client();
  auto port = closed_port();
  auto r = client.fetch(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::connect);
  EXPECT_TRUE(r.error().message.starts_with("could not connect to 127.0.0.1:" + std::to_string(port)))
      << r.error().message;
  EXPECT_EQ(http::kind_name(r.error().kind), "connect");
}

// Each request's target (what its errors name, what redirects compare) is that of its own
// URL, however the thread's earlier requests went: the same URL again, another one, an
// invalid one in between.
TEST(HttpRequest, EachRequestHasItsOwnUrlsTarget) {
  LoopbackHttpServer server;
  server.route("GET", "/ok", [](const RecordedRequest&) { return Reply::json(200, "{}"); });
  auto client = make_client();
  auto first = closed_port();
  auto second = closed_port();
  // The "could not connect to …" prefix of the error, up to the port's last digit.
  auto refused_at = [&](std::uint16_t port) {
    auto r = client.fetch(get("http://127.0.0.1:" + std::to_string(port) + "/?key=k" + std::to_string(port)));
    if (r) return std::string("answered");
    const std::string& m = r.error().message;
    std::size_t end = m.find("127.0.0.1:");
    if (end == std::string::npos) return m;
    end += 10;
    while (end < m.size() && std::isdigit(static_cast<unsigned char>(m[end]))) ++end;
    return m.substr(0, end);
  };
  std::string named_first = "could not connect to 127.0.0.1:" + std::to_string(first);
  std::string named_second = "could not connect to 127.0.0.1:" + std::to_string(second);
  // The second round repeats the sequence right after a refused ftp URL, so the first port's
  // target must also replace whatever that one left behind.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(refused_at(first), named_first);
    EXPECT_EQ(refused_at(first), named_first);
    auto ok = client.fetch(get(server.url("/ok")));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(refused_at(second), named_second);
    auto invalid = client.fetch(with("not a url?key=hidden"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, "invalid URL");
    auto ftp = client.fetch(with("ftp://127.0.0.1/file"));
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().message, "unsupported URL scheme (only http and https)");
  }
  // One /ok per round; the other requests go to closed ports or are refused.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpRequest, DescribeHidesSecretsQueryAndUserInfo) {
  http::Request r = with("https://user:pw@api.example.test:8443/v1/chat?key=abc#frag", "POST",
                         {{"Authorization", "Bearer sk-123", true}, {"Accept", "text/event-stream"}});
  r.body = "{}";
  // User info, query and fragment are gone while the port stays. The secret header keeps its name
  // but not its value, and the body is given by size: {} is 2 bytes.
  EXPECT_EQ(http::describe(r),
            "POST https://api.example.test:8443/v1/chat\n"
            "Authorization: [secret]\n"
            "Accept: text/event-stream\n"
            "(body 2 bytes)");
}

}  // namespace
}  // namespace tovira::testing::http_client
