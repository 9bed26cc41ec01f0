// Cancellation that really drops the connection, and many transfers at once.
#include <future>
#include <thread>

#include "tests/platform/http/fixture.hpp"

namespace tovira::testing::http_client {
namespace {

Reply stalled_mid_body() {
  Reply r = Reply::text(200, pattern(1000));
  r.chunk_size = 50;
  r.stall_after = 200;
  return r;
}

Reply stalled_head() {
  Reply r;
  r.stall_before_head = true;
  return r;
}

enum class How { token, abort_handle, receiver_stops };

struct CancelCase {
  const char* name;
  How how;
  bool before_head;
};

class HttpCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(HttpCancel, StopsAtOnceAndTheServerSeesTheClose) {
  const auto& c = GetParam();
  LoopbackHttpServer server;
  server.route("GET", "/s",
               [&](const RecordedRequest&) { return c.before_head ? stalled_head() : stalled_mid_body(); });
  auto client = make_client();
  auto req = get(server.url("/s"));
  std::atomic<std::size_t> received{0};
  std::promise<void> got_enough;
  bool signalled = false;
  http::StreamHandlers h;
  h.on_chunk = [&](std::string_view piece) {
    received += piece.size();
    if (received >= 200 && !signalled) {
      signalled = true;
      got_enough.set_value();
    }
    return !(c.how == How::receiver_stops && received >= 200);
  };
  std::promise<http::Expected<http::Response>> done;
  auto transfer = client.start(req, h, [&](http::Expected<http::Response> r) { done.set_value(std::move(r)); });
  auto result = done.get_future();

  if (c.before_head) {
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
  } else {
    ASSERT_EQ(got_enough.get_future().wait_for(10s), std::future_status::ready);
  }
  auto began = std::chrono::steady_clock::now();
  if (c.how == How::token) req.cancel.cancel();
  if (c.how == How::abort_handle) transfer.abort();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
  EXPECT_TRUE(r.error().message.starts_with("request to 127.0.0.1:" + std::to_string(server.port()) + " was cancelled"))
      << r.error().message;
  ASSERT_TRUE(server.wait_for_client_closes(1, 5s));
  EXPECT_EQ(client.active(), 0u);
  // Nothing more arrives after completion.
  auto after = received.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(received.load(), after);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpCancel,
                         ::testing::Values(CancelCase{"token_mid_body", How::token, false},
                                           CancelCase{"abort_mid_body", How::abort_handle, false},
                                           CancelCase{"receiver_stops", How::receiver_stops, false},
                                           CancelCase{"token_before_head", How::token, true},
                                           CancelCase{"abort_before_head", How::abort_handle, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpCancelling, AlreadyCancelledTokenSendsNothing) {
  LoopbackHttpServer server;
  auto client = make_client();
  auto req = get(server.url("/"));
  req.cancel.cancel();
  auto r = client.fetch(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST(HttpCancelling, ChildTokenCancelledWithItsParent) {
  LoopbackHttpServer server;
  server.route("GET", "/s", [](const RecordedRequest&) { return stalled_head(); });
  auto client = make_client();
  platform::async::CancellationToken turn;
  auto req = get(server.url("/s"));
  req.cancel = turn.child();
  std::thread canceller([&] {
    server.wait_for_requests(1, 10s);
    turn.cancel();
  });
  auto r = client.fetch(req);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
  EXPECT_TRUE(server.wait_for_client_closes(1, 5s));
}

TEST(HttpCancelling, DestroyingTheClientCancelsEverything) {
  LoopbackHttpServer server;
  server.route("GET", "/s", [](const RecordedRequest&) { return stalled_mid_body(); });
  std::vector<std::future<http::Expected<http::Response>>> results;
  {
    auto client = make_client();
    for (int i = 0; i < 5; ++i) {
      auto p = std::make_shared<std::promise<http::Expected<http::Response>>>();
      results.push_back(p->get_future());
      client.start(get(server.url("/s")), {}, [p](http::Expected<http::Response> r) { p->set_value(std::move(r)); });
    }
    ASSERT_TRUE(server.wait_for_requests(5, 10s));
  }
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
    EXPECT_NE(r.error().message.find("the client is shutting down"), std::string::npos);
  }
  EXPECT_TRUE(server.wait_for_client_closes(5, 5s));
}

TEST(HttpConcurrency, FiftyTransfersAtOnce) {
  LoopbackHttpServer server;
  server.route_if([](const RecordedRequest& r) { return r.path.starts_with("/item/"); },
                  [](const RecordedRequest& r) {
                    auto n = std::stoul(r.path.substr(6));
                    Reply reply = Reply::text(200, std::to_string(n) + ":" + pattern(2000 + n * 37) + ":" + r.body);
                    reply.chunk_size = 100 + n;
                    reply.chunk_delay = 1ms;
                    return reply;
                  });
  auto client = make_client();
  constexpr int kCount = 50;
  std::vector<std::promise<http::Expected<http::Response>>> promises(kCount);
  std::vector<platform::async::CancellationToken> tokens(kCount);
  std::atomic<int> peak{0};
  for (int i = 0; i < kCount; ++i) {
    auto req = get(server.url("/item/" + std::to_string(i)));
    req.method = "POST";
    req.body = "body-" + std::to_string(i);
    req.cancel = tokens[i];
    client.start(req, {}, [&, i](http::Expected<http::Response> r) { promises[i].set_value(std::move(r)); });
    peak = std::max<int>(peak, static_cast<int>(client.active()));
  }
  tokens[7].cancel();  // one cancelled transfer leaves the others alone
  for (int i = 0; i < kCount; ++i) {
    auto r = promises[i].get_future().get();
    if (i == 7) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
      continue;
    }
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    EXPECT_EQ(r->body, std::to_string(i) + ":" + pattern(2000 + i * 37) + ":body-" + std::to_string(i)) << i;
  }
  EXPECT_GT(peak.load(), 1);
  // They ran side by side, each on a connection of its own.
  EXPECT_GE(server.connections_accepted(), 40u);
  EXPECT_EQ(client.active(), 0u);
  EXPECT_GE(server.request_count(), static_cast<std::size_t>(kCount - 1));
}

TEST(HttpConcurrency, BlockingCallFromAHandlerIsRefusedNotDeadlocked) {
  LoopbackHttpServer server;
  auto client = make_client();
  http::Expected<http::Response> inner;
  auto r = client.send(get(server.url("/")),
                       {[&](const http::ResponseHead&) { inner = client.fetch(get(server.url("/"))); }, nullptr});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message, "blocking HTTP call from inside an HTTP handler");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpConcurrency, BlockingCallsFromManyThreads) {
  LoopbackHttpServer server;
  server.route("GET", "/echo", [](const RecordedRequest& r) { return Reply::text(200, r.query); });
  auto client = make_client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto q = std::to_string(t) + "-" + std::to_string(i);
        auto r = client.fetch(get(server.url("/echo?" + q)));
        if (r && r->body == q) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace tovira::testing::http_client
