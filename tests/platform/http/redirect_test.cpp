// Redirects: returned as they are unless asked for; when followed, counted, method
// rewritten as browsers do, and secrets kept to their origin.
#include "tests/platform/http/fixture.hpp"

namespace tovira::testing::http_client {
namespace {

Reply redirect(int status, std::string location) {
  Reply r = Reply::text(status, "moved");
  r.header("Location", std::move(location));
  return r;
}

TEST(HttpRedirect, NotFollowedByDefault) {
  LoopbackHttpServer server;
  server.route("GET", "/old", [](const RecordedRequest&) { return redirect(302, "/new"); });
  server.route("GET", "/new", [](const RecordedRequest&) { return Reply::text(200, "new"); });
  auto client = make_client();
  auto r = client.fetch(get(server.url("/old")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.get("location"), "/new");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpRedirect, FollowsAChainUpToTheLimit) {
  LoopbackHttpServer server;
  for (int i = 0; i < 3; ++i) {
    server.route("GET", "/r" + std::to_string(i),
                 [i](const RecordedRequest&) { return redirect(301 + (i % 2) * 6, "/r" + std::to_string(i + 1)); });
  }
  server.route("GET", "/r3", [](const RecordedRequest&) { return Reply::text(200, "end"); });
  auto client = make_client();
  auto req = get(server.url("/r0"));
  req.max_redirects = 3;
  std::vector<int> heads;
  std::string body;
  auto r = client.send(req, {[&](const http::ResponseHead& h) { heads.push_back(h.status); },
                             [&](std::string_view b) {
                               body += b;
                               return true;
                             }});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, server.url("/r3"));
  // Only the final response reaches the handlers.
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_EQ(body, "end");
  EXPECT_EQ(server.request_count(), 4u);

  req.max_redirects = 2;
  auto over = client.fetch(req);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, http::ErrorKind::other);
  EXPECT_EQ(over.error().message, "too many redirects (more than 2) at 127.0.0.1:" + std::to_string(server.port()));
}

struct MethodRewrite {
  int status;
  const char* method;
  const char* method_after;
  bool body_kept;
};

class HttpRedirectMethod : public ::testing::TestWithParam<MethodRewrite> {};

TEST_P(HttpRedirectMethod, RewritesLikeBrowsers) {
  const auto& c = GetParam();
  LoopbackHttpServer server;
  server.route("*", "/from", [&](const RecordedRequest&) { return redirect(c.status, "/to"); });
  server.route("*", "/to", [](const RecordedRequest&) { return Reply::text(200, "ok"); });
  auto client = make_client();
  auto req = get(server.url("/from"));
  req.method = c.method;
  req.body = R"({"x":1})";
  req.headers.push_back({"Content-Type", "application/json"});
  req.max_redirects = 1;
  auto r = client.fetch(req);
  ASSERT_TRUE(r) << r.error().message;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, c.method_after);
  EXPECT_EQ(seen[1].body, c.body_kept ? req.body : "");
  EXPECT_EQ(seen[1].header("content-type").has_value(), c.body_kept);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpRedirectMethod,
    ::testing::Values(MethodRewrite{301, "POST", "GET", false}, MethodRewrite{302, "POST", "GET", false},
                      MethodRewrite{303, "POST", "GET", false}, MethodRewrite{303, "PUT", "GET", false},
                      MethodRewrite{307, "POST", "POST", true}, MethodRewrite{308, "PUT", "PUT", true},
                      MethodRewrite{302, "PUT", "PUT", true}),
    [](const auto& info) { return std::to_string(info.param.status) + "_" + info.param.method; });

TEST(HttpRedirect, SecretHeadersStayWithTheirOrigin) {
  LoopbackHttpServer other;  // another port: another origin
  other.route("GET", "/landing", [](const RecordedRequest&) { return Reply::text(200, "other"); });
  LoopbackHttpServer server;
  server.route("GET", "/same", [](const RecordedRequest&) { return redirect(302, "/landing"); });
  server.route("GET", "/landing", [](const RecordedRequest&) { return Reply::text(200, "same"); });
  server.route("GET", "/away", [&](const RecordedRequest&) { return redirect(307, other.url("/landing")); });
  auto client = make_client();
  auto make = [&](const char* path) {
    auto req = get(server.url(path));
    req.max_redirects = 1;
    req.headers.push_back({"Authorization", "Bearer sk-live-123", true});
    req.headers.push_back({"x-api-key", "key-456", true});
    req.headers.push_back({"X-Client", "tovira"});
    return req;
  };

  ASSERT_EQ(client.fetch(make("/same")).value().body, "same");
  auto at_same = server.requests().back();
  EXPECT_EQ(at_same.path, "/landing");
  EXPECT_EQ(at_same.header("authorization"), "Bearer sk-live-123");
  EXPECT_EQ(at_same.header("x-api-key"), "key-456");

  ASSERT_EQ(client.fetch(make("/away")).value().body, "other");
  ASSERT_EQ(other.request_count(), 1u);
  auto at_other = other.requests().at(0);
  EXPECT_FALSE(at_other.header("authorization"));
  EXPECT_FALSE(at_other.header("x-api-key"));
  EXPECT_EQ(at_other.header("x-client"), "tovira");
}

TEST(HttpRedirect, OnlyHttpAndHttpsTargets) {
  LoopbackHttpServer server;
  server.route("GET", "/ftp", [](const RecordedRequest&) { return redirect(302, "ftp://127.0.0.1/x"); });
  auto client = make_client();
  auto req = get(server.url("/ftp"));
  req.max_redirects = 3;
  auto r = client.fetch(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::other);
  EXPECT_EQ(r.error().message, "redirect from 127.0.0.1:" + std::to_string(server.port()) +
                                   " refused: unsupported URL scheme (only http and https)");
}

}  // namespace
}  // namespace tovira::testing::http_client
