// The process's shared clients and the grace a finished receiver gives a transfer's tail.
#include <atomic>
#include <future>
#include <thread>

#include "tests/platform/http/fixture.hpp"

namespace tovira::testing::http_client {
namespace {

TEST(HttpShared, OneClientPerConfiguration) {
  auto a = http::shared_client();
  auto b = http::shared_client();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  http::ClientOptions with_ca;
  with_ca.extra_ca_file = LoopbackHttpServer::ca_file();
  auto c = http::shared_client(with_ca);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ(c->get(), http::shared_client(with_ca)->get());
  http::ClientOptions missing;
  missing.extra_ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(http::shared_client(missing));
}

TEST(HttpShared, RequestsFromManyThreadsShareTheConnections) {
  LoopbackHttpServer server;
  server.route("GET", "/x", [](const RecordedRequest&) { return Reply::text(200, "x"); });
  auto client = *http::shared_client();
  for (int i = 0; i < 3; ++i) {
    std::thread([&] { ASSERT_TRUE(client->fetch(get(server.url("/x")))); }).join();
  }
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// The owner of a client may let go of it from inside one of its callbacks (a link that ends
// when its last answer comes): the engine cannot wait for its own thread, so it ends on its way
// out; a transfer still running is told it was cancelled, once.
TEST(HttpShared, AClientReleasedInsideItsOwnCallbackEndsCleanly) {
  LoopbackHttpServer server;
  server.route("GET", "/quick", [](const RecordedRequest&) { return Reply::text(200, "quick"); });
  server.route("GET", "/slow", [](const RecordedRequest&) {
    Reply r = Reply::text(200, "slow");
    r.stall_before_head = true;
    return r;
  });
  for (int round = 0; round < 20; ++round) {
    auto client = std::make_shared<http::Client>(make_client());
    std::promise<http::Expected<http::Response>> slow_done;
    std::atomic<int> slow_calls{0};
    auto slow = client->start(get(server.url("/slow")), {}, [&](http::Expected<http::Response> r) {
      if (slow_calls.fetch_add(1) == 0) slow_done.set_value(std::move(r));
    });
    std::promise<void> released;
    std::shared_ptr<http::Client> holder = client;
    client.reset();
    auto quick = holder->start(get(server.url("/quick")), {}, [&](http::Expected<http::Response> r) {
      EXPECT_TRUE(r) << r.error().message;
      holder.reset();  // the last owner goes, on the client's own thread
      released.set_value();
    });
    ASSERT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
    auto ended = slow_done.get_future();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    auto r = ended.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
    EXPECT_EQ(slow_calls.load(), 1);
  }
}

// Streams `chunks` pieces; the receiver has what it needs after the first.
struct Tail {
  LoopbackHttpServer server;
  http::Client client = make_client();
  std::promise<void> first;
  std::promise<http::Expected<http::Response>> done;
  http::Transfer transfer;

  explicit Tail(Reply reply) {
    server.route("GET", "/s", [reply](const RecordedRequest&) { return reply; });
    server.route("GET", "/next", [](const RecordedRequest&) { return Reply::text(200, "next"); });
    http::StreamHandlers h;
    h.on_chunk = [this, seen = false](std::string_view) mutable {
      if (!std::exchange(seen, true)) first.set_value();
      return true;
    };
    transfer = client.start(get(server.url("/s")), std::move(h),
                            [this](http::Expected<http::Response> r) { done.set_value(std::move(r)); });
    first.get_future().wait();
  }
};

TEST(HttpShared, ATailThatEndsInTimeKeepsTheConnection) {
  Reply reply = Reply::text(200, pattern(4000));
  reply.chunk_size = 1000;
  reply.chunk_delay = 20ms;
  Tail t(reply);
  t.transfer.abort_after(2s);
  auto r = t.done.get_future().get();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(t.client.fetch(get(t.server.url("/next"))));
  EXPECT_EQ(t.server.connections_accepted(), 1u);
}

TEST(HttpShared, ATailPastItsGraceIsAborted) {
  Reply reply = Reply::text(200, pattern(4000));
  reply.chunk_size = 1000;
  reply.stall_after = 1000;
  Tail t(reply);
  auto start = std::chrono::steady_clock::now();
  t.transfer.abort_after(150ms);
  t.transfer.abort_after(10s);  // a later grace never extends the first
  auto r = t.done.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  EXPECT_TRUE(t.server.wait_for_client_closes(1, 5s));
}

}  // namespace
}  // namespace tovira::testing::http_client
