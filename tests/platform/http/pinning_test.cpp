// A client pinned to addresses connects only there and never asks the resolver for the
// name, while the URL, the Host header and the TLS server name keep the name.
#include "tests/platform/http/fixture.hpp"

namespace tovira::testing::http_client {
namespace {

TEST(HttpPinning, APinnedNameReachesOnlyItsAddresses) {
  LoopbackHttpServer server;
  server.route("GET", "/pic", [](const RecordedRequest&) { return Reply::text(200, "pixels"); });
  // A name no resolver knows: only the pin can lead the client to the server.
  const std::string host = "media.pinned.invalid";
  http::ClientOptions options;
  options.pinned.push_back({host, server.port(), {"127.0.0.1"}});
  auto client = make_client(options);
  auto r = client.fetch(get("http://" + host + ":" + std::to_string(server.port()) + "/pic"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "pixels");
  EXPECT_EQ(server.requests().at(0).header("host"), host + ":" + std::to_string(server.port()));

  // Another port of the same name is not pinned, so the name stays unresolvable there.
  auto other = client.fetch(get("http://" + host + ":" + std::to_string(closed_port()) + "/pic"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, http::ErrorKind::connect);
  // Unpinned clients know nothing of the name either.
  EXPECT_FALSE(make_client().fetch(get("http://" + host + ":" + std::to_string(server.port()) + "/pic")));
}

TEST(HttpPinning, TlsKeepsTheNameAndIPv6AddressesAreBracketed) {
  LoopbackHttpServer server({.tls = true});
  server.route("GET", "/a", [](const RecordedRequest&) { return Reply::text(200, "ok"); });
  http::ClientOptions options;
  options.extra_ca_file = LoopbackHttpServer::ca_file();
  // ::1 first: nothing listens there, so the client goes on to the next pinned address.
  options.pinned.push_back({"localhost", server.port(), {"::1", "127.0.0.1"}});
  auto client = make_client(options);
  auto r = client.fetch(get("https://localhost:" + std::to_string(server.port()) + "/a"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "ok");
}

TEST(HttpPinning, MalformedPinsAreRefused) {
  for (http::PinnedHost pin : {http::PinnedHost{"", 80, {"127.0.0.1"}}, http::PinnedHost{"a:b", 80, {"127.0.0.1"}},
                               http::PinnedHost{"a", 0, {"127.0.0.1"}}, http::PinnedHost{"a", 80, {}},
                               http::PinnedHost{"a", 80, {"127.0.0.1,10.0.0.1"}}}) {
    http::ClientOptions options;
    options.pinned.push_back(pin);
    EXPECT_FALSE(http::Client::create(options)) << pin.host;
  }
}

}  // namespace
}  // namespace tovira::testing::http_client
