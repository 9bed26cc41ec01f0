// Size caps and timeouts: each ends the transfer with its own error kind and text, and
// the server sees the connection go.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/platform/http/fixture.hpp"

namespace tovira::testing::http_client {
namespace {

struct CapCase {
  const char* name;
  std::size_t body;
  std::size_t cap;
  std::size_t chunk_size;  // 0: all at once with Content-Length
  bool stream;             // to on_chunk rather than collected
  bool ok;
};

class HttpCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(HttpCap, BodyCap) {
  const auto& c = GetParam();
  LoopbackHttpServer server;
  Reply reply = Reply::text(200, pattern(c.body));
  reply.chunk_size = c.chunk_size;
  server.route("GET", "/big", [&](const RecordedRequest&) { return reply; });
  auto client = make_client();
  auto req = get(server.url("/big"));
  req.max_response_bytes = c.cap;
  std::size_t streamed = 0;
  http::StreamHandlers h;
  if (c.stream) {
    h.on_chunk = [&](std::string_view piece) {
      streamed += piece.size();
      return true;
    };
  }
  auto r = client.send(req, h);
  if (c.ok) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(c.stream ? streamed : r->body.size(), c.body);
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::too_large);
  EXPECT_EQ(r.error().message, "response from 127.0.0.1:" + std::to_string(server.port()) + " is larger than " +
                                   std::to_string(c.cap) + " bytes");
  EXPECT_LE(streamed, c.cap);
  // A declared length over the cap is refused before any byte of body is handed over.
  if (c.chunk_size == 0) {
    EXPECT_EQ(streamed, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpCap,
                         ::testing::Values(CapCase{"at_cap_whole", 1000, 1000, 0, false, true},
                                           CapCase{"over_cap_whole", 1001, 1000, 0, false, false},
                                           CapCase{"at_cap_chunked", 1000, 1000, 10, false, true},
                                           CapCase{"over_cap_chunked", 1001, 1000, 10, false, false},
                                           CapCase{"over_cap_chunked_streamed", 5000, 1000, 64, true, false},
                                           CapCase{"over_cap_declared_streamed", 5000, 1000, 0, true, false},
                                           CapCase{"at_cap_streamed", 1000, 1000, 1, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpLimits, OversizedHeadersAreRefused) {
  LoopbackHttpServer server;
  server.route("GET", "/h", [](const RecordedRequest&) {
    Reply r = Reply::text(200, "x");
    for (int i = 0; i < 300; ++i) r.header("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
    return r;
  });
  auto client = make_client();
  auto r = client.fetch(get(server.url("/h")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::too_large);
  EXPECT_EQ(r.error().message,
            "response headers from 127.0.0.1:" + std::to_string(server.port()) + " are larger than 262144 bytes");
}

struct TimeoutCase {
  const char* name;
  Reply reply;
  std::chrono::milliseconds total;
  std::chrono::milliseconds idle;
  const char* message_start;
};

Reply stalled_head() {
  Reply r;
  r.stall_before_head = true;
  return r;
}
Reply stalled_body() {
  Reply r = Reply::text(200, pattern(100));
  r.stall_after = 10;
  return r;
}

class HttpTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(HttpTimeouts, EndTheTransferAndTheConnection) {
  const auto& c = GetParam();
  LoopbackHttpServer server;
  server.route("GET", "/slow", [&](const RecordedRequest&) { return c.reply; });
  auto client = make_client();
  auto req = get(server.url("/slow"));
  req.total_timeout = c.total;
  req.idle_timeout = c.idle;
  auto began = std::chrono::steady_clock::now();
  auto r = client.fetch(req);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::timeout);
  auto prefix = std::string(c.message_start) + "127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  EXPECT_GE(took, std::max(c.total, c.idle) - 5ms);
  EXPECT_TRUE(server.wait_for_client_closes(1, 10s));
}

INSTANTIATE_TEST_SUITE_P(Table, HttpTimeouts,
                         ::testing::Values(TimeoutCase{"total_before_head", stalled_head(), 300ms, 0ms, "request to "},
                                           TimeoutCase{"total_mid_body", stalled_body(), 300ms, 0ms, "request to "},
                                           TimeoutCase{"idle_before_head", stalled_head(), 0ms, 250ms, "no data from "},
                                           TimeoutCase{"idle_mid_body", stalled_body(), 0ms, 250ms, "no data from "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpLimits, IdleTimeoutMessageNamesTheWait) {
  LoopbackHttpServer server;
  server.route("GET", "/slow", [](const RecordedRequest&) { return stalled_body(); });
  auto client = make_client();
  auto req = get(server.url("/slow"));
  req.idle_timeout = 200ms;
  auto r = client.fetch(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no data from 127.0.0.1:" + std::to_string(server.port()) + " for 200 ms");
}

TEST(HttpLimits, SteadyTrickleIsNotIdle) {
  LoopbackHttpServer server;
  Reply reply = Reply::text(200, pattern(20));
  reply.chunk_size = 1;
  reply.chunk_delay = 40ms;  // 760 ms in all, never 200 ms without a byte
  server.route("GET", "/trickle", [&](const RecordedRequest&) { return reply; });
  auto client = make_client();
  auto req = get(server.url("/trickle"));
  req.idle_timeout = 200ms;
  auto r = client.fetch(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, reply.body);
}

TEST(HttpLimits, ConnectTimeout) {
  // A listener with a backlog of zero and one connection already queued: the kernel drops
  // further handshakes, so a connect never completes.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto client = make_client();
  auto req = get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  req.connect_timeout = 250ms;
  auto began = std::chrono::steady_clock::now();
  auto r = client.fetch(req);
  auto took = std::chrono::steady_clock::now() - began;
  ::close(filler);
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::timeout);
  EXPECT_GE(took, 240ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace tovira::testing::http_client
