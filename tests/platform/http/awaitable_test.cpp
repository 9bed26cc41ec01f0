// Requests awaited from coroutines on the async runtime.
#include <latch>

#include <boost/asio/this_coro.hpp>

#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/http/awaitable.hpp"
#include "tests/platform/http/fixture.hpp"

namespace tovira::testing::http_client {
namespace {

namespace async = platform::async;
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

Reply trickle(std::string body) {
  Reply r = Reply::text(200, std::move(body));
  r.chunk_size = 3;
  r.chunk_delay = 1ms;
  return r;
}

Reply stalled_mid_body() {
  Reply r = Reply::text(200, pattern(1000));
  r.chunk_size = 10;
  r.stall_after = 100;
  return r;
}

TEST(HttpAwaitable, ResumesOnTheCallersStrandWithTheResult) {
  LoopbackHttpServer server;
  server.route("GET", "/t", [](const RecordedRequest&) { return trickle(pattern(90)); });
  auto client = make_client();
  async::Runtime rt;
  struct Seen {
    bool on_strand_after = false;
    bool io_thread_after = false;
    std::string streamed;
    http::Expected<http::Response> collected;
    http::Expected<http::Response> streamed_result;
  };
  auto seen = rt.block_on([&]() -> async::Task<Seen> {
    Seen s;
    auto ex = co_await boost::asio::this_coro::executor;
    s.collected = co_await http::fetch_async(client, get(server.url("/t")));
    // The chunk handler fills a local of this frame: the frame is suspended meanwhile, and
    // the completion is posted after the last handler call.
    s.streamed_result = co_await http::send_async(client, get(server.url("/t")), {nullptr, [&s](std::string_view b) {
                                                                                    s.streamed += b;
                                                                                    return true;
                                                                                  }});
    auto* strand = ex.target<Strand>();
    s.on_strand_after = strand && strand->running_in_this_thread();
    s.io_thread_after = rt.in_io_thread();
    co_return s;
  });
  ASSERT_TRUE(seen.collected) << seen.collected.error().message;
  EXPECT_EQ(seen.collected->body, pattern(90));
  ASSERT_TRUE(seen.streamed_result);
  EXPECT_EQ(seen.streamed, pattern(90));
  EXPECT_TRUE(seen.on_strand_after);
  EXPECT_TRUE(seen.io_thread_after);
}

TEST(HttpAwaitable, TokenCancellationIsAValue) {
  LoopbackHttpServer server;
  server.route("GET", "/s", [](const RecordedRequest&) { return stalled_mid_body(); });
  auto client = make_client();
  async::Runtime rt;
  auto req = get(server.url("/s"));
  std::thread canceller([&] {
    server.wait_for_requests(1, 10s);
    std::this_thread::sleep_for(20ms);
    req.cancel.cancel();
  });
  auto r = rt.block_on(
      [&]() -> async::Task<http::Expected<http::Response>> { co_return co_await http::fetch_async(client, req); });
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
  EXPECT_TRUE(server.wait_for_client_closes(1, 5s));
}

TEST(HttpAwaitable, AbortingTheTaskAbortsTheTransfer) {
  LoopbackHttpServer server;
  server.route("GET", "/s", [](const RecordedRequest&) { return stalled_mid_body(); });
  auto client = make_client();
  async::Runtime rt;
  std::atomic<bool> resumed{false};
  std::atomic<std::size_t> bytes{0};
  auto handle = rt.spawn([&]() -> async::Task<void> {
    co_await http::send_async(client, get(server.url("/s")), {nullptr, [&](std::string_view b) {
                                                                bytes += b.size();
                                                                return true;
                                                              }});
    resumed = true;  // never: the abort unwinds the coroutine
  });
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  while (bytes < 100) std::this_thread::sleep_for(1ms);
  handle.abort();
  ASSERT_TRUE(server.wait_for_client_closes(1, 5s));
  for (int i = 0; i < 500 && !handle.finished(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(handle.finished());
  EXPECT_FALSE(resumed);
  EXPECT_EQ(client.active(), 0u);
}

TEST(HttpAwaitable, DeadlineOfASelectAbortsTheTransfer) {
  LoopbackHttpServer server;
  server.route("GET", "/s", [](const RecordedRequest&) { return stalled_mid_body(); });
  auto client = make_client();
  async::Runtime rt;
  auto outcome = rt.block_on([&]() -> async::Task<async::Outcome> {
    auto s = co_await async::select(async::CancellationToken(), http::fetch_async(client, get(server.url("/s"))),
                                    async::deadline_after(200ms));
    co_return s.outcome();
  });
  EXPECT_EQ(outcome, async::Outcome::TimedOut);
  EXPECT_TRUE(server.wait_for_client_closes(1, 5s));
  EXPECT_EQ(client.active(), 0u);
}

TEST(HttpAwaitable, FiftyCoroutinesAtOnce) {
  LoopbackHttpServer server;
  server.route_if([](const RecordedRequest& r) { return r.path.starts_with("/n/"); },
                  [](const RecordedRequest& r) { return trickle(r.path.substr(3) + pattern(200)); });
  auto client = make_client();
  async::Runtime rt;
  constexpr int kCount = 50;
  std::vector<std::string> bodies(kCount);
  std::latch done(kCount);
  for (int i = 0; i < kCount; ++i) {
    rt.spawn([&, i]() -> async::Task<void> {
      auto r = co_await http::fetch_async(client, get(server.url("/n/" + std::to_string(i))));
      bodies[i] = r ? r->body : "error: " + r.error().message;
      done.count_down();
    });
  }
  done.wait();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(bodies[i], std::to_string(i) + pattern(200));
  EXPECT_GE(server.connections_accepted(), 40u);
}

}  // namespace
}  // namespace tovira::testing::http_client
