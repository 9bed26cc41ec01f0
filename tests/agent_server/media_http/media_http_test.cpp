// The media plumbing against real loopback servers: the address rules, the bounded body
// reader, and the guarded download (own origin with the service client, other origins only
// over HTTPS at public addresses, pinned to the addresses checked).
#include "agent_server/media_http/media_http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent_server/media_http/texts.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {

namespace media = tovira_app_server::media_http;
namespace texts = tovira_app_server::media_http::texts;
namespace http = tovira::platform::http;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;

// Each pair is a literal address and whether it may be contacted. Many sit right at the edge of a
// reserved range, so a wrong prefix length shows up as a failed row.
TEST(MediaAddresses, PublicRanges) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"8.8.8.8", true},
      {"100.63.255.255", true},
      {"100.128.0.1", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"192.0.2.5", false},
      {"192.0.0.5", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"0.1.2.3", false},
      {"10.1.1.1", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.168.0.1", false},
      {"198.51.100.1", false},
      {"203.0.113.9", false},
      {"::1", false},
      {"[::1]", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"fd00::1", false},
      {"fe80::1", false},
      {"2001:4860::1", true},
      {"2002::1", false},
      {"2001:1ff::1", false},
      {"2001:200::1", true},
      {"2001:db8::1", false},
      {"64:ff9b::1.2.3.4", false},
      {"::", false},
      {"ff02::1", false},
      {"4000::1", false},
      {"example.com", false},
  };
  for (auto [address, expected] : cases) EXPECT_EQ(media::public_address(address), expected) << address;
}

TEST(MediaAddresses, ServiceUrlsAndDashScopeHosts) {
  // Text that is no URL at all has its own error; a URL that parses but breaks a rule gets
  // kUrlRules.
  EXPECT_EQ(media::parse_url("not a url").error(), texts::kBadUrl);
  // Refused are a scheme other than HTTP(S), user info with or without a password, and a fragment.
  // A query is allowed, as the next check shows.
  for (const char* refused : {"ftp://example.com/a", "https://user@example.com/a", "https://user:pw@example.com/a",
                              "https://example.com/a#frag"})
    EXPECT_EQ(media::parse_url(refused).error(), texts::kUrlRules) << refused;
  EXPECT_TRUE(media::parse_url("https://example.com/a?x=1"));
  // A subdomain counts only when a dot separates it: "x.dashscope..." matches, "evil-dashscope..."
  // does not. The name also has to end there, so a further suffix makes it another host.
  EXPECT_TRUE(media::is_dashscope("dashscope.aliyuncs.com"));
  EXPECT_TRUE(media::is_dashscope("dashscope-intl.aliyuncs.com"));
  EXPECT_TRUE(media::is_dashscope("x.dashscope.aliyuncs.com"));
  EXPECT_FALSE(media::is_dashscope("evil-dashscope.aliyuncs.com"));
  EXPECT_FALSE(media::is_dashscope("dashscope.aliyuncs.com.evil"));
}

class MediaDownload : public ::testing::Test {
 protected:
  // The client is built from the same settings as the download, which is how an extra CA file
  // reaches its TLS checks. It is shared because several downloads may hold it at once.
  std::shared_ptr<http::Client> client(media::Settings settings = {}) {
    auto c = http::Client::create(media::http_client(settings));
    EXPECT_TRUE(c);
    return std::make_shared<http::Client>(std::move(*c));
  }
  // Goes straight to the bounded reader. No origin or address rule applies here, so plain HTTP on
  // loopback can be used to test the body handling alone.
  tovira::platform::Result<std::string> receive(const std::string& url, std::size_t cap) {
    auto c = client();
    return executor.block_on([&]() { return media::receive(*c, media::request("GET", url), cap); });
  }
  // `service` is the URL whose origin counts as the service's own and `address` is what gets
  // fetched. The pool is always set to the fixture's runtime, whatever the caller passed.
  tovira::platform::Result<std::string> download(std::string service, std::string address, std::size_t cap,
                                                 media::Settings settings = {}) {
    auto c = client(settings);
    settings.pool = &executor;
    return executor.block_on([&]() { return media::download(c, service, address, cap, settings); });
  }
  // Cross-site settings for a TLS fake on loopback: the test CA, and 127.0.0.1 taken as public.
  media::Settings loopback_public(std::vector<std::string> answer) {
    media::Settings s;
    s.extra_ca_file = LoopbackHttpServer::ca_file();
    s.is_public = [](std::string_view a) { return a == "127.0.0.1" || media::public_address(a); };
    s.resolve = [answer = std::move(answer)](const std::string&,
                                             std::uint16_t) -> tovira::platform::Result<std::vector<std::string>> {
      return answer;
    };
    return s;
  }
  // The runtime has a single blocking thread, and the stalled lookup test depends on that: with
  // more of them, lookups holding one would be harder to notice.
  tovira::platform::async::Runtime executor{1, 1};
};

TEST_F(MediaDownload, BodiesAreReadUnderTheCapAndRedirectsAreNeverFollowed) {
  LoopbackHttpServer server;
  server.route("GET", "/exact", [](const RecordedRequest&) { return Reply::text(200, std::string(1000, 'a')); });
  server.route("GET", "/empty", [](const RecordedRequest&) { return Reply::text(200, ""); });
  // The body is one byte over the cap of 1000 used below and goes out in pieces of 100.
  server.route("GET", "/chunked", [](const RecordedRequest&) {
    Reply r = Reply::text(200, std::string(1001, 'b'));
    r.chunk_size = 100;
    return r;
  });
  server.route("GET", "/target", [](const RecordedRequest&) { return Reply::text(200, "moved here"); });
  // Each redirect points at a route that exists and would answer 200, so a client that followed it
  // would return "moved here" instead of an error.
  for (int status : {301, 302, 307}) {
    server.route("GET", "/moved" + std::to_string(status), [&server, status](const RecordedRequest&) {
      return Reply::text(status, "").header("Location", server.url("/target"));
    });
  }
  // The cap is inclusive: 1000 bytes pass under a cap of 1000 and fail under 999.
  EXPECT_EQ(*receive(server.url("/exact"), 1000), std::string(1000, 'a'));
  EXPECT_EQ(receive(server.url("/exact"), 999).error(), texts::kTooLarge);
  EXPECT_EQ(receive(server.url("/chunked"), 1000).error(), texts::kTooLarge);
  EXPECT_EQ(*receive(server.url("/empty"), 10), "");
  for (int status : {301, 302, 307})
    EXPECT_EQ(receive(server.url("/moved" + std::to_string(status)), 100).error(),
              "媒体服务返回 HTTP " + std::to_string(status));
  // Two requests for /exact, one each for /chunked and /empty and three redirects make seven. The
  // count has to be taken here, before the requests further down.
  EXPECT_EQ(server.request_count(), 7u);  // /target was never asked for
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/target");
  // Nothing is expected to listen on port 1, so the connection is refused before there is any
  // response.
  auto closed = receive("http://127.0.0.1:1/none", 10);
  EXPECT_EQ(closed.error(), texts::kNoConnection);
  // A body cut off after its head is a failed read, not a failed connection.
  server.route("GET", "/cut", [](const RecordedRequest&) {
    // The server closes after 20 of the 100 bytes, without chunked encoding. The cap of 1000 is
    // far above both, so the error can only come from the broken read.
    Reply r = Reply::text(200, std::string(100, 'c'));
    r.chunked = false;
    r.chunk_size = 10;
    r.close_after = 20;
    return r;
  });
  EXPECT_EQ(receive(server.url("/cut"), 1000).error(), texts::kReadFailed);
  // A body over the cap that the server does not announce is refused as it arrives.
  server.route("GET", "/unannounced", [](const RecordedRequest&) {
    // Six pieces of 50 bytes: after five the reader holds 250, still under 299, and the sixth
    // takes it to 300 and over. With a cap of 300 the same body passes.
    Reply r = Reply::text(200, std::string(300, 'u'));
    r.chunk_size = 50;  // chunked: no length is announced
    return r;
  });
  EXPECT_EQ(receive(server.url("/unannounced"), 299).error(), texts::kTooLarge);
  EXPECT_EQ(receive(server.url("/unannounced"), 300)->size(), 300u);
}

TEST_F(MediaDownload, TheServicesOwnOriginIsFetchedWithItsClientEvenOnLoopback) {
  LoopbackHttpServer server;
  server.route("GET", "/files/a.wav", [](const RecordedRequest&) { return Reply::text(200, "RIFF"); });
  // Scheme, host and port match the service's URL and only the path differs, so neither the HTTPS
  // rule nor the public address rule applies. The second download below fails with kNoConnection,
  // not with an address error, which shows that it took this way too.
  auto got = download(server.url("/api/v1/services/x"), server.url("/files/a.wav"), 100);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "RIFF");
  // Port written out or not, the same origin.
  EXPECT_EQ(download("https://media.example.com/api", "https://media.example.com:443/a", 10).error(),
            texts::kNoConnection);
}

TEST_F(MediaDownload, OtherOriginsNeedHttpsAndPublicAddresses) {
  LoopbackHttpServer server;
  server.route("GET", "/a.png", [](const RecordedRequest&) { return Reply::text(200, "png"); });
  const std::string service = "https://api.example.com/v1";
  // The HTTPS rule is checked first: the address is also loopback, yet the error names the scheme.
  EXPECT_EQ(download(service, server.url("/a.png"), 100).error(), texts::kCrossSiteHttps);
  // A literal address is judged without a lookup and has its own error, kNotPublic. A name whose
  // lookup leaves nothing usable gives kNoPublicAddress instead.
  for (const char* literal : {"https://127.0.0.1/a", "https://[::1]/a", "https://[::ffff:10.0.0.1]/a",
                              "https://[fd00::1]/a", "https://10.0.0.7/a"})
    EXPECT_EQ(download(service, literal, 100).error(), texts::kNotPublic) << literal;
  EXPECT_EQ(download(service, "ftp://x/a", 100).error(), texts::kUrlRules);
  // None of the refusals above sent a request, not even the one whose address the server really
  // listens on.
  EXPECT_EQ(server.request_count(), 0u);

  media::Settings resolver;
  // One name fails to resolve and every other gets four addresses, all loopback or private. This
  // separates a failed lookup, whose error is passed on, from an answer in which no address is
  // left.
  resolver.resolve = [](const std::string& host, std::uint16_t) -> tovira::platform::Result<std::vector<std::string>> {
    if (host == "gone.example.com") return std::unexpected(std::string(texts::kLookupFailed));
    return std::vector<std::string>{"127.0.0.1", "10.0.0.1", "::1", "fd00::2"};
  };
  EXPECT_EQ(download(service, "https://inside.example.com/a", 100, resolver).error(), texts::kNoPublicAddress);
  EXPECT_EQ(download(service, "https://gone.example.com/a", 100, resolver).error(), texts::kLookupFailed);
  // The real resolver: "localhost" names only loopback addresses.
  EXPECT_EQ(download(service, "https://localhost/a", 100).error(), texts::kNoPublicAddress);
}

// A host lookup waits on the name server: several at once, each stalled, all run side by side
// while the blocking pool's only thread stays free for store work.
TEST_F(MediaDownload, StalledLookupsRunSideBySideAndHoldNoBlockingThread) {
  constexpr int kLookups = 6;
  // `waiting` counts the lookups inside the resolver right now, `most` the highest count seen.
  // Both are shared pointers because the resolver is copied along with the settings into each
  // task.
  auto waiting = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  media::Settings settings;
  settings.pool = &executor;
  settings.resolve = [waiting, most](const std::string&,
                                     std::uint16_t) -> tovira::platform::Result<std::vector<std::string>> {
    int now = ++*waiting;
    // Raises `most` to `now` unless it is already that high. A failed exchange reloads `seen`, so
    // the loop stops as soon as another lookup has stored an equal or larger value.
    for (int seen = most->load(); seen < now && !most->compare_exchange_weak(seen, now);) {
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Each lookup stays until all six have been inside together, or for 3 s. Run one after
    // another, the first would wait out its time alone and `most` would stay at 1.
    while (most->load() < kLookups && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --*waiting;
    // Failing the lookup ends the download here, so no connection to the host is tried.
    return std::unexpected(std::string(texts::kLookupFailed));
  };
  std::vector<tovira::platform::async::TaskHandle> downloads;
  auto c = client(settings);
  auto failed = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kLookups; ++i)
    downloads.push_back(executor.spawn([c, settings, failed]() -> tovira::platform::async::Task<void> {
      auto got =
          co_await media::download(c, "https://api.example.com/v1", "https://cdn.example.com/a.png", 100, settings);
      // Only the resolver's own error is counted, so a download that failed earlier for another
      // reason leaves the total short.
      if (!got && got.error() == texts::kLookupFailed) ++*failed;
    }));
  // Asks the single blocking thread for a trivial step while the lookups are stalled; block_on
  // returns only when that step has run.
  bool free = executor.block_on([&]() -> tovira::platform::async::Task<bool> {
    auto store_step = [] { return true; };
    co_return co_await executor.spawn_blocking(std::move(store_step));
  });
  EXPECT_TRUE(free);
  // The tasks were spawned and not awaited, so their end is polled for. The limit of 10 s leaves
  // room for the 3 s that a lookup may wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (failed->load() < kLookups && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(failed->load(), kLookups);
  // The peak equals the number of downloads, so there was a moment when all six lookups were
  // waiting at once.
  EXPECT_EQ(most->load(), kLookups);
}

TEST_F(MediaDownload, ANameIsPinnedToItsPublicAddressesOnly) {
  LoopbackHttpServer server({.tls = true});
  server.route("GET", "/pic.png", [](const RecordedRequest&) { return Reply::text(200, "pixels"); });
  // One byte more than the cap of 100, to show that the cap also holds for a download from another
  // origin.
  server.route("GET", "/big.png", [](const RecordedRequest&) { return Reply::text(200, std::string(101, 'x')); });
  const std::string address = "https://localhost:" + std::to_string(server.port());
  // The private address comes first in the answer: were it pinned, the client would try it.
  auto got =
      download("https://api.example.com/v1", address + "/pic.png", 100, loopback_public({"192.168.77.1", "127.0.0.1"}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "pixels");
  auto request = server.requests().at(0);
  // Pinning changes only where the connection goes. The Host header still carries the name and
  // port from the URL, not the address that was chosen.
  EXPECT_EQ(request.header("host"), "localhost:" + std::to_string(server.port()));
  // The request to another origin carries no Authorization header.
  EXPECT_FALSE(request.header("authorization"));
  EXPECT_EQ(download("https://api.example.com/v1", address + "/big.png", 100, loopback_public({"127.0.0.1"})).error(),
            texts::kTooLarge);
}

}  // namespace
