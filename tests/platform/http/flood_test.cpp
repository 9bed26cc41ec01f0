// A server whose answer never ends, written as fast as loopback takes it (a long poll or an
// event stream gone wrong): every byte counts against the request's cap, whoever reads the
// body, and a cancelled request ends within a second whatever the server sends.
#include <chrono>
#include <thread>

#include "platform/async/cancel.hpp"
#include "tests/platform/http/fixture.hpp"
#include "tests/support/flood_peer.hpp"
#include "tests/support/process_memory.hpp"

namespace tovira::testing::http_client {
namespace {

TEST(HttpFlood, AnAnswerWithoutEndStopsAtItsCapCollectedOrStreamed) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "collected");
    FloodPeer peer(FloodPeer::http("application/json"), "", std::string(4096, 'u'));
    http::Client client = make_client();
    http::Request request = get(peer.base_url() + "/getUpdates");
    request.max_response_bytes = 1 << 20;
    std::size_t delivered = 0;
    http::StreamHandlers handlers;
    if (streamed)
      handlers.on_chunk = [&](std::string_view piece) {
        delivered += piece.size();
        return true;
      };
    auto begun = std::chrono::steady_clock::now();
    auto got = client.send(std::move(request), std::move(handlers));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, http::ErrorKind::too_large);
    EXPECT_LE(delivered, 1u << 20);
    EXPECT_TRUE(peer.wait_for_closed(1, 5s));
  }
}

TEST(HttpFlood, ACancelledRequestEndsWithinASecondWhateverTheServerSends) {
  FloodPeer peer(FloodPeer::http(), "", "data: {\"type\":\"ping\"}\n\n");
  http::Client client = make_client();
  http::Request request = get(peer.base_url() + "/stream");
  request.max_response_bytes = UINT64_MAX;
  platform::async::CancellationToken cancel = request.cancel;
  http::StreamHandlers handlers;
  handlers.on_chunk = [](std::string_view) { return true; };
  std::chrono::steady_clock::time_point cancelled_at{};
  std::thread user([&] {
    while (peer.bytes_sent() < (16u << 20)) std::this_thread::sleep_for(1ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
  });
  auto got = client.send(std::move(request), std::move(handlers));
  auto ended = std::chrono::steady_clock::now();
  user.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::cancelled);
  EXPECT_LT(ended - cancelled_at, kWithinASecond);
  EXPECT_TRUE(peer.wait_for_closed(1, 5s));
}

}  // namespace
}  // namespace tovira::testing::http_client
